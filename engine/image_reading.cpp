// Decoding image files into the float main image or an RGBA thumbnail.
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "engine/ImageHandler.h"
#include "engine/image_internal.h"
#include "platform/large_buffer.h"
#include "platform/parallel.h"

using namespace image_files;

namespace {

constexpr int kJpegLoadFlags = JPEG_ACCURATE | JPEG_EXIFROTATE;  // 10

// What a retouching run of the main image and the writing of its result take
// a pixel at their peak, over the memory in use when the photo is opened:
// measured with velk on 8-bit JPEGs of 12 and 48 megapixels, 40 bytes for a
// JPEG result, 41 for a PNG, 42 for a WebP, 43 for a 16-bit TIFF. The least
// of them, so that no photo a run could finish is refused.
constexpr size_t kRetouchingBytesPerPixel = 40;

// Rows of a full-size photo per thread when its rows are converted side by side.
constexpr size_t kPixelsPerThread = size_t(1) << 16;

size_t rowsPerThread(size_t width) { return std::max<size_t>(1, kPixelsPerThread / std::max<size_t>(width, 1)); }

// Copies the float bitmap's rows into `target` top-down; the bitmap stores
// them bottom-up. width * channels floats per row.
void copyRowsTopDown(FIBITMAP* bitmap, float* target, size_t width, size_t height, size_t channels)
{
    const size_t rowValues = width * channels;
    parallel::forRanges(height, rowsPerThread(width), [&](size_t begin, size_t end) {
        for (size_t y = begin; y < end; ++y) {
            const auto* row = reinterpret_cast<const float*>(
                FreeImage_GetScanLine(bitmap, static_cast<int>(height - 1 - y)));
            std::memcpy(target + y * rowValues, row, rowValues * sizeof(float));
        }
    });
}

// Whether the decoded bitmap holds 8-bit RGB or RGBA pixels, which
// convertRowsTopDown turns into floats itself.
bool isEightBitColour(FIBITMAP* bitmap)
{
    if (FreeImage_GetImageType(bitmap) != FIT_BITMAP || !FreeImage_HasPixels(bitmap))
        return false;
    const unsigned bpp = FreeImage_GetBPP(bitmap);
    const FREE_IMAGE_COLOR_TYPE colour = FreeImage_GetColorType(bitmap);
    return (bpp == 24 || bpp == 32) && (colour == FIC_RGB || colour == FIC_RGBALPHA);
}

// The float RGB rows of an 8-bit RGB(A) bitmap, top-down, straight into
// `target`: value / 255 per channel, as FreeImage's own float conversion
// computes it, without its full-size intermediate bitmap.
void convertRowsTopDown(FIBITMAP* bitmap, float* target, size_t width, size_t height)
{
    const size_t bytesPerPixel = FreeImage_GetBPP(bitmap) / 8;
    parallel::forRanges(height, rowsPerThread(width), [&](size_t begin, size_t end) {
        for (size_t y = begin; y < end; ++y) {
            const BYTE* in = FreeImage_GetScanLine(bitmap, static_cast<int>(height - 1 - y));
            float* out = target + y * width * 3;
            for (size_t x = 0; x < width; ++x, in += bytesPerPixel, out += 3) {
                out[0] = static_cast<float>(in[FI_RGBA_RED]) / 255.0f;
                out[1] = static_cast<float>(in[FI_RGBA_GREEN]) / 255.0f;
                out[2] = static_cast<float>(in[FI_RGBA_BLUE]) / 255.0f;
            }
        }
    });
}

// A 32-bit BMP's or TGA's fourth byte is alpha to some writers only: others,
// Windows among them, leave it 0 as unused (a TGA says so in its header,
// which FreeImage does not read). Taken for alpha, such a photo would be
// transparent everywhere, and so would its PNG or TIFF result and its
// thumbnail. A fourth byte of 0 in every pixel is therefore no transparency
// (browsers read such a BMP as opaque too): it becomes 255.
void opaqueWhereAlphaIsUnused(FIBITMAP* bitmap)
{
    if (FreeImage_GetImageType(bitmap) != FIT_BITMAP || FreeImage_GetBPP(bitmap) != 32)
        return;
    const unsigned width = FreeImage_GetWidth(bitmap);
    const unsigned height = FreeImage_GetHeight(bitmap);
    for (unsigned y = 0; y < height; ++y) {
        const BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(y));
        for (unsigned x = 0; x < width; ++x)
            if (row[4 * x + FI_RGBA_ALPHA] != 0)
                return;
    }
    for (unsigned y = 0; y < height; ++y) {
        BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(y));
        for (unsigned x = 0; x < width; ++x)
            row[4 * x + FI_RGBA_ALPHA] = 255;
    }
}

