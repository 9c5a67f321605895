#include "engine/ImageHandler.h"

#include <fcntl.h>
#include <lcms2.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr const char* kOutOfMemory = "Not enough memory RAM!";
constexpr const char* kNoImageData = "Image data not allocated";
constexpr int kJpegLoadFlags = JPEG_ACCURATE | JPEG_EXIFROTATE;  // 10
constexpr uint16_t kOrientationTag = 274;
constexpr uint16_t kPhotometricTag = 262;

std::mutex freeImageMessageMutex;
std::string freeImageMessage;  // guarded by freeImageMessageMutex

void clearFreeImageMessage()
{
    std::lock_guard<std::mutex> lock(freeImageMessageMutex);
    freeImageMessage.clear();
}

bool sizeAccepted(unsigned width, unsigned height)
{
    if (width > INT_MAX || height > INT_MAX)
        return false;
    return static_cast<size_t>(width) * static_cast<size_t>(height) <= kMaxImagePixels;
}

uint32_t readBigEndian32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

unsigned char* copyBytes(const void* data, size_t size)
{
    auto* copy = new (std::nothrow) unsigned char[size];
    if (copy)
        std::memcpy(copy, data, size);
    return copy;
}

// trunc(v * scale) clamped to 0..scale; not-a-number gives 0.
inline unsigned quantise(float v, float scale)
{
    const float x = v * scale;
    if (!(x > 0.0f))
        return 0;
    if (x >= scale)
        return static_cast<unsigned>(scale);
    return static_cast<unsigned>(x);
}

// FreeImage never reads a PNG's iCCP chunk, so libpng does it. Only the chunks
// before the image data are read.
struct PngFile {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngFile()
    {
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        if (file)
            std::fclose(file);
    }
};

void pngQuietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngQuietWarning(png_structp, png_const_charp) {}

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
    if (setjmp(png_jmpbuf(f.png)))
        return {};
    png_init_io(f.png, f.file);
    png_read_info(f.png, f.info);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep data = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(f.png, f.info, &name, &compression, &data, &length) && data && length > 0)
        profile.assign(data, data + length);
    return profile;
}

// Size a file declares in its header, for the formats FreeImage cannot load
// header-only: their decoders allocate (and clear) the whole bitmap before
// reading a pixel, so a tiny GIF, SGI, DDS or IFF file claiming 65535 x 65535
// pixels would take gigabytes. (Formats whose largest declared bitmap stays
// within a few hundred megabytes, such as 1-bit WBMP, are left to the check
// after decoding.)
struct DeclaredSize {
    unsigned width = 0;
    unsigned height = 0;
};

class HeaderReader {
public:
    explicit HeaderReader(const std::string& filePath) : file(filePath, std::ios::binary) {}
    bool read(uint64_t at, unsigned char* out, size_t size)
    {
        file.clear();
        file.seekg(static_cast<std::streamoff>(at));
        return file && file.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size)) &&
               static_cast<size_t>(file.gcount()) == size;
    }
    uint64_t size()
    {
        file.clear();
        file.seekg(0, std::ios::end);
        const std::streamoff end = file.tellg();
        return end > 0 ? static_cast<uint64_t>(end) : 0;
    }

private:
    std::ifstream file;
};

