// The plug-in's blemish fill on its own: repairs a photo with a given mask
// instead of the network's, so the quality report can tell what the fill
// leaves behind from what the detection misses.
//
// usage: fill_planted PHOTO.f32 WIDTH HEIGHT MASK.u8 SENSITIVITY OUT.f32
//
// PHOTO.f32 and OUT.f32 hold WIDTH x HEIGHT interleaved float RGB values, rows
// top to bottom; MASK.u8 one byte a pixel, non-zero where the fill must
// repair. SENSITIVITY (percent) is the first strength the fill's colour test
// reads, as in the product.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/image_template.h"
#include "retouch/blemish_fill.h"

namespace {

template <typename T>
bool readValues(const char* path, T* values, size_t count)
{
    FILE* in = std::fopen(path, "rb");
    if (!in)
        return false;
    const size_t got = std::fread(values, sizeof(T), count, in);
    std::fclose(in);
    return got == count;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: fill_planted PHOTO.f32 WIDTH HEIGHT MASK.u8 SENSITIVITY OUT.f32\n");
        return 2;
    }
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    const float alpha = float(std::atof(argv[5])) / 100.0f;
    if (width < 1 || height < 1 || width > 30000 || height > 30000) {
        std::fprintf(stderr, "bad size %s x %s\n", argv[2], argv[3]);
        return 2;
    }
    const size_t pixels = size_t(width) * size_t(height);
    std::vector<float> photo(pixels * 3 + 3, 0.0f);  // with the spare pixel of an image record
    std::vector<unsigned char> mask(pixels);
    if (!readValues(argv[1], photo.data(), pixels * 3) || !readValues(argv[4], mask.data(), pixels)) {
        std::fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[4]);
        return 1;
    }
    BlemishLabelMap labels(width, height, 1);
    if (labels.empty()) {
        std::fprintf(stderr, "no memory for the label map\n");
        return 1;
    }
    for (size_t i = 0; i < pixels; ++i)
        labels.data[i] = mask[i] ? 255 : 0;
    std::vector<float> result = photo;
    const bool filled = velkMask(photo.data(), result.data(), labels, width, height, alpha, kTextureDonor);
    labels.release();
    if (!filled) {
        std::fprintf(stderr, "the fill refused the photo\n");
        return 1;
    }
    FILE* out = std::fopen(argv[6], "wb");
    const bool written = out && std::fwrite(result.data(), sizeof(float), pixels * 3, out) == pixels * 3;
    if (out)
        std::fclose(out);
    if (!written) {
        std::fprintf(stderr, "cannot write %s\n", argv[6]);
        return 1;
    }
    return 0;
}