// An OpenEXR picture's colours are stored multiplied by its alpha.
void unpremultiplyFloatColours(FIBITMAP* bitmap)
{
    if (FreeImage_GetImageType(bitmap) != FIT_RGBAF)
        return;
    const unsigned width = FreeImage_GetWidth(bitmap);
    const unsigned height = FreeImage_GetHeight(bitmap);
    for (unsigned y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<FIRGBAF*>(FreeImage_GetScanLine(bitmap, static_cast<int>(y)));
        for (unsigned x = 0; x < width; ++x) {
            FIRGBAF& p = row[x];
            p = {unpremultiplied(p.red, p.alpha), unpremultiplied(p.green, p.alpha), unpremultiplied(p.blue, p.alpha),
                 p.alpha};
        }
    }
}

// The bitmap's transparency into `alpha` (0 to 65535 a pixel, rows top-down);
// left empty when it has none or is opaque everywhere. False when memory
// runs out.
bool readTransparency(FIBITMAP* bitmap, std::vector<uint16_t>& alpha)
{
    alpha.clear();
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bitmap);
    const unsigned bpp = FreeImage_GetBPP(bitmap);
    const bool eightBitAlpha =
        type == FIT_BITMAP && bpp == 32 && FreeImage_GetColorType(bitmap) == FIC_RGBALPHA;
    // A palette or grey picture with a transparency table, read through its
    // 32-bit form.
    const bool tableAlpha = type == FIT_BITMAP && bpp <= 8 && FreeImage_IsTransparent(bitmap) &&
                            FreeImage_GetTransparencyCount(bitmap) > 0;
    if (!eightBitAlpha && !tableAlpha && type != FIT_RGBA16 && type != FIT_RGBAF)
        return true;
    FIBITMAP* converted = tableAlpha ? FreeImage_ConvertTo32Bits(bitmap) : nullptr;
    if (tableAlpha && !converted)
        return false;
    FIBITMAP* read = converted ? converted : bitmap;
    const size_t width = FreeImage_GetWidth(read);
    const size_t height = FreeImage_GetHeight(read);
    bool opaque = true;
    try {
        alpha.resize(width * height);
    } catch (const std::bad_alloc&) {
        if (converted)
            FreeImage_Unload(converted);
        return false;
    }
    for (size_t y = 0; y < height; ++y) {
        const BYTE* row = FreeImage_GetScanLine(read, static_cast<int>(height - 1 - y));
        uint16_t* out = alpha.data() + y * width;
        for (size_t x = 0; x < width; ++x) {
            if (type == FIT_RGBA16) {
                out[x] = reinterpret_cast<const FIRGBA16*>(row)[x].alpha;
            } else if (type == FIT_RGBAF) {
                const float a = reinterpret_cast<const FIRGBAF*>(row)[x].alpha;
                out[x] = static_cast<uint16_t>(a > 0.0f ? (a < 1.0f ? a * 65535.0f + 0.5f : 65535.0f) : 0.0f);
            } else {
                out[x] = static_cast<uint16_t>(row[4 * x + FI_RGBA_ALPHA] * 257);
            }
            opaque = opaque && out[x] == 65535;
        }
    }
    if (converted)
        FreeImage_Unload(converted);
    if (opaque)
        alpha = std::vector<uint16_t>();
    return true;
}