uint16_t readBigEndian16(const unsigned char* p) { return uint16_t((p[0] << 8) | p[1]); }
uint16_t readLittleEndian16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t readLittleEndian32(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The GIF decoder allocates the first frame at its own size, found after the
// colour table and any extension blocks.
bool gifDeclaredSize(HeaderReader& in, DeclaredSize& size)
{
    unsigned char b[9];
    if (!in.read(10, b, 1))
        return false;
    uint64_t at = 13 + ((b[0] & 0x80) ? 3u * (2u << (b[0] & 7)) : 0u);
    while (in.read(at, b, 1)) {
        if (b[0] == 0x2C) {
            if (!in.read(at + 5, b, 4))
                return false;
            size = {readLittleEndian16(b), readLittleEndian16(b + 2)};
            return true;
        }
        if (b[0] != 0x21)
            return false;
        at += 2;  // introducer and label, then data blocks up to an empty one
        while (in.read(at, b, 1) && b[0] != 0)
            at += 1 + b[0];
        at += 1;
    }
    return false;
}

// IFF: the BMHD chunk of a FORM ILBM/PBM holds the picture's width and height.
bool iffDeclaredSize(HeaderReader& in, DeclaredSize& size)
{
    unsigned char b[8];
    for (uint64_t at = 12; in.read(at, b, 8);) {
        const uint32_t length = readBigEndian32(b + 4);
        if (std::memcmp(b, "BMHD", 4) == 0) {
            if (!in.read(at + 8, b, 4))
                return false;
            size = {readBigEndian16(b), readBigEndian16(b + 2)};
            return true;
        }
        at += 8 + uint64_t(length) + (length & 1);
    }
    return false;
}

// False when the header cannot be read; the decoder then rejects the file itself.
bool declaredSize(FREE_IMAGE_FORMAT format, const std::string& filePath, DeclaredSize& size)
{
    HeaderReader in(filePath);
    unsigned char b[20];
    switch (format) {
    case FIF_GIF:
        return gifDeclaredSize(in, size);
    case FIF_SGI:  // magic, storage, bytes per channel, dimension, x size, y size
        if (!in.read(0, b, 10))
            return false;
        size = {readBigEndian16(b + 6), readBigEndian16(b + 8)};
        return true;
    case FIF_DDS:  // "DDS ", header size, flags, height, width
        if (!in.read(0, b, 20))
            return false;
        size = {readLittleEndian32(b + 16), readLittleEndian32(b + 12)};
        return true;
    case FIF_IFF:
        return iffDeclaredSize(in, size);
    default:
        return false;
    }
}

// One entry of a classic TIFF's first directory.
struct TiffEntry {
    bool little = true;
    uint16_t type = 0;
    uint32_t count = 0;
    unsigned char field[4] = {};  // the value when it fits in four bytes, else its offset

    uint16_t read16(const unsigned char* p) const { return little ? readLittleEndian16(p) : readBigEndian16(p); }
    uint32_t read32(const unsigned char* p) const { return little ? readLittleEndian32(p) : readBigEndian32(p); }
};

enum class TiffLookup { NotClassicTiff, Missing, Found };

TiffLookup findFirstDirectoryEntry(HeaderReader& in, uint16_t tag, TiffEntry& entry)
{
    unsigned char b[12];
    if (!in.read(0, b, 8))
        return TiffLookup::NotClassicTiff;
    entry.little = b[0] == 'I' && b[1] == 'I';
    if (!entry.little && !(b[0] == 'M' && b[1] == 'M'))
        return TiffLookup::NotClassicTiff;
    if (entry.read16(b + 2) != 42)
        return TiffLookup::NotClassicTiff;
    const uint64_t directory = entry.read32(b + 4);
    if (!in.read(directory, b, 2))
        return TiffLookup::Missing;
    const unsigned entries = entry.read16(b);
    for (unsigned i = 0; i < entries; ++i) {
        if (!in.read(directory + 2 + 12 * uint64_t(i), b, 12))
            return TiffLookup::Missing;
        if (entry.read16(b) != tag)
            continue;
        entry.type = entry.read16(b + 2);
        entry.count = entry.read32(b + 4);
        std::memcpy(entry.field, b + 8, 4);
        return TiffLookup::Found;
    }
    return TiffLookup::Missing;
}

// A TIFF's Orientation tag (274) in its first directory, 1 to 8 (0 when it
// has none), and whether its photometric interpretation (262: YCbCr or one of
// the L*a*b* spaces) has FreeImage decode it through libtiff's RGBA reader,
// which flips the picture by the tag itself but never swaps rows and
// columns. Otherwise FreeImage neither reads the tag nor turns the pixels by
// it; its TIFF writer always says orientation 1.
struct TiffOrientation {
    int value = 0;
    bool flippedByDecoder = false;
};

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

// The orientation the pixels still have once FreeImage decoded the TIFF:
// libtiff's RGBA reader leaves nothing of 2 to 4 and, taking 5 to 8 for 1 to
// 4, leaves a swap of rows and columns.
int orientationLeftAfterDecoding(const TiffOrientation& tag)
{
    static constexpr int kLeftAfterFlip[9] = {0, 1, 1, 1, 1, 5, 7, 5, 7};
    return tag.flippedByDecoder ? kLeftAfterFlip[tag.value] : tag.value;
}

// The ICC profile (tag 34675) of a classic TIFF's first directory; false for
// a file this cannot read (such as a BigTIFF), true with an empty profile for
// a TIFF without one. FreeImage's TIFF decoder copies the profile from memory
// libtiff has already freed when the file has an EXIF directory, as camera
// and raw-converter TIFFs do: its copy starts with allocator bookkeeping in
// place of the profile's size.
bool tiffProfile(const std::string& filePath, std::vector<unsigned char>& profile)
{
    constexpr uint16_t kIccProfileTag = 34675;
    profile.clear();
    HeaderReader in(filePath);
    TiffEntry entry;
    const TiffLookup lookup = findFirstDirectoryEntry(in, kIccProfileTag, entry);
    if (lookup != TiffLookup::Found)
        return lookup == TiffLookup::Missing;
    const bool bytes = entry.type == 1 /* BYTE */ || entry.type == 7 /* UNDEFINED */;
    if (!bytes || entry.count == 0)
        return true;
    if (entry.count <= 4) {
        profile.assign(entry.field, entry.field + entry.count);
        return true;
    }
    const uint64_t at = entry.read32(entry.field);
    // A count beyond the end of the file allocates nothing.
    if (at + entry.count > in.size())
        return true;
    profile.resize(entry.count);
    if (!in.read(at, profile.data(), profile.size()))
        profile.clear();
    return true;
}

// A new bitmap holding the picture as the EXIF orientation says it is shown,
// with the metadata of `bitmap`; null when it cannot be turned.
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

// Copies the bitmap's rows into `target` top-down; the bitmap stores them
// bottom-up. `valuesPerRow` floats per row.
void copyRowsTopDown(FIBITMAP* bitmap, float* target, size_t width, size_t height, size_t channels)
{
    const size_t rowValues = width * channels;
    for (size_t y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const float*>(
            FreeImage_GetScanLine(bitmap, static_cast<int>(height - 1 - y)));
        std::memcpy(target + y * rowValues, row, rowValues * sizeof(float));
    }
}

std::string parentFolder(const std::string& filePath)
{
    const size_t slash = filePath.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return filePath.substr(0, slash);
}

std::string baseName(const std::string& filePath)
{
    const size_t slash = filePath.rfind('/');
    return slash == std::string::npos ? filePath : filePath.substr(slash + 1);
}

// Mode for a new file: 0666 less the process's umask, read without changing it.
mode_t newFileMode()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return 0644;
}

