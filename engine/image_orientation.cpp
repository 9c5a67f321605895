// Turning decoded pixels upright by their EXIF orientation.
#include "engine/image_internal.h"

namespace image_files {

// Returns a new bitmap carrying the input's metadata, which the caller owns; the input itself is
// never changed. Orientation 1, any value outside 2 to 8, or a FreeImage failure gives null, which
// turnUpright takes as a reason to retry in float.
FIBITMAP* turnedUpright(FIBITMAP* bitmap, int orientation)
{
    FIBITMAP* turned = nullptr;
    // The flips work in place, so a copy whose flip fails is unloaded and null comes back, never
    // an unflipped picture.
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

// On success the old bitmap is unloaded and replaced; on false it is left as it was. An
// orientation above 8 also ends in false.
bool turnUpright(FIBITMAP*& bitmap, int orientation)
{
    if (orientation <= 1)
        return true;
    FIBITMAP* turned = turnedUpright(bitmap, orientation);
    if (!turned) {
        // The float copy takes the metadata first, so the turned bitmap made from it carries the
        // source's metadata too.
        if (FIBITMAP* floats = FreeImage_ConvertToRGBAF(bitmap)) {
            FreeImage_CloneMetadata(floats, bitmap);
            turned = turnedUpright(floats, orientation);
            FreeImage_Unload(floats);
        }
    }
    if (!turned)
        return false;
    FreeImage_Unload(bitmap);
    bitmap = turned;
    return true;
}

}  // namespace image_files
