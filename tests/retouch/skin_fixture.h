// Seeded procedural skin photos with planted blemishes, for the blemish fill
// tests and the inpainting benchmark: the clean photo, the photo with dark
// reddish spots, and the threshold map that marks the spots (0/255).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace skin_fixture {

struct Scene {
    int width = 0;
    int height = 0;
    std::vector<float> clean;        // RGB, with the spare pixel (zero)
    std::vector<float> photo;        // RGB, with the spare pixel (zero)
    std::vector<unsigned char> mask; // 255 on planted blemish pixels
};

// Skin tone with slow shading and fine pore-like noise; `count` round spots
// of diameter minDiameter..maxDiameter at seeded places away from the border.
inline Scene makeScene(int width, int height, int count, int minDiameter, int maxDiameter,
                       unsigned seed)
{
    Scene s;
    s.width = width;
    s.height = height;
    const size_t pixels = size_t(width) * size_t(height);
    s.clean.assign((pixels + 1) * 3, 0.0f);
    s.mask.assign(pixels, 0);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const float base[3] = {0.78f, 0.58f, 0.48f};
    for (int y = 0; y < height; ++y) {
        const float shadeY = 0.08f * std::sin(float(y) * 6.2831853f / float(height));
        for (int x = 0; x < width; ++x) {
            const float shade = shadeY + 0.06f * std::cos(float(x) * 6.2831853f / float(width));
            const float pore = 0.025f * noise(gen);
            float* p = s.clean.data() + (size_t(y) * width + x) * 3;
            for (int c = 0; c < 3; ++c)
                p[c] = std::clamp(base[c] * (1.0f + shade) + pore * (1.0f - 0.2f * c), 0.0f, 1.0f);
        }
    }
    s.photo = s.clean;
    std::uniform_int_distribution<int> diameter(minDiameter, maxDiameter);
    const float tint[3] = {0.82f, 0.62f, 0.66f};
    for (int b = 0; b < count; ++b) {
        const int d = diameter(gen);
        const float r = 0.5f * float(d);
        const int margin = d / 2 + 8;
        std::uniform_int_distribution<int> px(margin, std::max(margin, width - 1 - margin));
        std::uniform_int_distribution<int> py(margin, std::max(margin, height - 1 - margin));
        const int cx = px(gen), cy = py(gen);
        for (int y = cy - d / 2 - 1; y <= cy + d / 2 + 1; ++y) {
            for (int x = cx - d / 2 - 1; x <= cx + d / 2 + 1; ++x) {
                if (x < 0 || y < 0 || x >= width || y >= height)
                    continue;
                const float dist = std::hypot(float(x - cx), float(y - cy));
                if (dist > r)
                    continue;
                const size_t i = size_t(y) * width + x;
                s.mask[i] = 255;
                const float depth = 1.0f - 0.5f * (dist / r) * (dist / r);
                for (int c = 0; c < 3; ++c)
                    s.photo[i * 3 + c] = s.clean[i * 3 + c] * (1.0f - (1.0f - tint[c]) * depth);
            }
        }
    }
    return s;
}

// FNV-1a over raw bytes, for golden checksums.
inline uint64_t fnv1a(const void* data, size_t bytes, uint64_t h = 1469598103934665603ull)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace skin_fixture