// The EXIF orientation (1 to 8), or 0 when the bitmap has none.
int mainOrientation(FIBITMAP* bitmap)
{
    FITAG* tag = nullptr;
    if (!FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", &tag) || !tag)
        return 0;
    if (FreeImage_GetTagType(tag) != FIDT_SHORT || FreeImage_GetTagCount(tag) < 1 || !FreeImage_GetTagValue(tag))
        return 0;
    const uint16_t value = *static_cast<const uint16_t*>(FreeImage_GetTagValue(tag));
    return value >= 1 && value <= 8 ? value : 0;
}

bool setMainOrientation(FIBITMAP* bitmap, uint16_t value)
{
    FITAG* tag = nullptr;
    if (!FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", &tag) || !tag)
        return false;
    if (FreeImage_GetTagType(tag) != FIDT_SHORT || FreeImage_GetTagCount(tag) < 1)
        return false;
    FITAG* changed = FreeImage_CloneTag(tag);
    if (!changed)
        return false;
    bool ok = FreeImage_SetTagCount(changed, 1) && FreeImage_SetTagLength(changed, sizeof(value)) &&
              FreeImage_SetTagValue(changed, &value) &&
              FreeImage_SetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", changed);
    FreeImage_DeleteTag(changed);
    return ok;
}

// Replaces a metadata tag of the bitmap by a copy of `tag` holding `value`
// (of the tag's own length).
bool replaceTagValue(FIBITMAP* bitmap, FREE_IMAGE_MDMODEL model, const char* key, FITAG* tag, const void* value)
{
    FITAG* changed = FreeImage_CloneTag(tag);
    if (!changed)
        return false;
    const bool ok = FreeImage_SetTagValue(changed, value) && FreeImage_SetMetadata(model, bitmap, key, changed);
    FreeImage_DeleteTag(changed);
    return ok;
}

// The JPEG writer keeps only the raw EXIF block, so its Orientation entry is
// rewritten as well.
bool setRawOrientation(FIBITMAP* bitmap, uint16_t value)
{
    FITAG* tag = nullptr;
    if (!FreeImage_GetMetadata(FIMD_EXIF_RAW, bitmap, "ExifRaw", &tag) || !tag)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(FreeImage_GetTagValue(tag));
    const size_t length = FreeImage_GetTagLength(tag);
    if (!bytes || length == 0)
        return false;
    std::vector<unsigned char> block(bytes, bytes + length);
    if (!setRawExifOrientation(block.data(), block.size(), value))
        return false;
    return replaceTagValue(bitmap, FIMD_EXIF_RAW, "ExifRaw", tag, block.data());
}

// Adobe software writes the orientation into the XMP packet as well
// (tiff:Orientation, as an attribute or an element) and may read it from
// there. Its digit is rewritten in place, so the packet keeps its length.
bool setXmpOrientation(FIBITMAP* bitmap, char value)
{
    FITAG* tag = nullptr;
    if (!FreeImage_GetMetadata(FIMD_XMP, bitmap, "XMLPacket", &tag) || !tag)
        return false;
    const auto* text = static_cast<const char*>(FreeImage_GetTagValue(tag));
    const size_t length = FreeImage_GetTagLength(tag);
    if (!text || length == 0)
        return false;
    std::string packet(text, length);
    const std::string name = "tiff:Orientation";
    auto skipSpaces = [&](size_t at) {
        while (at < packet.size() && std::strchr(" \t\r\n", packet[at]) && packet[at] != '\0')
            ++at;
        return at;
    };
    bool changed = false;
    for (size_t at = packet.find(name); at != std::string::npos; at = packet.find(name, at + name.size())) {
        if (at > 0 && packet[at - 1] == '/')
            continue;  // a closing tag
        size_t digit = skipSpaces(at + name.size());
        if (digit < packet.size() && packet[digit] == '=') {
            digit = skipSpaces(digit + 1);
            if (digit >= packet.size() || (packet[digit] != '"' && packet[digit] != '\''))
                continue;
            ++digit;
        } else if (digit < packet.size() && packet[digit] == '>') {
            digit = skipSpaces(digit + 1);
        } else {
            continue;
        }
        if (digit + 1 < packet.size() && packet[digit] >= '1' && packet[digit] <= '8' &&
            !std::isdigit(static_cast<unsigned char>(packet[digit + 1]))) {
            packet[digit] = value;
            changed = true;
        }
    }
    if (!changed)
        return false;
    return replaceTagValue(bitmap, FIMD_XMP, "XMLPacket", tag, packet.data());
}

// FreeImage's writers do not all check their writes; every short write is
// noticed here so that a full disk never passes for a saved file.
struct WriteTarget {
    FILE* file;
    bool failed;
    FreeImageIO io{&WriteTarget::read, &WriteTarget::write, &WriteTarget::seek, &WriteTarget::tell};

    static unsigned DLL_CALLCONV read(void* buffer, unsigned size, unsigned count, fi_handle handle)
    {
        return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<WriteTarget*>(handle)->file));
    }
    static unsigned DLL_CALLCONV write(void* buffer, unsigned size, unsigned count, fi_handle handle)
    {
        auto* target = static_cast<WriteTarget*>(handle);
        const size_t done = std::fwrite(buffer, size, count, target->file);
        if (done != count)
            target->failed = true;
        return static_cast<unsigned>(done);
    }
    static int DLL_CALLCONV seek(fi_handle handle, long offset, int origin)
    {
        return std::fseek(static_cast<WriteTarget*>(handle)->file, offset, origin);
    }
    static long DLL_CALLCONV tell(fi_handle handle) { return std::ftell(static_cast<WriteTarget*>(handle)->file); }
};

}  // namespace

