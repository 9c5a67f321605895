/*
 * Converts single planes at 8, 16 or 32 bits to and from one channel slot of an interleaved float
 * image whose pixels hold `channels` values each. Embedding scatters a plane into that slot of
 * every pixel. Extraction gathers the slot back into a plane and skips pixels a mask leaves
 * unselected, so the caller's plane keeps its old values there. Both directions use the same
 * scales, 255 for 8 bits and 32768 for 16 bits, so in-range values survive a round trip at the
 * same depth.
 */
#include "host/plane_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

template <typename T>
T loadValue(const unsigned char* row, int x)
{
    // memcpy reads the value without needing the row to be aligned for T, which a cast and
    // dereference would need.
    T value;
    std::memcpy(&value, row + static_cast<size_t>(x) * sizeof(T), sizeof(T));
    return value;
}

template <typename T>
void storeValue(unsigned char* row, int x, T value)
{
    std::memcpy(row + static_cast<size_t>(x) * sizeof(T), &value, sizeof(T));
}

// Truncating conversion with clamping; NaN counts as 0.
long clampedTrunc(float v, long hi)
{
    // Written as !(v > 0) because every comparison with NaN is false, so NaN lands here and gives
    // 0, as do negative values.
    if (!(v > 0.0f))
        return 0;
    // Values at or above hi, infinity included, return hi before the cast, which could not
    // represent them.
    if (v >= static_cast<float>(hi))
        return hi;
    return std::min(hi, static_cast<long>(v));
}

// Bits to bytes: 8 gives 1, 16 gives 2, 32 gives 4.
size_t bytesPerValue(int depth) { return static_cast<size_t>(depth) / 8; }

}  // namespace

void imageEmbedPlaneIntoRGBFloat(const unsigned char* plane, image_template<float>& image, int rowBytes,
                                 unsigned depth, int channel)
{
    // A null plane, an empty image or a channel outside 0..channels-1 leaves the image untouched.
    if (!plane || image.empty() || channel < 0 || channel >= image.channels)
        return;
    if (depth != 8 && depth != 16 && depth != 32)
        return;
    const size_t stride = static_cast<size_t>(image.channels);
    for (int y = 0; y < image.height; ++y) {
        const unsigned char* row = plane + static_cast<size_t>(y) * static_cast<size_t>(rowBytes);
        // Row y starts at y*width*channels floats; adding channel picks the slot, and out then
        // steps one whole pixel at a time.
        float* out = image.data + static_cast<size_t>(y) * image.width * stride + channel;
        for (int x = 0; x < image.width; ++x, out += stride) {
            if (depth == 8)
                *out = row[x] / 255.0f;
            else if (depth == 16)
                *out = loadValue<uint16_t>(row, x) * (1.0f / 32768.0f);
            else
                *out = loadValue<float>(row, x);
        }
    }
}

void imagePremultiplyAlphaToWhite(image_template<float>& image)
{
    if (image.empty() || image.channels < 4)
        return;
    const size_t stride = static_cast<size_t>(image.channels);
    float* p = image.data;
    for (size_t i = 0, n = image.pixelCount(); i < n; ++i, p += stride) {
        // With a fourth value of 0.5 and a colour of 0.2 the colour becomes 1 - 0.5*0.8 = 0.6; a
        // fourth value above 1 is taken as 1, which leaves the colours as they are.
        const float a = std::min(1.0f, p[3]);
        for (int c = 0; c < 3; ++c)
            p[c] = 1.0f - a * (1.0f - p[c]);
    }
}

bool maskSelects(const unsigned char* maskRow, int x, int maskDepth)
{
    switch (maskDepth) {
    case 8:
        return maskRow[x] >= 128;
    case 16:
        // 16384 is half of the 16-bit full scale 32768.
        return loadValue<uint16_t>(maskRow, x) >= 16384;
    case 32:
        // The float is scaled to 0..255 and truncated, so 0.5 gives 127.5, then 127, and is not
        // selected, while 0.51 gives 130 and is.
        return clampedTrunc(loadValue<float>(maskRow, x) * 255.0f, 255) >= 128;
    default:
        // An unknown mask depth selects every pixel.
        return true;
    }
}

void imageExtractPlaneFromRGBFloatWithMask(const image_template<float>& image, unsigned char* dst,
                                           size_t dstRowBytes, int depth, int channel, const unsigned char* mask,
                                           size_t maskRowBytes, int maskDepth)
{
    if (!dst || image.empty() || channel < 0 || channel >= image.channels)
        return;
    if (depth != 8 && depth != 16 && depth != 32)
        return;
    const size_t stride = static_cast<size_t>(image.channels);
    // Colours of an image with a fourth channel are capped at white in 8 bits.
    const bool capColour = image.channels == 4 && channel < 3;
    for (int y = 0; y < image.height; ++y) {
        const float* in = image.data + static_cast<size_t>(y) * image.width * stride + channel;
        unsigned char* row = dst + static_cast<size_t>(y) * dstRowBytes;
        const unsigned char* maskRow = mask ? mask + static_cast<size_t>(y) * maskRowBytes : nullptr;
        for (int x = 0; x < image.width; ++x, in += stride) {
            if (maskRow && !maskSelects(maskRow, x, maskDepth))
                continue;
            const float v = *in;
            if (depth == 8) {
                const float capped = capColour ? std::min(1.0f, v) : v;
                // Adding 0.5 before truncation rounds to nearest: 0.5 gives 128.0, so 128; results
                // are clamped to 0..255.
                row[x] = static_cast<unsigned char>(clampedTrunc(capped * 255.0f + 0.5f, 255));
            } else if (depth == 16) {
                // The 16-bit path truncates without rounding and clamps to 0..32768.
                storeValue<uint16_t>(row, x, static_cast<uint16_t>(clampedTrunc(v * 32768.0f, 32768)));
            } else {
                // Floats are stored as they are, without clamping.
                storeValue<float>(row, x, v);
            }
        }
    }
}

void imageExtractPlaneFromRGBFloatWithMask(const image_template<float>& image, unsigned char* dst, int depth,
                                           int channel, const unsigned char* mask, int maskDepth)
{
    // A negative width counts as 0, so the strides are 0 and no row is written.
    const size_t width = image.width > 0 ? static_cast<size_t>(image.width) : 0;
    // An unknown mask depth gets a one-byte stride; maskSelects then selects every pixel without
    // reading the mask.
    const size_t maskBytes = maskDepth == 8 || maskDepth == 16 || maskDepth == 32 ? bytesPerValue(maskDepth) : 1;
    imageExtractPlaneFromRGBFloatWithMask(image, dst, width * bytesPerValue(depth), depth, channel, mask,
                                          width * maskBytes, maskDepth);
}
