// The per-image stages of the retouching run that come before and after the
// blemish fill: high-pass of the network's probability map, the mix of its
// moles channel, the threshold by the sensitivity, the blend of the repair
// with the user's brush mask and the false-colour preview shown while the
// user edits. Free functions over the shared image record; the product class
// (retouch/PhotoCreator.h) runs them in order.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/image_template.h"
#include "platform/math_utils.h"
#include "retouch/blemish_labels.h"

namespace pipeline {

// The per-pixel stages split their work over exactly this many threads.
constexpr int kStageThreads = 10;

// Part `part` (0 .. kStageThreads-1) of [0, count): chunk = (count + 9) / 10,
// [part*chunk, min((part+1)*chunk, count)); empty when part*chunk >= count.
struct IndexRange {
    size_t begin = 0;
    size_t end = 0;
};
IndexRange stageChunk(size_t count, int part);

// Starts one thread per part of [0, count) (each started at creation), then
// joins them in order. A part whose thread cannot be started runs on the
// calling thread, so every part is done and no started thread is left
// unjoined. Empty parts get their call too.
void runInStageThreads(size_t count,
                       const std::function<void(int part, size_t begin, size_t end)>& body);

// Radius of the blur that the probability map is high-passed against.
constexpr float kHighPassRadius = 45.0f;

// map = map - blur(map, 45), in place. False (map unchanged) when the
// temporary cannot be allocated or the map holds no image.
bool highPassProbabilityMap(image_template<float>& map);

// The two-channel map (blemishes, then moles) as one channel:
// c0*(1 - k) + c1*k with k = molesFraction clamped to [0, 1]. `mixed` is
// (re)allocated at the map's size; false when that fails.
bool mixMolesChannel(const image_template<float>& twoChannelMap, float molesFraction,
                     image_template<float>& mixed);

// Threshold of the probability map for a sensitivity fraction (1.0 = 100 %),
// clamped to [0, 1]: 1 - sensitivity + 0.05.
float blemishThreshold(float sensitivity);

// Value of a marked pixel in the label map.
constexpr BlemishLabel kThresholdMark = 255;

// labels[i] = 255 where the map's first channel exceeds `threshold`, else 0,
// over labels.width * labels.height pixels, in kStageThreads threads. The map
// must be of the label map's size. Returns whether any pixel was marked.
bool thresholdBlemishes(const image_template<float>& map, float threshold,
                        BlemishLabelMap& labels);

// The threshold of the two-channel map's mix (as mixMolesChannel makes it,
// value for value) without a buffer for the mix. False also when the map does
// not have two channels.
bool thresholdMixedBlemishes(const image_template<float>& twoChannelMap, float molesFraction,
                             float threshold, BlemishLabelMap& labels);

// The threshold of the editor's re-runs of one map, done only where it can
// change the label map; the label map ends exactly as thresholdBlemishes
// (thresholdMixedBlemishes for a two-channel map) would leave it. It keeps,
// per block of pixels, the map's largest value in each channel (a block
// whose largest values cannot pass the threshold marks nothing), and the
// blocks where the label map may hold non-zero values since its last run:
// the marks, and what the later stages of a run make of them, which stays
// within one pixel of a mark. Only those two kinds of block are written.
class BlockThreshold {
public:
    // Forgets the map's maxima and the label map's state: for a new map,
    // and when the label map is allocated, freed or written elsewhere.
    void reset();
    // Returns whether any pixel was marked.
    bool run(const image_template<float>& map, float molesFraction, float threshold,
             BlemishLabelMap& labels);

private:
    static constexpr size_t kBlock = 64;
    std::vector<float> largest_;   // per block: channel 0, then channel 1 of a two-channel map
    std::vector<uint8_t> dirty_;   // per block: the label map may hold non-zero values
    size_t blocksX_ = 0, blocksY_ = 0;
    const BlemishLabel* labelsData_ = nullptr;
    bool mapKnown_ = false;
    bool labelsKnown_ = false;
};

// Blends the repair with the photo where the brush mask is below 255:
// result = result*f + photo*(1 - f), f = mask / 255. A mask byte of 0 gives
// the photo's own value bit for bit. Photo and result are RGB of one size.
// Returns the box of the rows it changed (the full width; all zero when the
// mask is 255 everywhere).
math_utils::Rect blendWithBrushMask(const image_template<float>& photo, const unsigned char* brushMask,
                                    image_template<float>& result);

// Paints the false-colour preview into the RGBA display copy, in
// kStageThreads threads over its rows. Each display pixel stands for a box of
// photo pixels: marked skin shows white, marked moles (second channel of the
// map above half the first) green, the rest a red-tinted picture of the
// photo's green channel, and where the brush mask is below 255 the picture
// fades to grey. `labels` holds the threshold marks (0/255).
void paintFalseColourPreview(const image_template<float>& photo,
                             const image_template<float>& netOutput,
                             const BlemishLabelMap& labels,
                             const unsigned char* brushMask, image_template<float>& display);

}  // namespace pipeline