void FreeImageErrorHandler(FREE_IMAGE_FORMAT, const char* message)
{
    std::lock_guard<std::mutex> lock(freeImageMessageMutex);
    freeImageMessage = message ? message : "";
}

std::string FreeImageErrorMessage()
{
    std::lock_guard<std::mutex> lock(freeImageMessageMutex);
    return freeImageMessage;
}

std::string consoleProgressLine(float percent)
{
    const int filled = static_cast<int>(70.0f * percent / 100.0f);
    std::string line = "[";
    for (int i = 0; i < 70; ++i)
        line += i < filled ? '=' : (i == filled ? '>' : ' ');
    line += "] " + std::to_string(static_cast<int>(percent)) + " %\r";
    return line;
}

void ConsoleCallback(void*, float percent)
{
    std::fputs(consoleProgressLine(percent).c_str(), stdout);
    std::fflush(stdout);
}

bool setRawExifOrientation(unsigned char* block, size_t size, uint16_t value)
{
    static const unsigned char signature[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (!block || size < sizeof(signature) + 8 || std::memcmp(block, signature, sizeof(signature)) != 0)
        return false;
    unsigned char* tiff = block + sizeof(signature);
    const size_t n = size - sizeof(signature);
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        little = false;
    else
        return false;
    auto read16 = [&](size_t at) -> uint16_t {
        return little ? uint16_t(tiff[at] | (tiff[at + 1] << 8)) : uint16_t((tiff[at] << 8) | tiff[at + 1]);
    };
    auto read32 = [&](size_t at) -> uint32_t {
        return little ? (uint32_t(tiff[at]) | (uint32_t(tiff[at + 1]) << 8) | (uint32_t(tiff[at + 2]) << 16) |
                         (uint32_t(tiff[at + 3]) << 24))
                      : readBigEndian32(tiff + at);
    };
    if (read16(2) != 42)
        return false;
    const size_t ifd = read32(4);
    if (ifd + 2 > n)
        return false;
    const size_t count = read16(ifd);
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = ifd + 2 + 12 * i;
        if (entry + 12 > n)
            return false;
        if (read16(entry) != kOrientationTag)
            continue;
        if (read16(entry + 2) != 3 /* SHORT */ || read32(entry + 4) < 1)
            return false;
        // A single SHORT sits in the first two bytes of the value field.
        if (little) {
            tiff[entry + 8] = static_cast<unsigned char>(value & 0xff);
            tiff[entry + 9] = static_cast<unsigned char>(value >> 8);
        } else {
            tiff[entry + 8] = static_cast<unsigned char>(value >> 8);
            tiff[entry + 9] = static_cast<unsigned char>(value & 0xff);
        }
        return true;
    }
    return false;
}

