// Helpers shared by the image handler's files: reading, orientation,
// profiles, metadata and saving. Used only inside the engine.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace image_files {

constexpr const char* kOutOfMemory = "Not enough memory RAM!";
constexpr const char* kNoImageData = "Image data not allocated";
constexpr uint16_t kOrientationTag = 274;

// Forgets FreeImage's last message, so the next failure's is the one shown.
void clearFreeImageMessage();

// Sends the image libraries' own messages where they belong instead of
// standard error (warnings to the diagnostic log while logging is on, errors
// also to FreeImageErrorMessage); called before each load and save.
void routeLibraryMessages();

// Whether the decoder said, on this thread since forgetEndedEarly, that the
// file ended inside its picture (a JPEG cut short decodes with the rest grey).
void forgetEndedEarly();
bool endedEarly();

// A colour (YCbCr or RGB) JPEG decoded as FreeImage's loader with
// JPEG_ACCURATE decodes it, bit for bit, into a 24-bit bitmap that wraps
// `pixels` (allocated here; they must outlive the bitmap), without turning it
// by its orientation and without metadata. `data` holds the file's bytes, or
// is empty for the file to be read from filePath. Null, with `pixels` empty,
// for a JPEG of another kind and wherever libjpeg stops with an error, so that
// FreeImage's loader takes the file and reports as it does. `firstWarning`
// gets libjpeg's first warning, the one FreeImage would pass on.
FIBITMAP* decodeJpegColour(const std::string& filePath, const std::vector<unsigned char>& data,
                           std::unique_ptr<BYTE[]>& pixels, std::string& firstWarning);

// Within kMaxImagePixels, and each side within int.
bool sizeAccepted(unsigned width, unsigned height);

// The refusal of a picture of width x height pixels, beyond kMaxImagePixels,
// read from the file `name`.
std::string beyondThePixelLimit(const std::string& name, uint64_t width, uint64_t height);

// A copy (array new) of size bytes, or null when memory runs out.
unsigned char* copyBytes(const void* data, size_t size);

// What an EXIF block (a JPEG's APP1 segment, a WebP's EXIF chunk) starts with,
// before its TIFF structure.
inline constexpr unsigned char kExifSignature[6] = {'E', 'x', 'i', 'f', 0, 0};
// The most bytes of an EXIF block (signature included) one JPEG segment holds.
inline constexpr size_t kMostExifBlockBytes = 65533;

