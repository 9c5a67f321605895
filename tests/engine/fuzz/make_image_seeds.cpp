// Writes the image input fuzzer's seeds into the folder given as the only
// argument: a small photo-like picture in the formats photos come in, 8- and
// 16-bit, grey and colour, and one JPEG with an EXIF orientation. Made with
// FreeImage, the decoder under test, so the stage needs nothing more.
#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 24;

FIBITMAP* colourPicture()
{
    FIBITMAP* bitmap = FreeImage_Allocate(kWidth, kHeight, 24);
    for (int y = 0; y < kHeight; ++y) {
        BYTE* row = FreeImage_GetScanLine(bitmap, y);
        for (int x = 0; x < kWidth; ++x) {
            row[x * 3 + FI_RGBA_RED] = static_cast<BYTE>(x * 8);
            row[x * 3 + FI_RGBA_GREEN] = static_cast<BYTE>(y * 10);
            row[x * 3 + FI_RGBA_BLUE] = static_cast<BYTE>((x + y) * 4);
        }
    }
    return bitmap;
}

FIBITMAP* sixteenBit(FREE_IMAGE_TYPE type, int channels)
{
    FIBITMAP* bitmap = FreeImage_AllocateT(type, kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
        auto* row = reinterpret_cast<uint16_t*>(FreeImage_GetScanLine(bitmap, y));
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < channels; ++c)
                row[x * channels + c] = static_cast<uint16_t>((x * 2000 + y * 700 * c) & 0xFFFF);
    }
    return bitmap;
}

bool save(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap, const std::string& path, int flags = 0)
{
    const bool saved = FreeImage_Save(format, bitmap, path.c_str(), flags);
    if (!saved)
        std::fprintf(stderr, "could not write the seed %s\n", path.c_str());
    return saved;
}

// The JPEG at `from` again, with an EXIF block saying "orientation 6" right
// after its start marker.
bool withExifOrientation(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    const std::vector<char> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (jpeg.size() < 2)
        return false;
    static const char exif[] = "Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0";
    const size_t exifSize = sizeof(exif) - 1;
    const size_t segment = exifSize + 2;
    std::ofstream out(to, std::ios::binary);
    out.write(jpeg.data(), 2);
    const char marker[] = {'\xff', '\xe1', static_cast<char>(segment >> 8), static_cast<char>(segment & 0xFF)};
    out.write(marker, sizeof(marker));
    out.write(exif, static_cast<std::streamsize>(exifSize));
    out.write(jpeg.data() + 2, static_cast<std::streamsize>(jpeg.size() - 2));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    FreeImage_Initialise();
    FIBITMAP* colour = colourPicture();
    FIBITMAP* grey16 = sixteenBit(FIT_UINT16, 1);
    FIBITMAP* colour16 = sixteenBit(FIT_RGB16, 3);
    bool ok = save(FIF_JPEG, colour, root + "/a.jpg", 80);
    ok &= save(FIF_JPEG, colour, root + "/p.jpg", JPEG_PROGRESSIVE);
    ok &= save(FIF_PNG, colour, root + "/a.png");
    ok &= save(FIF_PNG, grey16, root + "/g16.png");
    ok &= save(FIF_TIFF, colour, root + "/a.tif");
    ok &= save(FIF_TIFF, colour16, root + "/c16.tif");
    ok &= save(FIF_WEBP, colour, root + "/a.webp", 70);
    ok &= withExifOrientation(root + "/a.jpg", root + "/o6.jpg");
    FreeImage_Unload(colour);
    FreeImage_Unload(grey16);
    FreeImage_Unload(colour16);
    FreeImage_DeInitialise();
    return ok ? 0 : 1;
}