ImageHandler::~ImageHandler()
{
    ReleaseData();
}

void ImageHandler::releaseSource()
{
    if (source)
        FreeImage_Unload(source);
    source = nullptr;
}

void ImageHandler::releaseDestination()
{
    if (destination)
        FreeImage_Unload(destination);
    destination = nullptr;
}

void ImageHandler::ReleaseData()
{
    if (iccProfileData)
        iccChanged = 1;
    delete[] iccProfileData;
    iccProfileData = nullptr;
    iccProfileSize = 0;
    delete[] decodedProfile;
    decodedProfile = nullptr;
    decodedProfileSize = 0;
    releaseSource();
    releaseDestination();
    output.release();
    image.release();
    sourceTurnedUpright = false;
    turnedOrientation = 0;
}

// Format choice, header check and decode into `source` (not yet converted);
// the embedded profile goes to decodedProfile.
bool ImageHandler::decodeFile(const std::string& filePath, bool& errorFlag, std::string& errorText)
{
    releaseSource();
    delete[] decodedProfile;
    decodedProfile = nullptr;
    decodedProfileSize = 0;
    sourceTurnedUpright = false;
    turnedOrientation = 0;

    FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(filePath.c_str(), 0);
    if (fif == FIF_UNKNOWN)
        fif = FreeImage_GetFIFFromFilename(filePath.c_str());
    if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif))
        return false;

    auto keepProfile = [&](const unsigned char* data, size_t size) {
        decodedProfile = copyBytes(data, size);
        if (decodedProfile)
            decodedProfileSize = static_cast<uint32_t>(size);
    };
    // A TIFF's profile comes from the file itself (see tiffProfile).
    std::vector<unsigned char> tiffBytes;
    const bool profileRead = fif == FIF_TIFF && tiffProfile(filePath, tiffBytes);
    if (!tiffBytes.empty())
        keepProfile(tiffBytes.data(), tiffBytes.size());
    auto takeProfile = [&](FIBITMAP* bitmap) {
        FIICCPROFILE* profile = FreeImage_GetICCProfile(bitmap);
        if (profileRead || decodedProfile || !profile || !profile->data || profile->size <= 0)
            return;
        keepProfile(static_cast<const unsigned char*>(profile->data), static_cast<size_t>(profile->size));
    };
    auto tooLarge = [&](FIBITMAP* bitmap) {
        if (sizeAccepted(FreeImage_GetWidth(bitmap), FreeImage_GetHeight(bitmap)))
            return false;
        errorFlag = true;
        errorText = kOutOfMemory;
        return true;
    };

    DeclaredSize declared;
    if (!FreeImage_FIFSupportsNoPixels(fif) && declaredSize(fif, filePath, declared) &&
        !sizeAccepted(declared.width, declared.height)) {
        errorFlag = true;
        errorText = kOutOfMemory;
        return false;
    }
    // The header alone first: a huge image is refused before it is decoded,
    // and the profile is taken here because the JPEG decoder drops it when it
    // turns the pixels by the EXIF orientation.
    if (FreeImage_FIFSupportsNoPixels(fif)) {
        FIBITMAP* header = FreeImage_Load(fif, filePath.c_str(), FIF_LOAD_NOPIXELS);
        if (!header)
            return false;
        const bool refused = tooLarge(header);
        if (!refused)
            takeProfile(header);
        FreeImage_Unload(header);
        if (refused)
            return false;
    }

    const int flags = fif == FIF_JPEG ? kJpegLoadFlags : 0;
    FIBITMAP* bitmap = FreeImage_Load(fif, filePath.c_str(), flags);
    if (!bitmap)
        return false;
    if (tooLarge(bitmap)) {
        FreeImage_Unload(bitmap);
        return false;
    }
    takeProfile(bitmap);
    // The JPEG decoder turns the pixels upright itself; a TIFF is turned here
    // as far as its decoder left it, in float when FreeImage cannot turn its
    // own pixel type.
    if (fif == FIF_TIFF) {
        const TiffOrientation tag = tiffOrientation(filePath);
        const int left = orientationLeftAfterDecoding(tag);
        bool upright = left <= 1;
        if (!upright) {
            FIBITMAP* turned = turnedUpright(bitmap, left);
            if (!turned) {
                if (FIBITMAP* floats = FreeImage_ConvertToRGBAF(bitmap)) {
                    FreeImage_CloneMetadata(floats, bitmap);
                    turned = turnedUpright(floats, left);
                    FreeImage_Unload(floats);
                }
            }
            if (turned) {
                FreeImage_Unload(bitmap);
                bitmap = turned;
                upright = true;
            }
        }
        if (upright && tag.value > 1)
            turnedOrientation = tag.value;
    }
    if (!decodedProfile && fif == FIF_PNG) {
        const std::vector<unsigned char> profile = readPngProfile(filePath);
        if (!profile.empty() && profile.size() <= UINT32_MAX)
            keepProfile(profile.data(), profile.size());
    }
    sourceTurnedUpright = fif == FIF_JPEG || turnedOrientation > 1;
    source = bitmap;
    return true;
}