inline uint16_t readBigEndian16(const unsigned char* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint16_t readLittleEndian16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t readBigEndian32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint32_t readLittleEndian32(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void putLittleEndian32(unsigned char* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}
inline void putBigEndian32(unsigned char* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// A colour sample stored multiplied by its alpha (associated alpha, as some
// TIFFs and every OpenEXR file store it), as the colour itself: FreeImage's
// bitmaps, and the result files written from them, hold colour and alpha
// apart. Where the alpha is 0 nothing of the colour is left.
template <typename T>
T unpremultiplied(T colour, T alpha)
{
    if constexpr (std::is_floating_point_v<T>) {
        return alpha > T(0) ? colour / alpha : colour;
    } else {
        if (alpha == 0)
            return colour;
        constexpr uint32_t full = std::numeric_limits<T>::max();
        const uint32_t value = (uint32_t(colour) * full + alpha / 2u) / alpha;
        return static_cast<T>(value < full ? value : full);
    }
}

// Reads parts of a file's header at given offsets, from the file or from
// its bytes held in memory (which must outlive the reader).
class HeaderReader {
public:
    explicit HeaderReader(const std::string& filePath) : file(filePath, std::ios::binary) {}
    explicit HeaderReader(const std::vector<unsigned char>& fileBytes) : bytes(&fileBytes) {}
    bool read(uint64_t at, unsigned char* out, size_t size)
    {
        if (bytes) {
            if (at > bytes->size() || size > bytes->size() - at)
                return false;
            if (size)
                std::memcpy(out, bytes->data() + at, size);
            return true;
        }
        file.clear();
        file.seekg(static_cast<std::streamoff>(at));
        return file && file.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size)) &&
               static_cast<size_t>(file.gcount()) == size;
    }
    uint64_t size()
    {
        if (bytes)
            return bytes->size();
        file.clear();
        file.seekg(0, std::ios::end);
        const std::streamoff end = file.tellg();
        return end > 0 ? static_cast<uint64_t>(end) : 0;
    }

private:
    std::ifstream file;
    const std::vector<unsigned char>* bytes = nullptr;
};

// Size a file declares in its header, for the formats FreeImage cannot load
// header-only: their decoders allocate (and clear) the whole bitmap before
// reading a pixel, so a tiny GIF, SGI, DDS or IFF file claiming 65535 x 65535
// pixels would take gigabytes. (Formats whose largest declared bitmap stays
// within a few hundred megabytes, such as 1-bit WBMP, are left to the check
// after decoding.) A JPEG is read header-only, but for a progressive one that
// reading takes in every scan into a buffer of the whole picture's
// coefficients first, so its declared size is checked before as well.
struct DeclaredSize {
    unsigned width = 0;
    unsigned height = 0;
    // Of the bitmap the header-only reading would give (a JPEG's: 8 for grey,
    // 24 for colour).
    unsigned bitsPerPixel = 32;
    // A JPEG stored in several scans, each over the whole picture.
    bool progressive = false;
};

// The size declared in the header of a GIF, SGI, DDS, IFF or JPEG file; false
// when the header cannot be read (the decoder then rejects the file itself)
// or for any other format.
bool declaredSize(FREE_IMAGE_FORMAT format, const std::string& filePath, DeclaredSize& size);

// Pictures a GIF holds (its image descriptors); FreeImage reads the first.
unsigned gifFrameCount(const std::string& filePath);

// Frames of an animated WebP (0 for a still one); FreeImage reads the first.
unsigned webpFrameCount(const std::string& filePath);

// The bitmap's EXIF Orientation value as stored; false when it has no such
// tag or one that is not a single SHORT.
bool readMainOrientation(FIBITMAP* bitmap, uint16_t& value);

// A new bitmap holding the picture as the EXIF orientation says it is shown,
// with the metadata of `bitmap`; null when it cannot be turned.
FIBITMAP* turnedUpright(FIBITMAP* bitmap, int orientation);

// Replaces `bitmap` by its upright picture, in float RGBA when FreeImage
// cannot turn its own type; false (the bitmap left as it was) when it cannot
// be turned at all. True at once for orientation 1 (or none).
bool turnUpright(FIBITMAP*& bitmap, int orientation);

// A PNG's embedded profile (its iCCP chunk), empty when it has none.
std::vector<unsigned char> readPngProfile(const std::string& filePath);

// What readTiff found besides the pixels.
struct TiffRead {
    int orientation = 1;                 // the Orientation tag, 1 to 8
    std::vector<unsigned char> profile;  // the embedded ICC profile, if any
    bool outOfMemory = false;
    std::string unsupported;  // why a layout the engine does not take is refused, when it can say
    // The bitmap holds the file's CMYK samples, to be converted through its
    // CMYK profile: 32 bits a pixel, C, M, Y and K in byte order, each the ink
    // amount (0 no ink), as FreeImage's JPEG decoder gives an Adobe JPEG's.
    bool cmyk = false;
    // A CMYK picture's alpha (its first sample after the inks), which its
    // bitmap has no room for: 0 to 65535 a pixel, in the bitmap's row order
    // (bottom-up); empty when it has none.
    std::vector<uint16_t> cmykAlpha;
    // Pages the file holds, the first one read here: its directories but
    // reduced-resolution copies and masks.
    unsigned pages = 1;
};

// Asked before anything is decoded, with the picture's size, the bits a
// pixel takes while it is decoded and the bytes taken besides (a tile's
// buffer); false refuses the file.
using TiffSizeCheck =
    std::function<bool(uint64_t width, uint64_t height, unsigned bitsPerPixel, uint64_t extraBytes)>;

// The first page of a TIFF through libtiff, as a FreeImage bitmap of the type
// FreeImage's own decoder gives, its rows as the file stores them (not yet
// turned by its orientation), with the text tags, XMP, IPTC and resolution
// FreeImage would have kept. Null when libtiff cannot read it, its layout is
// not one the engine takes, the size check refuses it or memory runs out.
FIBITMAP* readTiff(const std::string& filePath, TiffRead& read, const TiffSizeCheck& fits);

// The bitmap's IPTC record (the datasets FreeImage keeps as its IPTC tags)
// as a file stores it; empty when it has none or it cannot be made.
std::vector<unsigned char> iptcRecordOf(FIBITMAP* bitmap);

// Sets the IPTC record of the TIFF open (read and write) on fd and rewrites
// its directory; false when that fails. FreeImage's TIFF writer gives
// libtiff the record's length in 4-byte words, which libtiff since 4.5
// takes for bytes: a TIFF result held the first quarter of the record alone.
bool setTiffIptc(int fd, const std::vector<unsigned char>& record);

// Whether an ICC profile's colour space (its header's bytes 16 to 19) is CMYK.
bool isCmykProfile(const unsigned char* data, size_t size);

// The working RGB's profile (sRGB) as Little CMS writes it; empty when it
// cannot be made.
std::vector<unsigned char> workingRgbProfile();

// Called with each marker segment of a JPEG before its first scan: the
// marker, the offset of its 0xFF and the length its header gives (counting
// the two length bytes); returning false stops the walk. Gives the offset of
// the first scan's header (its 0xFF) where the walk reached it, else 0.
using JpegSegmentVisit = std::function<bool(unsigned marker, uint64_t at, unsigned length)>;
uint64_t forEachJpegSegment(HeaderReader& in, const JpegSegmentVisit& visit);

// `stream`: a progressive (Huffman) JPEG's header as a JPEG of one
// sequential scan: its marker segments before the first scan, the frame
// header marked sequential, tables and a scan header over all components,
// no picture data. FreeImage's header-only reading takes in every scan of a
// progressive JPEG first (libjpeg's start of decompression does), a second
// decoding of the whole picture; of this stream it reads the same size,
// colour type, resolution, profile and metadata and decodes nothing. False
// (`stream` left empty) for any other JPEG, for one that has anything but
// scans and their tables after its first scan (libjpeg would take an
// application or comment segment there into the metadata as well), and for
// a frame libjpeg could not read as one scan. Throws std::bad_alloc when
// memory runs out.
bool jpegHeaderInOneScan(HeaderReader& in, std::vector<unsigned char>& stream);

// A stretch of a file: its offset and length in bytes.
struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Whether FreeImage can read an EXIF block (the TIFF structure after
// "Exif\0\0") without leaving it: a TIFF header, a first directory inside
// the block, and every directory that starts inside the block has its count,
// all its entries and its link to the next directory inside it, in a chain of
// directories of at most a few dozen. Values, thumbnails and further directories past the block's end
// are passed over by FreeImage and do not count.
bool exifBlockIsSound(const unsigned char* data, size_t size);

// `repaired`: a copy of a JPEG, WebP or PSD file without its EXIF blocks
// that are not sound (whole APP1 segments, EXIF chunks or image resources),
// which FreeImage's decoder would read past, and without a PSD's second EXIF
// resource, on which it stops the process; and with the "Exif\0\0" signature
// before a WebP's sound EXIF chunk that lacks it (the container's own form),
// which the decoder reads only with it. Left empty when the file has none of
// these or is of another format. False when it has one but the copy cannot
// be read. Throws std::bad_alloc when memory runs out.
bool withoutUnsoundExif(FREE_IMAGE_FORMAT format, const std::string& filePath, std::vector<unsigned char>& repaired);

// `copy`: a BMP file with the later V4 or V5 header (as GIMP and ImageMagick
// write it), which FreeImage calls an invalid file, with the plain 40-byte
// header in its place; left empty when the file has no such header. False
// when it has one but the copy cannot be read. Throws std::bad_alloc when
// memory runs out.
bool withPlainBmpHeader(const std::string& filePath, std::vector<unsigned char>& copy);

// `copy` (the file's bytes when it is empty, else the copy made of them): an
// RLE8 BMP whose last row ends with an end of line before the end of the
// picture (as ImageMagick writes it), which FreeImage's decoder refuses, with
// that end of line turned into the end of the picture; left as it was for any
// other file. False when the file cannot be read. Throws std::bad_alloc when
// memory runs out.
bool withRle8EndOfPicture(const std::string& filePath, std::vector<unsigned char>& copy);

// The file's bytes without the given stretches (in file order, not
// overlapping); false when the file cannot be read. Throws std::bad_alloc
// when memory runs out.
bool readWithout(const std::string& filePath, const std::vector<ByteRange>& cut, std::vector<unsigned char>& out);

// Whether a JPEG carries Adobe's APP14 marker (before its first scan). A CMYK
// JPEG with it stores its samples inverted (255 is no ink), as Adobe's
// software writes them; one without it stores them plain.
bool jpegHasAdobeMarker(const std::string& filePath);

// A CMYK bitmap as FreeImage loads it with JPEG_CMYK (32 bits, C, M, Y, K,
// each the complement of the stored sample), or as the TIFF reader gives it
// (32 or 64 bits of ink amounts), converted through the CMYK profile into a
// 16-bit sRGB bitmap with the same metadata. inkInverted: the loaded samples
// are the largest value for no ink (the file stored them plain). Null when
// the profile is not a CMYK one Little CMS can use, or memory runs out.
FIBITMAP* cmykThroughProfile(FIBITMAP* cmyk, const unsigned char* profile, size_t size, bool inkInverted);

// The RGB bitmap (24-bit, or 16 bits a channel) a CMYK one was converted
// into, with `alpha` (0 to 65535 a pixel, in the bitmap's row order) as its
// alpha: a 32-bit or RGBA16 bitmap with the same metadata. Null when memory
// runs out.
FIBITMAP* withAlpha(FIBITMAP* rgb, const std::vector<uint16_t>& alpha);

// The same bitmap as FreeImage itself would have turned it into RGB (each
// colour sample times the key, of the samples as the file stores them); one
// of 16 bits a sample gives 16-bit RGB.
FIBITMAP* cmykPlainToRgb(FIBITMAP* cmyk);

}  // namespace image_files
