// A TIFF's orientation and turning decoded pixels upright by it.
#include "engine/image_internal.h"

namespace image_files {

namespace {

constexpr uint16_t kPhotometricTag = 262;

}  // namespace

TiffOrientation tiffOrientation(const std::string& filePath)
{
    HeaderReader in(filePath);
    // A single SHORT leads the value field of its entry.
    auto singleShort = [&](uint16_t tag) {
        TiffEntry entry;
        if (findFirstDirectoryEntry(in, tag, entry) != TiffLookup::Found || entry.type != 3 || entry.count < 1)
            return -1;
        return int(entry.read16(entry.field));
    };
    TiffOrientation found;
    const int value = singleShort(kOrientationTag);
    found.value = value >= 1 && value <= 8 ? value : 0;
    const int photometric = singleShort(kPhotometricTag);
    found.flippedByDecoder = photometric == 6 || (photometric >= 8 && photometric <= 10);
    return found;
}

int orientationLeftAfterDecoding(const TiffOrientation& tag)
{
    static constexpr int kLeftAfterFlip[9] = {0, 1, 1, 1, 1, 5, 7, 5, 7};
    return tag.flippedByDecoder ? kLeftAfterFlip[tag.value] : tag.value;
}

FIBITMAP* turnedUpright(FIBITMAP* bitmap, int orientation)
{
    FIBITMAP* turned = nullptr;
    auto flipped = [](FIBITMAP* b, BOOL (*flip)(FIBITMAP*)) {
        if (b && !flip(b)) {
            FreeImage_Unload(b);
            return static_cast<FIBITMAP*>(nullptr);
        }
        return b;
    };
    switch (orientation) {
    case 2:
        turned = flipped(FreeImage_Clone(bitmap), FreeImage_FlipHorizontal);
        break;
    case 3:
        turned = FreeImage_Rotate(bitmap, 180, nullptr);
        break;
    case 4:
        turned = flipped(FreeImage_Clone(bitmap), FreeImage_FlipVertical);
        break;
    case 5:
        turned = flipped(FreeImage_Rotate(bitmap, 90, nullptr), FreeImage_FlipVertical);
        break;
    case 6:
        turned = FreeImage_Rotate(bitmap, -90, nullptr);
        break;
    case 7:
        turned = flipped(FreeImage_Rotate(bitmap, -90, nullptr), FreeImage_FlipVertical);
        break;
    case 8:
        turned = FreeImage_Rotate(bitmap, 90, nullptr);
        break;
    default:
        break;
    }
    if (turned)
        FreeImage_CloneMetadata(turned, bitmap);
    return turned;
}

}  // namespace image_files
