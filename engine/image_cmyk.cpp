// CMYK JPEGs and TIFFs: converted through their embedded printing profile into the
// working RGB (sRGB), as a colour-managed viewer shows them.
#include <lcms2.h>

#include <cstring>

#include "engine/image_internal.h"

namespace image_files {

namespace {

// Owns an lcms profile handle and closes it when the scope ends, early returns included; a null
// handle is left alone.
struct Profile {
    cmsHPROFILE handle;
    ~Profile()
    {
        if (handle)
            cmsCloseProfile(handle);
    }
};

}  // namespace

bool isCmykProfile(const unsigned char* data, size_t size)
{
    // An ICC header keeps its colour-space signature at bytes 16 to 19, so fewer than 20 bytes
    // cannot say CMYK.
    return data && size >= 20 && std::memcmp(data + 16, "CMYK", 4) == 0;
}

std::vector<unsigned char> workingRgbProfile()
{
    std::vector<unsigned char> bytes;
    Profile srgb{cmsCreate_sRGBProfile()};
    cmsUInt32Number size = 0;
    // The first call, with a null buffer, only asks for the size; an empty result means lcms could
    // not build or save the profile.
    if (!srgb.handle || !cmsSaveProfileToMem(srgb.handle, nullptr, &size) || size == 0)
        return bytes;
    bytes.resize(size);
    if (!cmsSaveProfileToMem(srgb.handle, bytes.data(), &size))
        bytes.clear();
    return bytes;
}

FIBITMAP* cmykThroughProfile(FIBITMAP* cmyk, const unsigned char* profile, size_t size, bool inkInverted)
{
    // 64 bits per pixel means four 16-bit samples and 32 means four 8-bit ones; any other depth is
    // refused.
    const bool sixteen = cmyk && FreeImage_GetBPP(cmyk) == 64;
    if (!cmyk || (FreeImage_GetBPP(cmyk) != 32 && !sixteen) || !isCmykProfile(profile, size))
        return nullptr;
    Profile in{cmsOpenProfileFromMem(profile, static_cast<cmsUInt32Number>(size))};
    Profile out{cmsCreate_sRGBProfile()};
    if (!in.handle || !out.handle || cmsGetColorSpace(in.handle) != cmsSigCmykData)
        return nullptr;
    // The samples are ink amounts (0 no ink), or their complements when the
    // file stored them plain and FreeImage inverted them as if it had not.
    const cmsUInt32Number inFormat = sixteen ? (inkInverted ? TYPE_CMYK_16_REV : TYPE_CMYK_16)
                                             : (inkInverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8);
    cmsHTRANSFORM transform =
        cmsCreateTransform(in.handle, inFormat, out.handle, TYPE_RGB_16, INTENT_PERCEPTUAL, 0);
    if (!transform)
        return nullptr;
    const unsigned width = FreeImage_GetWidth(cmyk);
    const unsigned height = FreeImage_GetHeight(cmyk);
    FIBITMAP* rgb = FreeImage_AllocateT(FIT_RGB16, static_cast<int>(width), static_cast<int>(height), 48);
    // When the allocation fails, the transform is still deleted and null is returned.
    if (rgb) {
        // Both bitmaps store their rows bottom-up.
        for (unsigned y = 0; y < height; ++y)
            cmsDoTransform(transform, FreeImage_GetScanLine(cmyk, static_cast<int>(y)),
                           FreeImage_GetScanLine(rgb, static_cast<int>(y)), width);
        // The EXIF and other metadata move to the new bitmap.
        FreeImage_CloneMetadata(rgb, cmyk);
    }
    cmsDeleteTransform(transform);
    return rgb;
}

FIBITMAP* cmykPlainToRgb(FIBITMAP* cmyk)
{
    const unsigned width = FreeImage_GetWidth(cmyk);
    const unsigned height = FreeImage_GetHeight(cmyk);
    if (FreeImage_GetBPP(cmyk) == 64) {
        // 16 bits a sample, ink amounts as the file stores them.
        FIBITMAP* rgb = FreeImage_AllocateT(FIT_RGB16, static_cast<int>(width), static_cast<int>(height), 48);
        if (!rgb)
            return nullptr;
        for (unsigned y = 0; y < height; ++y) {
            const auto* in = reinterpret_cast<const WORD*>(FreeImage_GetScanLine(cmyk, static_cast<int>(y)));
            auto* px = reinterpret_cast<FIRGB16*>(FreeImage_GetScanLine(rgb, static_cast<int>(y)));
            for (unsigned x = 0; x < width; ++x, in += 4) {
                // Each channel is (1-K)(1-C) scaled to 65535: K 32768 and C 0 give red
                // 32767*65535/65535 = 32767; the product stays below 2^32 because both factors are
                // at most 65535.
                const uint32_t key = 65535u - in[3];
                px[x].red = static_cast<WORD>(key * (65535u - in[0]) / 65535u);
                px[x].green = static_cast<WORD>(key * (65535u - in[1]) / 65535u);
                px[x].blue = static_cast<WORD>(key * (65535u - in[2]) / 65535u);
            }
        }
        FreeImage_CloneMetadata(rgb, cmyk);
        return rgb;
    }
    // 8-bit input gives a 24-bit bitmap, so unlike the profile path this one keeps 8 bits a
    // sample.
    FIBITMAP* rgb = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 24);
    if (!rgb)
        return nullptr;
    // FreeImage's own conversion, on the samples as the file stores them
    // (the complements of the loaded ones): each colour times the key.
    for (unsigned y = 0; y < height; ++y) {
        const BYTE* in = FreeImage_GetScanLine(cmyk, static_cast<int>(y));
        BYTE* px = FreeImage_GetScanLine(rgb, static_cast<int>(y));
        for (unsigned x = 0; x < width; ++x, in += 4, px += 3) {
            // Example: K 0 and C 255 give key 255 and red 255*0/255 = 0; all four samples at 0
            // give white.
            const unsigned key = 255u - in[3];
            // The FI_RGBA_* indexes follow FreeImage's byte order for the platform, which places
            // each channel correctly within a 3-byte pixel.
            px[FI_RGBA_RED] = static_cast<BYTE>(key * (255u - in[0]) / 255u);
            px[FI_RGBA_GREEN] = static_cast<BYTE>(key * (255u - in[1]) / 255u);
            px[FI_RGBA_BLUE] = static_cast<BYTE>(key * (255u - in[2]) / 255u);
        }
    }
    FreeImage_CloneMetadata(rgb, cmyk);
    return rgb;
}