// A one-pixel bitmap that carries `bitmap`'s metadata: all the saver needs
// of the decoded file, without keeping its pixels alive.
FIBITMAP* metadataOnly(FIBITMAP* bitmap)
{
    FIBITMAP* holder = FreeImage_AllocateT(FIT_RGBF, 1, 1);
    if (holder && !FreeImage_CloneMetadata(holder, bitmap)) {
        FreeImage_Unload(holder);
        holder = nullptr;
    }
    return holder;
}

// Whether FreeImage's JPEG loader, asked to turn the picture by its EXIF
// orientation, would leave it as decoded: no orientation tag, or 1.
bool standsUpright(FIBITMAP* header)
{
    FITAG* tag = nullptr;
    if (!FreeImage_GetMetadata(FIMD_EXIF_MAIN, header, "Orientation", &tag) || !tag)
        return true;
    uint16_t value = 0;
    return readMainOrientation(header, value) && value == 1;
}

// FreeImage's header-only reading of a progressive JPEG (of `repaired` when
// it holds the file's repaired bytes) from its header in one scan: the same
// header bitmap, without the decoding of every scan that FreeImage's reading
// of the file itself does. Null where that header cannot stand in for the
// file's, or where FreeImage cannot read it (the file's own reading says why).
FIBITMAP* progressiveJpegHeader(const std::string& filePath, const std::vector<unsigned char>& repaired)
{
    std::vector<unsigned char> stream;
    try {
        HeaderReader in = repaired.empty() ? HeaderReader(filePath) : HeaderReader(repaired);
        if (!jpegHeaderInOneScan(in, stream))
            return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    FIMEMORY* memory = FreeImage_OpenMemory(stream.data(), static_cast<DWORD>(stream.size()));
    FIBITMAP* header = memory ? FreeImage_LoadFromMemory(FIF_JPEG, memory, FIF_LOAD_NOPIXELS) : nullptr;
    FreeImage_CloseMemory(memory);
    return header;
}

// Bytes the process can still take without swapping: the least of the memory
// the system has available, what its control group may still use and the
// address space left under its limit. The largest value when none is known.
uint64_t memoryAvailable()
{
    uint64_t available = std::numeric_limits<uint64_t>::max();
    auto lower = [&](uint64_t bytes) { available = std::min(available, bytes); };
    auto fieldKilobytes = [](const char* file, const char* field) -> uint64_t {
        std::ifstream in(file);
        std::string line;
        const size_t length = std::strlen(field);
        while (std::getline(in, line))
            if (line.compare(0, length, field) == 0)
                return std::stoull(line.substr(length)) * 1024;
        return std::numeric_limits<uint64_t>::max();
    };
    try {
        lower(fieldKilobytes("/proc/meminfo", "MemAvailable:"));
        std::ifstream max("/sys/fs/cgroup/memory.max");
        std::ifstream current("/sys/fs/cgroup/memory.current");
        uint64_t limit = 0;
        uint64_t used = 0;
        if (max >> limit && current >> used)  // "max" (no limit) reads as no number
            lower(limit > used ? limit - used : 0);
        rlimit space{};
        if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
            const uint64_t mapped = fieldKilobytes("/proc/self/status", "VmSize:");
            if (mapped != std::numeric_limits<uint64_t>::max())
                lower(space.rlim_cur > mapped ? space.rlim_cur - mapped : 0);
        }
    } catch (const std::exception&) {
        // An unreadable figure only leaves the check to the allocations.
    }
    return available;
}

// FreeImage's BMP, PNM and uncompressed TGA readers take a file that ends
// before its pixels do (a copy or a download cut short) without a word, the
// rest of the picture left black. Read through this, such a file is told by
// the bytes its reads asked for beyond its end.
struct CountingReader {
    std::FILE* file = nullptr;
    uint64_t missing = 0;
    FreeImageIO io{&CountingReader::read, nullptr, &CountingReader::seek, &CountingReader::tell};

