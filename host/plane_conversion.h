// Moves single planes between the filter host's formats (8-bit 0..255,
// 16-bit 0..32768, 32-bit float) and the interleaved float image.
#pragma once

#include <cstddef>

#include "platform/image_template.h"

// Stores channel `channel` of every pixel from the plane (rows rowBytes apart).
// 8-bit values are divided by 255, 16-bit values by 32768, floats kept; any
// other depth, or a channel the image lacks, changes nothing.
void imageEmbedPlaneIntoRGBFloat(const unsigned char* plane, image_template<float>& image, int rowBytes,
                                 unsigned depth, int channel);

// Per pixel a = min(1, fourth value); each colour c becomes 1 - a*(1 - c), so a
// pixel whose fourth value is 0 turns white. Images with fewer than 4 channels
// are left alone.
void imagePremultiplyAlphaToWhite(image_template<float>& image);

// Writes channel `channel` into `dst`, one value per pixel at `depth` bits,
// only where the mask selects the pixel (at least half strength; every pixel
// when there is no mask). Unselected pixels keep what `dst` held. Rows are
// tightly packed.
void imageExtractPlaneFromRGBFloatWithMask(const image_template<float>& image, unsigned char* dst, int depth,
                                           int channel, const unsigned char* mask, int maskDepth);

// The same with explicit row strides in bytes for the plane and the mask, for
// hosts that pad their rows.
void imageExtractPlaneFromRGBFloatWithMask(const image_template<float>& image, unsigned char* dst,
                                           size_t dstRowBytes, int depth, int channel, const unsigned char* mask,
                                           size_t maskRowBytes, int maskDepth);

// Whether a mask value at `maskDepth` bits selects its pixel.
bool maskSelects(const unsigned char* maskRow, int x, int maskDepth);