FIBITMAP* withAlpha(FIBITMAP* rgb, const std::vector<uint16_t>& alpha)
{
    const unsigned width = FreeImage_GetWidth(rgb);
    const unsigned height = FreeImage_GetHeight(rgb);
    // Alpha must hold exactly one value per pixel; alpha row y goes with scan line y.
    if (alpha.size() != size_t(width) * height)
        return nullptr;
    // A 16-bit RGB source keeps its full alpha; anything else is read as 3-byte pixels and gets
    // 8-bit alpha.
    const bool sixteen = FreeImage_GetImageType(rgb) == FIT_RGB16;
    FIBITMAP* rgba = sixteen ? FreeImage_AllocateT(FIT_RGBA16, static_cast<int>(width), static_cast<int>(height), 64)
                             : FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 32);
    if (!rgba)
        return nullptr;
    for (unsigned y = 0; y < height; ++y) {
        const BYTE* in = FreeImage_GetScanLine(rgb, static_cast<int>(y));
        BYTE* out = FreeImage_GetScanLine(rgba, static_cast<int>(y));
        const uint16_t* a = alpha.data() + size_t(y) * width;
        for (unsigned x = 0; x < width; ++x) {
            if (sixteen) {
                const FIRGB16& p = reinterpret_cast<const FIRGB16*>(in)[x];
                reinterpret_cast<FIRGBA16*>(out)[x] = {p.red, p.green, p.blue, a[x]};
            } else {
                std::memcpy(out + 4 * size_t(x), in + 3 * size_t(x), 3);
                // Rounds 16-bit alpha to 8 bits: 65535 gives (65535+128)/257 = 255, and 32768
                // gives 128.
                out[4 * size_t(x) + FI_RGBA_ALPHA] = static_cast<BYTE>((a[x] + 128u) / 257u);
            }
        }
    }
    FreeImage_CloneMetadata(rgba, rgb);
    return rgba;
}

}  // namespace image_files