bool ImageHandler::loadMainImage(std::string filePath, void* owner, bool& errorFlag, std::string& errorText)
{
    path = filePath;
    if (!decodeFile(filePath, errorFlag, errorText))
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

    FIBITMAP* rgb = FreeImage_ConvertToRGBF(source);
    releaseSource();
    source = rgb;
    const size_t width = source ? FreeImage_GetWidth(source) : 0;
    const size_t height = source ? FreeImage_GetHeight(source) : 0;
    if (width == 0 || height == 0 || !FreeImage_GetBits(source)) {
        releaseSource();
        return false;
    }

    image.release();
    const size_t values = (width * height + 2) * 3;
    float* data = new (std::nothrow) float[values];
    if (!data) {
        errorFlag = true;
        errorText = kOutOfMemory;
        releaseSource();
        return false;
    }
    copyRowsTopDown(source, data, width, height, 3);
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
    if (!decodeFile(filePath, errorFlag, errorText))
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

void ImageHandler::LoadICCProfile(void* data, unsigned size, void*, bool& errorFlag, std::string& errorText)
{
    try {
        cmsHPROFILE profile = (data && size) ? cmsOpenProfileFromMem(data, size) : cmsCreate_sRGBProfile();
        const bool opened = profile != nullptr;
        if (profile)
            cmsCloseProfile(profile);  // only a check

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

bool ImageHandler::PrepareDataForSaving(std::string targetPath, bool withAlpha, std::string& errorText)
{
    // Four floats per pixel are read below.
    if (!output.data || output.width < 1 || output.height < 1 || output.channels < 4) {
        errorText = kNoImageData;
        return false;
    }
    FreeImage_SetOutputMessage(FreeImageErrorHandler);

    format = FreeImage_GetFIFFromFilename(targetPath.c_str());
    if (format == FIF_UNKNOWN)
        return false;

    const bool png = format == FIF_PNG;
    const bool tiff = format == FIF_TIFF;
    const FREE_IMAGE_TYPE type = tiff ? (withAlpha ? FIT_RGBA16 : FIT_RGB16) : FIT_BITMAP;
    const int bpp = png ? 32 : 24;

    // FreeImage writes nothing (or garbage) for a layout the format cannot hold,
    // so it is checked before anything is converted.
    const bool writable = FreeImage_FIFSupportsWriting(format) &&
                          (tiff ? FreeImage_FIFSupportsExportType(format, type)
                                : FreeImage_FIFSupportsExportType(format, FIT_BITMAP) &&
                                      FreeImage_FIFSupportsExportBPP(format, bpp));
    if (!writable) {
        const char* name = FreeImage_GetFormatFromFIF(format);
        errorText = std::string(name ? name : "This") + " files cannot hold " +
                    (tiff ? "16-bit colour" : std::to_string(bpp) + "-bit colour");
        return false;
    }

    releaseDestination();
    const size_t width = static_cast<size_t>(output.width);
    const size_t height = static_cast<size_t>(output.height);
    destination = tiff ? FreeImage_AllocateT(type, output.width, output.height, withAlpha ? 64 : 48)
                       : FreeImage_Allocate(output.width, output.height, bpp);
    if (!destination) {
        errorText = kOutOfMemory;
        return false;
    }

    const size_t stride = static_cast<size_t>(output.channels);
    for (size_t y = 0; y < height; ++y) {
        const float* in = output.data + y * width * stride;
        BYTE* row = FreeImage_GetScanLine(destination, static_cast<int>(height - 1 - y));
        if (tiff && withAlpha) {
            auto* px = reinterpret_cast<FIRGBA16*>(row);
            for (size_t x = 0; x < width; ++x, in += stride) {
                px[x].red = static_cast<WORD>(quantise(in[0], 65535.0f));
                px[x].green = static_cast<WORD>(quantise(in[1], 65535.0f));
                px[x].blue = static_cast<WORD>(quantise(in[2], 65535.0f));
                px[x].alpha = static_cast<WORD>(quantise(in[3], 65535.0f));
            }
        } else if (tiff) {
            auto* px = reinterpret_cast<FIRGB16*>(row);
            for (size_t x = 0; x < width; ++x, in += stride) {
                px[x].red = static_cast<WORD>(quantise(in[0], 65535.0f));
                px[x].green = static_cast<WORD>(quantise(in[1], 65535.0f));
                px[x].blue = static_cast<WORD>(quantise(in[2], 65535.0f));
            }
        } else {
            const size_t bytes = static_cast<size_t>(bpp / 8);
            for (size_t x = 0; x < width; ++x, in += stride) {
                BYTE* px = row + x * bytes;
                px[FI_RGBA_RED] = static_cast<BYTE>(quantise(in[0], 255.0f));
                px[FI_RGBA_GREEN] = static_cast<BYTE>(quantise(in[1], 255.0f));
                px[FI_RGBA_BLUE] = static_cast<BYTE>(quantise(in[2], 255.0f));
                if (png)
                    px[FI_RGBA_ALPHA] = withAlpha ? static_cast<BYTE>(quantise(in[3], 255.0f)) : 255;
            }
        }
    }
    return true;
}

bool ImageHandler::SaveImageICC(std::string& errorText)
{
    output.release();
    if (!destination) {
        errorText = kNoImageData;
        return false;
    }
    if (source) {
        if (!FreeImage_CloneMetadata(destination, source)) {
            errorText = "Failed to store metadata into image";
            return false;
        }
        // The decoder has already turned the pixels upright: they are written
        // as they are and the file says so.
        // The XMP copy changes only when the EXIF tag had the decoder turn
        // them; an XMP orientation the decoder did not act on stays as it was.
        if (sourceTurnedUpright) {
            const bool turned = mainOrientation(destination) > 1 || turnedOrientation > 1;
            setMainOrientation(destination, 1);
            setRawOrientation(destination, 1);
            if (turned)
                setXmpOrientation(destination, '1');
        }
    }
    if (iccProfileData && iccProfileSize > 0 &&
        !FreeImage_CreateICCProfile(destination, iccProfileData, static_cast<long>(iccProfileSize))) {
        errorText = "Failed to store the colour profile into image";
        return false;
    }
    writerFlags = format == FIF_JPEG ? JPEG_QUALITYSUPERB : (format == FIF_TIFF ? TIFF_LZW : 0);
    return true;
}

bool ImageHandler::WriteImageFile(std::string targetPath, std::string& errorText)
{
    if (!destination) {
        errorText = kNoImageData;
        return false;
    }
    // Replace the file a link points to, not the link.
    std::string target = targetPath;
    struct stat linkInfo {};
    if (lstat(target.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode)) {
        if (char* resolved = realpath(target.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }

    // The new file replaces the old one by a rename, which asks only the
    // folder: a target the user may not write, or one that is no plain file
    // (a device, a pipe), is refused as writing it in place would be.
    struct stat existing {};
    const bool replacing = stat(target.c_str(), &existing) == 0;
    if (replacing) {
        if (!S_ISREG(existing.st_mode)) {
            errorText = "Cannot write to " + target + ": not a regular file";
            releaseDestination();
            return false;
        }
        if (access(target.c_str(), W_OK) != 0) {
            errorText = "Cannot write to " + target + ": " + std::strerror(errno);
            releaseDestination();
            return false;
        }
    }

    const std::string folder = parentFolder(target);
    // The temporary name adds 8 bytes to the target's; a target name near the
    // folder's limit gets a shortened one, as the target itself still fits.
    const long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
    const size_t nameLimit = nameMax > 8 ? static_cast<size_t>(nameMax) : size_t(255);
    std::string temporary = folder + "/." + baseName(target).substr(0, nameLimit - 8) + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        errorText = "Cannot write into " + folder + ": " + std::strerror(errno);
        releaseDestination();
        return false;
    }
    fchmod(fd, replacing ? (existing.st_mode & 07777) : newFileMode());

    clearFreeImageMessage();
    FreeImage_SetOutputMessage(FreeImageErrorHandler);
    bool written = false;
    if (FILE* file = fdopen(fd, "w+b")) {
        WriteTarget out{file, false};
        written = FreeImage_SaveToHandle(format, destination, &out.io, &out, writerFlags) && !out.failed &&
                  std::fflush(file) == 0 && fsync(fd) == 0;
        written = std::fclose(file) == 0 && written;
    } else {
        close(fd);
    }
    releaseDestination();
    if (!written) {
        const std::string message = FreeImageErrorMessage();
        errorText = "Failed to write " + target + (message.empty() ? "" : ": " + message);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        errorText = "Failed to replace " + target + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}
