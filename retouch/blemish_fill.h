// Blemish fill: repairs every blemish of a thresholded label map in place.
// Each blemish is first replaced by a smooth membrane over the surrounding
// skin (harmonic fill by red-black over-relaxation), then skin texture is put
// back from the high band of the best neighbouring donor patch or of the
// blemish itself, weighted by a feathered mask of the blemish.
#pragma once

#include <vector>

#include "platform/image_template.h"
#include "platform/math_utils.h"
#include "retouch/blemish_labels.h"
#include "retouch/image_operations.h"

// How velkMask restores texture after the harmonic fill.
enum BlemishTextureMode : int {
    kTextureNone = 0,      // below 1: harmonic fill only
    kTextureDonor = 1,     // 1 and above 3: high band of the best donor patch
    kTextureOwn = 2,       // own high band, attenuated to the donors' level
    kTextureOwnClamped = 3 // as 2, detail clamped to 1.5 times the donors' level
};

// Repairs the photo's blemishes into dst.
//   src:    the photo, RGB floats, width*height pixels;
//   dst:    the retouched image, a copy of the photo on entry, RGB floats
//           with the spare pixel of the image record (3*width*height + 3
//           floats): the spare pixel serves as a zero neighbour and is set to 0
//           when any blemish is filled;
//   labels: width x height map of 0 and 255 marks; on return it holds the
//           blemish numbers of the kept blemishes (0 elsewhere, apart from
//           marks in the last row and the first and last columns that no
//           blemish reached, which keep 255);
//   alpha:  the first strength (sensitivity / 100), used by the colour test.
// Returns false when the arguments do not describe one image (dst untouched)
// or the work buffers cannot be allocated (dst may hold the repairs of the
// blemishes before that).
bool velkMask(float* src, float* dst, BlemishLabelMap& labels, int width, int height,
              float alpha, int textureMode);

// The same repair with the low band kept in `lowBand` between calls on one
// photo: a later call computes only the tiles that its blemishes need and no
// earlier call did. Without a kept low band (null) a repair of few blemishes
// blurs the photo around each of them only. When `changed` is given it
// receives boxes (maxima exclusive) outside which dst was not written, the
// spare pixel apart.
bool velkMask(float* src, float* dst, BlemishLabelMap& labels, int width, int height,
              float alpha, int textureMode, TiledBlur* lowBand,
              std::vector<math_utils::Rect>* changed);
