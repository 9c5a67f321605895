// Plain reference of the recursive blur, written loop for loop from its
// definition: each row and channel forwards then backwards, then each column
// and channel likewise. The fast blur must match it bit for bit; the blur
// benchmark runs it side by side.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace velk_test {

inline void referenceBlur(const float* src, float* dst, float radius, unsigned width,
                          unsigned height, int channels)
{
    float k = static_cast<float>(std::tan(M_PI / radius * 0.5));
    k = std::clamp(k, 0.0f, 1.0f);
    const float m = 1.0f - k;
    if (width == 0 || height == 0 || channels < 1)
        return;
    const size_t w = width, h = height, c = static_cast<size_t>(channels);
    for (size_t y = 0; y < h; ++y) {
        for (size_t ch = 0; ch < c; ++ch) {
            float v = src[(y * w) * c + ch];
            for (size_t x = 0; x < w; ++x) {
                const size_t i = (y * w + x) * c + ch;
                v = v * m + src[i] * k;
                dst[i] = v;
            }
            for (size_t x = w; x-- > 0;) {
                const size_t i = (y * w + x) * c + ch;
                v = v * m + dst[i] * k;
                dst[i] = v;
            }
        }
    }
    for (size_t x = 0; x < w; ++x) {
        for (size_t ch = 0; ch < c; ++ch) {
            float v = dst[x * c + ch];
            for (size_t y = 0; y < h; ++y) {
                const size_t i = (y * w + x) * c + ch;
                v = v * m + dst[i] * k;
                dst[i] = v;
            }
            for (size_t y = h; y-- > 0;) {
                const size_t i = (y * w + x) * c + ch;
                v = v * m + dst[i] * k;
                dst[i] = v;
            }
        }
    }
}

}  // namespace velk_test