    static unsigned DLL_CALLCONV read(void* buffer, unsigned size, unsigned count, fi_handle handle)
    {
        auto* reader = static_cast<CountingReader*>(handle);
        const size_t wanted = size_t(size) * count;
        const size_t got = std::fread(buffer, 1, wanted, reader->file);
        reader->missing += wanted - got;
        return size ? static_cast<unsigned>(got / size) : 0;
    }
    static int DLL_CALLCONV seek(fi_handle handle, long offset, int origin)
    {
        return std::fseek(static_cast<CountingReader*>(handle)->file, offset, origin);
    }
    static long DLL_CALLCONV tell(fi_handle handle) { return std::ftell(static_cast<CountingReader*>(handle)->file); }
};

bool endsUnnoticed(FREE_IMAGE_FORMAT format, const std::string& filePath)
{
    if (format == FIF_TARGA) {
        // Image types 1 to 3 are stored plain; the reader of the compressed
        // ones reads ahead past the end of a whole file.
        unsigned char type = 0;
        HeaderReader in(filePath);
        return in.read(2, &type, 1) && type >= 1 && type <= 3;
    }
    return format == FIF_BMP || format == FIF_PBM || format == FIF_PGM || format == FIF_PPM ||
           format == FIF_PBMRAW || format == FIF_PGMRAW || format == FIF_PPMRAW;
}

// Bytes a whole file may still lack: a BMP writer may leave out the padding
// of the last row (up to 3 bytes), and the reader of a text PNM looks one
// byte past its last number.
constexpr uint64_t kMissingPaddingBytes = 3;

}  // namespace

FREE_IMAGE_FORMAT ImageHandler::readableFormat(const std::string& path)
{
    FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(path.c_str(), 0);
    if (fif == FIF_UNKNOWN)
        fif = FreeImage_GetFIFFromFilename(path.c_str());
    return fif != FIF_UNKNOWN && FreeImage_FIFSupportsReading(fif) ? fif : FIF_UNKNOWN;
}

bool ImageHandler::namesPicture(const std::string& path)
{
    std::error_code error;
    return !std::filesystem::is_directory(path, error) && readableFormat(path) != FIF_UNKNOWN;
}

