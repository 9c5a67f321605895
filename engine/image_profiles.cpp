// Embedded ICC profiles: read from PNG files, checked with Little CMS and
// kept by the handler.
#include <lcms2.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <exception>

#include "engine/ImageHandler.h"
#include "engine/image_internal.h"

namespace image_files {

namespace {

// FreeImage never reads a PNG's iCCP chunk, so libpng does it. Only the chunks
// before the image data are read.
struct PngFile {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    // libpng's structures are destroyed before the file is closed.
    ~PngFile()
    {
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        if (file)
            std::fclose(file);
    }
};

// Any libpng error jumps back to the setjmp in readPngProfile; warnings are dropped.
void pngQuietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngQuietWarning(png_structp, png_const_charp) {}

}  // namespace

// Returns the profile's bytes, or an empty vector when the file cannot be opened or read or has no
// iCCP chunk.
std::vector<unsigned char> readPngProfile(const std::string& filePath)
{
    std::vector<unsigned char> profile;
    PngFile f;
    f.file = std::fopen(filePath.c_str(), "rb");
    if (!f.file)
        return profile;
    f.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngQuietError, pngQuietWarning);
    if (!f.png)
        return profile;
    f.info = png_create_info_struct(f.png);
    if (!f.info)
        return profile;
    // After a jump, returning normally still runs PngFile's destructor.
    if (setjmp(png_jmpbuf(f.png)))
        return {};
    png_init_io(f.png, f.file);
    png_read_info(f.png, f.info);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep data = nullptr;
    png_uint_32 length = 0;
    // The profile lies in memory that libpng owns and frees with its info structure, so it is
    // copied out here.
    if (png_get_iCCP(f.png, f.info, &name, &compression, &data, &length) && data && length > 0)
        profile.assign(data, data + length);
    return profile;
}

}  // namespace image_files

using namespace image_files;

// The profile is opened only to check it; with no data, sRGB is opened instead and nothing is
// stored. Every call that reaches the clearing sets iccChanged, even one that leaves no profile.
void ImageHandler::LoadICCProfile(void* data, unsigned size, void*, bool& errorFlag, std::string& errorText)
{
    try {
        cmsHPROFILE profile = (data && size) ? cmsOpenProfileFromMem(data, size) : cmsCreate_sRGBProfile();
        const bool opened = profile != nullptr;
        if (profile)
            cmsCloseProfile(profile);  // only a check

        // The same buffer already kept and readable needs no copy and no change flag.
        if (opened && data == iccProfileData)
            return;
        delete[] iccProfileData;
        iccProfileData = nullptr;
        iccProfileSize = 0;
        iccChanged = 1;
        if (!opened || !data || size == 0)
            return;
        iccProfileData = copyBytes(data, size);
        if (!iccProfileData) {
            errorFlag = true;
            errorText = kOutOfMemory;
            return;
        }
        iccProfileSize = size;
    } catch (const std::exception&) {
        errorText = "Retouching error: load CMS Profile.";
        errorFlag = true;
    }
}