// Format choice, header check and decode into `source` (not yet converted);
// the embedded profile goes to decodedProfile.
bool ImageHandler::decodeFile(const std::string& filePath, size_t conversionBytesPerPixel,
                              size_t leastBytesPerPixel, bool& errorFlag, std::string& errorText)
{
    routeLibraryMessages();
    releaseSource();
    delete[] decodedProfile;
    decodedProfile = nullptr;
    decodedProfileSize = 0;
    sourceTurnedUpright = false;
    turnedOrientation = 0;
    cutShort = false;
    progressive = false;
    pages = 1;

    const FREE_IMAGE_FORMAT fif = readableFormat(filePath);
    if (fif == FIF_UNKNOWN)
        return false;

    auto keepProfile = [&](const unsigned char* data, size_t size) {
        decodedProfile = copyBytes(data, size);
        if (decodedProfile)
            decodedProfileSize = static_cast<uint32_t>(size);
    };
    auto takeProfile = [&](FIBITMAP* bitmap) {
        FIICCPROFILE* profile = FreeImage_GetICCProfile(bitmap);
        if (decodedProfile || !profile || !profile->data || profile->size <= 0)
            return;
        keepProfile(static_cast<const unsigned char*>(profile->data), static_cast<size_t>(profile->size));
    };
    // A picture beyond the engine's pixel limit is refused naming its size:
    // no memory freed would let it in.
    auto beyondTheLimit = [&](uint64_t width, uint64_t height) {
        if (width <= UINT_MAX && height <= UINT_MAX &&
            sizeAccepted(static_cast<unsigned>(width), static_cast<unsigned>(height)))
            return false;
        errorFlag = true;
        errorText = beyondThePixelLimit(filePath.substr(filePath.rfind('/') + 1), width, height);
        return true;
    };
    auto tooLarge = [&](FIBITMAP* bitmap) {
        return beyondTheLimit(FreeImage_GetWidth(bitmap), FreeImage_GetHeight(bitmap));
    };

    // A small file can declare a huge picture: what its decoding and the
    // caller's conversion would take is checked against the memory there is,
    // so that it is refused rather than pushed into swap.
    auto fitsInMemory = [&](uint64_t width, uint64_t height, unsigned bitsPerPixel, uint64_t extraBytes = 0) {
        const uint64_t perPixel =
            std::max<uint64_t>((uint64_t(bitsPerPixel) + 7) / 8 + conversionBytesPerPixel, leastBytesPerPixel);
        const uint64_t available = memoryAvailable();
        if (extraBytes <= available && width * height * perPixel <= available - extraBytes)
            return true;
        errorFlag = true;
        errorText = kOutOfMemory;
        return false;
    };

    if (fif == FIF_TIFF) {
        TiffRead tiff;
        FIBITMAP* bitmap = readTiff(filePath, tiff, [&](uint64_t width, uint64_t height, unsigned bitsPerPixel,
                                                        uint64_t extraBytes) {
            return !beyondTheLimit(width, height) && fitsInMemory(width, height, bitsPerPixel, extraBytes);
        });
        if (!bitmap) {
            if (tiff.outOfMemory || !tiff.unsupported.empty()) {
                errorFlag = true;
                errorText = tiff.outOfMemory ? std::string(kOutOfMemory)
                                             : filePath.substr(filePath.rfind('/') + 1) + " cannot be read: " +
                                                   tiff.unsupported;
            }
            return false;
        }
        pages = tiff.pages;
        if (!tiff.profile.empty() && tiff.profile.size() <= UINT32_MAX)
            keepProfile(tiff.profile.data(), tiff.profile.size());
        if (tiff.cmyk && !convertCmyk(bitmap, false, errorFlag, errorText))
            return false;
        if (!tiff.cmykAlpha.empty()) {
            FIBITMAP* rgba = withAlpha(bitmap, tiff.cmykAlpha);
            FreeImage_Unload(bitmap);
            if (!rgba) {
                errorFlag = true;
                errorText = kOutOfMemory;
                return false;
            }
            bitmap = rgba;
        }
        // The pixels come as the file stores them and are turned here, in
        // float when FreeImage cannot turn their own type.
        if (turnUpright(bitmap, tiff.orientation) && tiff.orientation > 1)
            turnedOrientation = tiff.orientation;
        sourceTurnedUpright = turnedOrientation > 1;
        source = bitmap;
        return true;
    }

    // A JPEG, WebP or PSD with an EXIF block that FreeImage cannot read
    // safely is decoded from a copy without that block, and a BMP with a
    // header or an RLE8 ending FreeImage does not know from a copy with the
    // plain one.
    std::vector<unsigned char> repaired;
    try {
        if (!withoutUnsoundExif(fif, filePath, repaired) ||
            (fif == FIF_BMP &&
             (!withPlainBmpHeader(filePath, repaired) || !withRle8EndOfPicture(filePath, repaired))))
            return false;
    } catch (const std::bad_alloc&) {
        errorFlag = true;
        errorText = kOutOfMemory;
        return false;
    }
    bool endedInPicture = false;
    auto load = [&](int flags) -> FIBITMAP* {
        if (!(flags & FIF_LOAD_NOPIXELS) && endsUnnoticed(fif, filePath)) {
            CountingReader reader;
            reader.file = repaired.empty() ? std::fopen(filePath.c_str(), "rb")
                                           : fmemopen(repaired.data(), repaired.size(), "rb");
            if (!reader.file)
                return nullptr;
            FIBITMAP* bitmap = FreeImage_LoadFromHandle(fif, &reader.io, &reader, flags);
            std::fclose(reader.file);
            endedInPicture = reader.missing > kMissingPaddingBytes;
            return bitmap;
        }
        if (repaired.empty())
            return FreeImage_Load(fif, filePath.c_str(), flags);
        FIMEMORY* memory = FreeImage_OpenMemory(repaired.data(), static_cast<DWORD>(repaired.size()));
        FIBITMAP* bitmap = memory ? FreeImage_LoadFromMemory(fif, memory, flags) : nullptr;
        FreeImage_CloseMemory(memory);
        return bitmap;
    };

    DeclaredSize declared;
    if ((fif == FIF_JPEG || !FreeImage_FIFSupportsNoPixels(fif)) && declaredSize(fif, filePath, declared)) {
        if (beyondTheLimit(declared.width, declared.height))
            return false;
        if (!fitsInMemory(declared.width, declared.height, declared.bitsPerPixel))
            return false;
        progressive = declared.progressive;
    }
    // The header alone first: a huge image is refused before it is decoded,
    // and the profile is taken here because the JPEG decoder drops it when it
    // turns the pixels by the EXIF orientation. A progressive JPEG's header
    // is read from its segments before the first scan where they tell all.
    FIBITMAP* header = nullptr;
    if (FreeImage_FIFSupportsNoPixels(fif)) {
        if (fif == FIF_JPEG && declared.progressive)
            header = progressiveJpegHeader(filePath, repaired);
        if (!header)
            header = load(FIF_LOAD_NOPIXELS);
        if (!header)
            return false;
        const bool refused = tooLarge(header) ||
                             !fitsInMemory(FreeImage_GetWidth(header), FreeImage_GetHeight(header),
                                           FreeImage_GetBPP(header));
        if (!refused)
            takeProfile(header);
        if (refused) {
            FreeImage_Unload(header);
            return false;
        }
    }

    // A CMYK JPEG with its printing profile is loaded as CMYK and converted
    // through that profile below; FreeImage's own conversion ignores it.
    const bool cmykThroughItsProfile =
        fif == FIF_JPEG && isCmykProfile(decodedProfile, decodedProfileSize);
    const int flags = fif == FIF_JPEG ? kJpegLoadFlags | (cmykThroughItsProfile ? JPEG_CMYK : 0) : 0;
    forgetEndedEarly();

    // A colour JPEG that needs no turning is decoded here, with the header's
    // metadata (the loader reads the same markers with or without pixels);
    // any other, and one the decoder stops on, is FreeImage's to load.
    if (fif == FIF_JPEG && header && !cmykThroughItsProfile && standsUpright(header)) {
        std::string warning;
        FIBITMAP* bitmap = decodeJpegColour(filePath, repaired, sourcePixels, warning);
        if (bitmap && FreeImage_CloneMetadata(bitmap, header)) {
            FreeImage_Unload(header);
            if (!warning.empty())
                FreeImageErrorHandler(FIF_JPEG, warning.c_str());
            cutShort = endedEarly();
            sourceTurnedUpright = true;
            source = bitmap;
            return true;
        }
        if (bitmap)
            FreeImage_Unload(bitmap);
        sourcePixels.reset();
        forgetEndedEarly();
    }
    if (header)
        FreeImage_Unload(header);
    FIBITMAP* bitmap = load(flags);
    cutShort = endedEarly();
    if (!bitmap)
        return false;
    if (endedInPicture) {
        FreeImage_Unload(bitmap);
        errorFlag = true;
        errorText = filePath.substr(filePath.rfind('/') + 1) + " is cut short: the file ends before its picture does";
        return false;
    }
    if (tooLarge(bitmap)) {
        FreeImage_Unload(bitmap);
        return false;
    }
    takeProfile(bitmap);
    // Only a CMYK JPEG decodes to 32 bits (its profile's CMYK mark is gone
    // once the decoder turned it by the EXIF orientation).
    if (cmykThroughItsProfile && FreeImage_GetBPP(bitmap) == 32) {
        if (!convertCmyk(bitmap, !jpegHasAdobeMarker(filePath), errorFlag, errorText))
            return false;
    }
    if (!decodedProfile && fif == FIF_PNG) {
        const std::vector<unsigned char> profile = readPngProfile(filePath);
        if (!profile.empty() && profile.size() <= UINT32_MAX)
            keepProfile(profile.data(), profile.size());
    }
    if (fif == FIF_GIF || fif == FIF_WEBP)
        pages = std::max(fif == FIF_GIF ? gifFrameCount(filePath) : webpFrameCount(filePath), 1u);
    if (fif == FIF_BMP || fif == FIF_TARGA)
        opaqueWhereAlphaIsUnused(bitmap);
    if (fif == FIF_EXR)
        unpremultiplyFloatColours(bitmap);
    // A PFM stores its rows bottom to top, as OpenCV, ImageMagick and netpbm
    // write and read them; FreeImage's reader takes the first row for the top.
    if (fif == FIF_PFM && !FreeImage_FlipVertical(bitmap)) {
        FreeImage_Unload(bitmap);
        return false;
    }
    // The JPEG decoder turns the pixels upright itself.
    sourceTurnedUpright = fif == FIF_JPEG;
    source = bitmap;
    return true;
}

// Replaces the CMYK bitmap by its RGB conversion through the kept CMYK
// profile, which gives way to the working RGB's profile: the pixels are
// described by it now, and a saved result must carry it, never the CMYK one.
// Where the profile cannot be used, FreeImage's plain conversion is taken
// and the profile stays as read.
bool ImageHandler::convertCmyk(FIBITMAP*& bitmap, bool inkInverted, bool& errorFlag, std::string& errorText)
{
    FIBITMAP* rgb = nullptr;
    std::vector<unsigned char> working = workingRgbProfile();
    if (!working.empty())
        rgb = cmykThroughProfile(bitmap, decodedProfile, decodedProfileSize, inkInverted);
    if (rgb) {
        unsigned char* copy = copyBytes(working.data(), working.size());
        delete[] decodedProfile;
        decodedProfile = copy;
        decodedProfileSize = copy ? static_cast<uint32_t>(working.size()) : 0;
    } else {
        rgb = cmykPlainToRgb(bitmap);
    }
    FreeImage_Unload(bitmap);
    bitmap = rgb;
    if (rgb)
        return true;
    errorFlag = true;
    errorText = kOutOfMemory;
    return false;
}

bool ImageHandler::loadMainImage(std::string filePath, void* owner, bool& errorFlag, std::string& errorText)
{
    path = filePath;
    sourceAlpha = std::vector<uint16_t>();
    sourceDeep = false;
    // The float RGB copy and the image storage take 12 bytes a pixel each
    // (counted with the decoded bitmap: a little more than the loading's
    // peak). The retouching run that follows takes more, and a photo it
    // cannot finish is refused here, with the reason, rather than pushing the
    // system out of memory midway (a process killed, without a word).
    if (!decodeFile(filePath, 24, kRetouchingBytesPerPixel, errorFlag, errorText))
        return false;

    // The ICC header starts with the profile's size; a profile whose size
    // field disagrees with its length is not used. Nor is one of another
    // colour space than RGB (a grey or CMYK photo's): the pixels become RGB,
    // and a saver would embed a profile that no longer describes them.
    const bool accepted = decodedProfile && decodedProfileSize >= 20 &&
                          readBigEndian32(decodedProfile) == decodedProfileSize &&
                          std::memcmp(decodedProfile + 16, "RGB ", 4) == 0;
    LoadICCProfile(accepted ? decodedProfile : nullptr, accepted ? decodedProfileSize : 0, owner, errorFlag,
                   errorText);
    delete[] decodedProfile;
    decodedProfile = nullptr;
    decodedProfileSize = 0;

    // 8-bit colour (every JPEG in colour) is turned into floats here, row by
    // row on all cores; every other pixel type through FreeImage's float
    // bitmap. Either way only the metadata of the decoded file is kept.
    FIBITMAP* pixels = source;
    source = nullptr;
    // Freed on the way out, after the bitmap that may wrap them.
    const std::unique_ptr<BYTE[]> pixelMemory = std::move(sourcePixels);
    // Every type but FreeImage's plain bitmap holds more than 8 bits a
    // channel (a CMYK photo's conversion gives 16).
    sourceDeep = FreeImage_GetImageType(pixels) != FIT_BITMAP;
    // The transparency is kept for the result apart from the colour, which
    // the engine retouches.
    if (!readTransparency(pixels, sourceAlpha)) {
        FreeImage_Unload(pixels);
        errorFlag = true;
        errorText = kOutOfMemory;
        return false;
    }
    const bool direct = isEightBitColour(pixels);
    if (!direct) {
        FIBITMAP* rgb = FreeImage_ConvertToRGBF(pixels);
        FreeImage_Unload(pixels);
        pixels = rgb;
    }
    const size_t width = pixels ? FreeImage_GetWidth(pixels) : 0;
    const size_t height = pixels ? FreeImage_GetHeight(pixels) : 0;
    if (width == 0 || height == 0 || !FreeImage_GetBits(pixels)) {
        if (pixels)
            FreeImage_Unload(pixels);
        return false;
    }

    image.release();
    const size_t values = (width * height + 2) * 3;
    float* data = new (std::nothrow) float[values];
    source = data ? metadataOnly(pixels) : nullptr;
    if (!data || !source) {
        delete[] data;
        FreeImage_Unload(pixels);
        releaseSource();
        errorFlag = true;
        errorText = kOutOfMemory;
        return false;
    }
    large_buffer::adviseHugePages(data, values * sizeof(float));
    if (direct)
        convertRowsTopDown(pixels, data, width, height);
    else
        copyRowsTopDown(pixels, data, width, height, 3);
    FreeImage_Unload(pixels);
    std::memset(data + width * height * 3, 0, 2 * 3 * sizeof(float));
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.channels = 3;
    image.data = data;
    return true;
}

bool ImageHandler::loadBatchImage(std::string filePath, float maxHeight, void* owner, bool& errorFlag,
                                  std::string& errorText)
{
    // A thumbnail is scaled down before anything is converted.
    if (!decodeFile(filePath, 0, 0, errorFlag, errorText))
        return false;
    LoadICCProfile(decodedProfile, decodedProfileSize, owner, errorFlag, errorText);
    delete[] decodedProfile;
    decodedProfile = nullptr;
    decodedProfileSize = 0;

    const int sourceWidth = static_cast<int>(FreeImage_GetWidth(source));
    const int sourceHeight = static_cast<int>(FreeImage_GetHeight(source));
    int targetWidth = sourceWidth;
    int targetHeight = sourceHeight;
    const float k = sourceHeight > 0 ? maxHeight / static_cast<float>(sourceHeight) : 1.0f;
    if (k < 1.0f) {
        targetWidth = static_cast<int>(static_cast<float>(sourceWidth) * k);
        targetHeight = static_cast<int>(static_cast<float>(sourceHeight) * k);
    }
    // A picture so wide that its thumbnail would pass the widest one is made
    // smaller as a whole: its width alone cut to the limit drew it squeezed
    // (a 41000 x 500 strip's circles as ellipses four times as high as wide).
    if (targetWidth > kMaxThumbnailSide) {
        targetHeight = static_cast<int>(int64_t(sourceHeight) * kMaxThumbnailSide / sourceWidth);
        targetWidth = kMaxThumbnailSide;
    }
    // A very wide or very short picture must still give a drawable thumbnail.
    targetWidth = std::clamp(targetWidth, 1, kMaxThumbnailSide);
    targetHeight = std::clamp(targetHeight, 1, kMaxThumbnailSide);

    FIBITMAP* rgba = nullptr;
    if (targetWidth != sourceWidth || targetHeight != sourceHeight) {
        FIBITMAP* scaled = FreeImage_Rescale(source, targetWidth, targetHeight, FILTER_CATMULLROM);
        if (scaled) {
            rgba = FreeImage_ConvertToRGBAF(scaled);
            FreeImage_Unload(scaled);
        }
    } else {
        rgba = FreeImage_ConvertToRGBAF(source);
    }
    releaseSource();
    source = rgba;

    const size_t width = source ? FreeImage_GetWidth(source) : 0;
    const size_t height = source ? FreeImage_GetHeight(source) : 0;
    if (width == 0 || height == 0 || !FreeImage_GetBits(source)) {
        errorText = "Failed to load image";
        errorFlag = true;
        releaseSource();
        return false;
    }
    image.release();
    float* data = new (std::nothrow) float[(width * height + 1) * 4]();
    if (!data) {
        errorText = kOutOfMemory;
        errorFlag = true;
        releaseSource();
        return false;
    }
    copyRowsTopDown(source, data, width, height, 4);
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.channels = 4;
    image.data = data;
    return true;
}
