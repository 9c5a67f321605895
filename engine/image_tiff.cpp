// TIFF input through libtiff: the first page decoded into a FreeImage bitmap
// of the type FreeImage's own TIFF decoder gives (8- and 16-bit, unsigned
// or signed, 32-bit float, grey, RGB, RGBA, palette; YCbCr, CMYK and the
// other photometric spaces through libtiff's RGBA reader), in the order the file stores its rows,
// with the ICC profile, the orientation tag and the metadata a saved file
// carries again. FreeImage's TIFF decoder is not used: on the TIFFs cameras
// and raw converters write (an EXIF directory and an ICC profile) it reads
// memory libtiff has already freed.
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/image_internal.h"

namespace image_files {

namespace {

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

struct BitmapOwner {
    FIBITMAP* bitmap = nullptr;
    ~BitmapOwner()
    {
        if (bitmap)
            FreeImage_Unload(bitmap);
    }
    FIBITMAP* release() { return std::exchange(bitmap, nullptr); }
};

// The bitmap a layout is decoded into.
enum class Target {
    Grey8,
    Palette8,
    Rgb8,
    Rgba8,
    Grey16,
    Rgb16,
    Rgba16,
    GreyFloat,
    RgbFloat,
    RgbaFloat,
    ThroughRgba,
    Cmyk8,
    Cmyk16
};

struct Layout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bits = 1;
    uint16_t samples = 1;
    uint16_t format = SAMPLEFORMAT_UINT;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t extraSamples = 0;
    bool inverted = false;       // grey with 0 for white
    bool signedSamples = false;  // integer samples of SAMPLEFORMAT_INT
    bool premultiplied = false;  // the colour samples are stored multiplied by the alpha one
    Target target = Target::ThroughRgba;
};

// The samples of a layout neither the decoding below nor libtiff's RGBA
// reader takes, as "16-bit floating-point"; empty for any other layout.
std::string unsupportedSamples(const Layout& layout)
{
    const std::string bits = std::to_string(layout.bits) + "-bit ";
    if (layout.format == SAMPLEFORMAT_IEEEFP && layout.bits != 32)
        return bits + "floating-point";
    if ((layout.format == SAMPLEFORMAT_UINT || layout.format == SAMPLEFORMAT_INT) && layout.bits > 16)
        return bits + (layout.format == SAMPLEFORMAT_INT ? "signed integer" : "integer");
    return "";
}

bool readLayout(TIFF* tif, Layout& layout)
{
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &layout.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &layout.height))
        return false;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &layout.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &layout.format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &layout.planar);
    uint16_t* kinds = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &layout.extraSamples, &kinds);
    layout.premultiplied = layout.extraSamples > 0 && kinds && kinds[0] == EXTRASAMPLE_ASSOCALPHA;
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &layout.photometric))
        layout.photometric = layout.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;

    const bool grey = layout.photometric == PHOTOMETRIC_MINISBLACK || layout.photometric == PHOTOMETRIC_MINISWHITE;
    const bool rgb = layout.photometric == PHOTOMETRIC_RGB;
    layout.inverted = layout.photometric == PHOTOMETRIC_MINISWHITE;
    const uint16_t colours = grey ? 1 : (rgb ? 3 : 0);
    const bool planesKnown = layout.planar == PLANARCONFIG_CONTIG || layout.planar == PLANARCONFIG_SEPARATE;
    if (colours && planesKnown && layout.samples >= colours) {
        // A sample after the colour ones is taken for alpha, as FreeImage does.
        const bool alpha = layout.samples > colours;
        // Signed samples are read into the unsigned bitmap of their size (see
        // fromSigned).
        layout.signedSamples = layout.format == SAMPLEFORMAT_INT;
        const bool uint = layout.format == SAMPLEFORMAT_UINT || layout.signedSamples;
        if (layout.format == SAMPLEFORMAT_IEEEFP && layout.bits == 32) {
            layout.target = alpha ? Target::RgbaFloat : (grey ? Target::GreyFloat : Target::RgbFloat);
            return true;
        }
        if (uint && layout.bits == 16) {
            layout.target = alpha ? Target::Rgba16 : (grey ? Target::Grey16 : Target::Rgb16);
            return true;
        }
        if (uint && layout.bits == 8) {
            layout.target = alpha ? Target::Rgba8 : (grey ? Target::Grey8 : Target::Rgb8);
            return true;
        }
    }
    if (layout.photometric == PHOTOMETRIC_PALETTE && layout.bits == 8 && layout.samples == 1) {
        layout.target = Target::Palette8;
        return true;
    }
    // An 8-bit CMYK picture with its printing profile is converted through
    // that profile, as a colour-managed viewer shows it (and as a CMYK JPEG
    // is); without one, libtiff's plain conversion below. libtiff's reader
    // takes no 16-bit CMYK and drops an alpha sample: such a picture is
    // converted here, through its profile or, without one, plainly (as
    // libtiff computes it), and keeps its alpha.
    uint16_t inks = INKSET_CMYK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
    uint32_t profileSize = 0;
    void* profile = nullptr;
    const bool cmyk = layout.photometric == PHOTOMETRIC_SEPARATED && inks == INKSET_CMYK && layout.samples >= 4 &&
                      layout.format == SAMPLEFORMAT_UINT && planesKnown;
    if (cmyk && (layout.bits == 16 || (layout.bits == 8 && layout.samples > 4))) {
        layout.target = layout.bits == 16 ? Target::Cmyk16 : Target::Cmyk8;
        return true;
    }
    if (cmyk && layout.bits == 8 && TIFFGetField(tif, TIFFTAG_ICCPROFILE, &profileSize, &profile) &&
        isCmykProfile(static_cast<const unsigned char*>(profile), profileSize)) {
        layout.target = Target::Cmyk8;
        return true;
    }
    char message[1024];
    layout.target = Target::ThroughRgba;
    return TIFFRGBAImageOK(tif, message) != 0;
}

// The bitmap's type and bits per pixel for each target, in Target's order.
struct TargetBitmap {
    FREE_IMAGE_TYPE type;
    unsigned bits;
};
constexpr TargetBitmap kTargetBitmaps[] = {
    {FIT_BITMAP, 8},  {FIT_BITMAP, 8},  {FIT_BITMAP, 24}, {FIT_BITMAP, 32}, {FIT_UINT16, 16},  {FIT_RGB16, 48},
    {FIT_RGBA16, 64}, {FIT_FLOAT, 32},  {FIT_RGBF, 96},   {FIT_RGBAF, 128}, {FIT_BITMAP, 32}, {FIT_BITMAP, 32},
    {FIT_RGBA16, 64},
};

TargetBitmap bitmapFor(const Layout& layout)
{
    TargetBitmap bitmap = kTargetBitmaps[static_cast<int>(layout.target)];
    if (layout.target == Target::ThroughRgba && layout.extraSamples == 0)
        bitmap.bits = 24;
    return bitmap;
}

// The palette of a grey or palette bitmap. libtiff's colour maps hold 16-bit
// values, though some writers store 8-bit ones (as libtiff's RGBA reader, a
// map with no value above 255 is taken for 8-bit).
bool setPalette(TIFF* tif, const Layout& layout, FIBITMAP* bitmap)
{
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    if (layout.target == Target::Grey8) {
        for (int i = 0; i < 256; ++i) {
            const BYTE v = static_cast<BYTE>(layout.inverted ? 255 - i : i);
            palette[i] = RGBQUAD{v, v, v, 0};
        }
        return true;
    }
    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    uint16_t* blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
        return false;
    bool sixteen = false;
    for (int i = 0; i < 256; ++i)
        sixteen = sixteen || red[i] > 255 || green[i] > 255 || blue[i] > 255;
    const int shift = sixteen ? 8 : 0;
    for (int i = 0; i < 256; ++i)
        palette[i] = RGBQUAD{BYTE(blue[i] >> shift), BYTE(green[i] >> shift), BYTE(red[i] >> shift), 0};
    return true;
}

// The sides of a tiled file's tiles. A tile reaches past the picture's edge
// by less than a tile of the usual sizes; one far larger than the picture
// (false) is a damaged file.
bool tileSides(TIFF* tif, const Layout& l, uint32_t& width, uint32_t& length)
{
    width = 0;
    length = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &length);
    return width > 0 && length > 0 && width <= l.width + 4096 && length <= l.height + 4096;
}

// One band of rows as the file stores them (a strip, or a row of tiles),
// per plane; sample(x, y, s) reads sample s of pixel x in row y of the band.
template <typename T>
struct Band {
    const Layout& layout;
    std::vector<std::vector<T>> planes;
    uint32_t rows = 0;

    explicit Band(const Layout& l, uint32_t bandRows) : layout(l), rows(bandRows)
    {
        const bool separate = l.planar == PLANARCONFIG_SEPARATE;
        planes.resize(separate ? l.samples : 1);
        for (auto& plane : planes)
            plane.resize(size_t(l.width) * bandRows * (separate ? 1 : l.samples));
    }
    size_t rowValues() const { return size_t(layout.width) * (planes.size() > 1 ? 1 : layout.samples); }
    T sample(uint32_t x, uint32_t y, int s) const
    {
        if (planes.size() > 1)
            return planes[static_cast<size_t>(s)][size_t(y) * layout.width + x];
        return planes[0][size_t(y) * rowValues() + size_t(x) * layout.samples + static_cast<size_t>(s)];
    }
};

// Reads the band of rows from `top` into `band`; false on a read error.
template <typename T>
bool readBand(TIFF* tif, uint32_t top, Band<T>& band)
{
    const Layout& l = band.layout;
    const auto planeCount = static_cast<uint16_t>(band.planes.size());
    const uint32_t rows = std::min(band.rows, l.height - top);
    if (!TIFFIsTiled(tif)) {
        for (uint16_t p = 0; p < planeCount; ++p) {
            const tmsize_t want = static_cast<tmsize_t>(band.rowValues() * rows * sizeof(T));
            if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, top, p), band.planes[p].data(), want) < want)
                return false;
        }
        return true;
    }
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    if (!tileSides(tif, l, tileWidth, tileLength))
        return false;
    const size_t perPixel = planeCount > 1 ? 1 : l.samples;
    std::vector<T> tile(size_t(tileWidth) * tileLength * perPixel);
    const tmsize_t tileBytes = static_cast<tmsize_t>(tile.size() * sizeof(T));
    if (TIFFTileSize(tif) > tileBytes)
        return false;
    for (uint16_t p = 0; p < planeCount; ++p) {
        for (uint32_t left = 0; left < l.width; left += tileWidth) {
            if (TIFFReadTile(tif, tile.data(), left, top, 0, p) < 0)
                return false;
            const size_t columns = std::min(tileWidth, l.width - left) * perPixel;
            for (uint32_t y = 0; y < rows; ++y)
                std::memcpy(band.planes[p].data() + y * band.rowValues() + left * perPixel,
                            tile.data() + size_t(y) * tileWidth * perPixel, columns * sizeof(T));
        }
    }
    return true;
}

// Samples scaled to the bitmap's channel type.
inline BYTE toByte(uint8_t v, bool invert) { return invert ? BYTE(255 - v) : v; }
inline WORD toWord(uint16_t v, bool invert) { return invert ? WORD(65535 - v) : v; }
inline float toFloat(float v, bool invert) { return invert ? 1.0f - v : v; }

// A signed sample as the unsigned one of its size: 0 and below (no light)
// black, the largest positive value full, as the samples of a signed
// picture measure light from 0 up. Read as unsigned, a negative value showed
// as one of the brightest, and the positive ones took only half the range.
template <typename T>
T fromSigned(T stored)
{
    using Signed = std::make_signed_t<T>;
    constexpr unsigned most = std::numeric_limits<Signed>::max();
    const auto value = static_cast<Signed>(stored);
    if (value <= 0)
        return T(0);
    return static_cast<T>((unsigned(value) * std::numeric_limits<T>::max() + most / 2) / most);
}

// Copies the file's rows into the bitmap, row y of the file into bitmap row
// height-1-y (FreeImage stores rows bottom-up). A CMYK picture's alpha
// sample, which its bitmap has no room for, goes to `cmykAlpha` (0 to 65535,
// in the bitmap's row order) when given.
template <typename T>
bool readSamples(TIFF* tif, const Layout& l, FIBITMAP* bitmap, uint16_t* cmykAlpha = nullptr)
{
    uint32_t bandRows = 0;
    if (TIFFIsTiled(tif)) {
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &bandRows);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &bandRows);
    }
    bandRows = std::clamp<uint32_t>(bandRows, 1, l.height);
    Band<T> band(l, bandRows);
    const bool grey = l.photometric != PHOTOMETRIC_RGB;
    const bool invert = l.inverted;
    const bool cmyk = l.target == Target::Cmyk8 || l.target == Target::Cmyk16;
    const int alphaAt = cmyk ? 4 : grey ? 1 : 3;
    const bool alphaTarget = l.target == Target::Rgba8 || l.target == Target::Rgba16 ||
                             l.target == Target::RgbaFloat || (cmyk && cmykAlpha);
    for (uint32_t top = 0; top < l.height; top += bandRows) {
        if (!readBand(tif, top, band))
            return false;
        for (uint32_t y = 0; y < bandRows && top + y < l.height; ++y) {
            BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(l.height - 1 - (top + y)));
            for (uint32_t x = 0; x < l.width; ++x) {
                auto sample = [&](int s) {
                    const T stored = band.sample(x, y, s);
                    if constexpr (std::is_integral_v<T>)
                        return l.signedSamples ? fromSigned(stored) : stored;
                    return stored;
                };
                const T alpha = alphaTarget ? sample(alphaAt) : T(0);
                auto colour = [&](int s) {
                    const T stored = sample(s);
                    return alphaTarget && l.premultiplied ? unpremultiplied(stored, alpha) : stored;
                };
                if constexpr (std::is_integral_v<T>) {
                    if (cmyk) {
                        // Ink amounts, stored multiplied by the alpha as
                        // colours are with associated alpha.
                        const size_t at = size_t(l.height - 1 - (top + y)) * l.width + x;
                        if (cmykAlpha)
                            cmykAlpha[at] = static_cast<uint16_t>(sizeof(T) == 1 ? alpha * 257u : alpha);
                        T* px = reinterpret_cast<T*>(row) + 4 * size_t(x);
                        for (int s = 0; s < 4; ++s)
                            px[s] = colour(s);
                        continue;
                    }
                }
                const T first = colour(0);
                const T red = first;
                const T green = grey ? first : colour(1);
                const T blue = grey ? first : colour(2);
                if constexpr (sizeof(T) == 1) {
                    if (l.target == Target::Grey8 || l.target == Target::Palette8) {
                        row[x] = first;
                        continue;
                    }
                    const unsigned bytes = l.target == Target::Rgba8 ? 4 : 3;
                    BYTE* px = row + x * bytes;
                    px[FI_RGBA_RED] = toByte(red, invert);
                    px[FI_RGBA_GREEN] = toByte(green, invert);
                    px[FI_RGBA_BLUE] = toByte(blue, invert);
                    if (bytes == 4)
                        px[FI_RGBA_ALPHA] = alpha;
                } else if constexpr (std::is_same_v<T, uint16_t>) {
                    if (l.target == Target::Grey16) {
                        reinterpret_cast<WORD*>(row)[x] = toWord(first, invert);
                    } else if (l.target == Target::Rgb16) {
                        reinterpret_cast<FIRGB16*>(row)[x] = {toWord(red, invert), toWord(green, invert),
                                                              toWord(blue, invert)};
                    } else {
                        reinterpret_cast<FIRGBA16*>(row)[x] = {toWord(red, invert), toWord(green, invert),
                                                               toWord(blue, invert), alpha};
                    }
                } else {
                    if (l.target == Target::GreyFloat) {
                        reinterpret_cast<float*>(row)[x] = toFloat(first, invert);
                    } else if (l.target == Target::RgbFloat) {
                        reinterpret_cast<FIRGBF*>(row)[x] = {toFloat(red, invert), toFloat(green, invert),
                                                             toFloat(blue, invert)};
                    } else {
                        reinterpret_cast<FIRGBAF*>(row)[x] = {toFloat(red, invert), toFloat(green, invert),
                                                              toFloat(blue, invert), alpha};
                    }
                }
            }
        }
    }
    return true;
}

// Every other layout through libtiff's RGBA reader (8 bits a channel), asked
// for the file's own orientation so that it leaves the rows as stored.
bool readThroughRgba(TIFF* tif, const Layout& l, FIBITMAP* bitmap)
{
    char message[1024] = {};
    TIFFRGBAImage image{};
    if (!TIFFRGBAImageBegin(&image, tif, 1, message))
        return false;
    image.req_orientation = image.orientation;
    std::vector<uint32_t> raster;
    bool read = false;
    try {
        raster.resize(size_t(l.width) * l.height);
        read = TIFFRGBAImageGet(&image, raster.data(), l.width, l.height) != 0;
    } catch (const std::bad_alloc&) {
        read = false;
    }
    TIFFRGBAImageEnd(&image);
    if (!read)
        return false;
    const unsigned bytes = FreeImage_GetBPP(bitmap) / 8;
    for (uint32_t y = 0; y < l.height; ++y) {
        const uint32_t* in = raster.data() + size_t(y) * l.width;
        BYTE* px = FreeImage_GetScanLine(bitmap, static_cast<int>(l.height - 1 - y));
        for (uint32_t x = 0; x < l.width; ++x, px += bytes) {
            px[FI_RGBA_RED] = static_cast<BYTE>(TIFFGetR(in[x]));
            px[FI_RGBA_GREEN] = static_cast<BYTE>(TIFFGetG(in[x]));
            px[FI_RGBA_BLUE] = static_cast<BYTE>(TIFFGetB(in[x]));
            if (bytes == 4)
                px[FI_RGBA_ALPHA] = static_cast<BYTE>(TIFFGetA(in[x]));
        }
    }
    return true;
}

bool setTag(FIBITMAP* bitmap, FREE_IMAGE_MDMODEL model, const char* key, uint16_t id, FREE_IMAGE_MDTYPE type,
            const void* value, uint32_t count)
{
    FITAG* tag = FreeImage_CreateTag();
    if (!tag)
        return false;
    const bool set = FreeImage_SetTagKey(tag, key) && FreeImage_SetTagID(tag, id) && FreeImage_SetTagType(tag, type) &&
                     FreeImage_SetTagCount(tag, count) && FreeImage_SetTagLength(tag, count) &&
                     FreeImage_SetTagValue(tag, value) && FreeImage_SetMetadata(model, bitmap, key, tag);
    FreeImage_DeleteTag(tag);
    return set;
}

// FreeImage keeps a TIFF's IPTC record (tag 33723) as the tags of its IPTC
// model, which the JPEG and TIFF writers write again. Its own IPTC parser
// reads the record here, from a one-pixel JPEG that carries it in a
// Photoshop resource block, the way a JPEG file does.
void readIptc(const unsigned char* record, uint32_t size, FIBITMAP* bitmap)
{
    if (!record || size == 0 || size > 60000)
        return;
    FIBITMAP* pixel = FreeImage_Allocate(1, 1, 24);
    FIMEMORY* encoded = pixel ? FreeImage_OpenMemory() : nullptr;
    const bool saved = encoded && FreeImage_SaveToMemory(FIF_JPEG, pixel, encoded, 0);
    if (pixel)
        FreeImage_Unload(pixel);
    BYTE* jpeg = nullptr;
    DWORD jpegSize = 0;
    if (!saved || !FreeImage_AcquireMemory(encoded, &jpeg, &jpegSize) || jpegSize < 2) {
        if (encoded)
            FreeImage_CloseMemory(encoded);
        return;
    }
    // APP13: "Photoshop 3.0", then an 8BIM resource 0x0404 (IPTC) with an
    // empty name, its size and the record padded to an even length.
    std::vector<BYTE> block = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0,
                               '8', 'B', 'I', 'M', 0x04, 0x04, 0, 0,
                               BYTE(size >> 24), BYTE(size >> 16), BYTE(size >> 8), BYTE(size)};
    block.insert(block.end(), record, record + size);
    if (size % 2)
        block.push_back(0);
    const size_t length = block.size() + 2;
    std::vector<BYTE> file(jpeg, jpeg + 2);
    file.insert(file.end(), {0xFF, 0xED, BYTE(length >> 8), BYTE(length)});
    file.insert(file.end(), block.begin(), block.end());
    file.insert(file.end(), jpeg + 2, jpeg + jpegSize);
    FreeImage_CloseMemory(encoded);

    FIMEMORY* carrier = FreeImage_OpenMemory(file.data(), static_cast<DWORD>(file.size()));
    FIBITMAP* parsed = carrier ? FreeImage_LoadFromMemory(FIF_JPEG, carrier, FIF_LOAD_NOPIXELS) : nullptr;
    if (parsed) {
        FITAG* tag = nullptr;
        FIMETADATA* found = FreeImage_FindFirstMetadata(FIMD_IPTC, parsed, &tag);
        if (found) {
            do {
                FreeImage_SetMetadata(FIMD_IPTC, bitmap, FreeImage_GetTagKey(tag), tag);
            } while (FreeImage_FindNextMetadata(found, &tag));
            FreeImage_FindCloseMetadata(found);
        }
        FreeImage_Unload(parsed);
    }
    if (carrier)
        FreeImage_CloseMemory(carrier);
}

// The metadata FreeImage's decoder took from the first directory and its
// writers use again: the text tags, the XMP packet, the IPTC record and the
// resolution.
void readMetadata(TIFF* tif, FIBITMAP* bitmap)
{
    struct Text {
        uint16_t id;
        const char* key;
    };
    static constexpr Text kTexts[] = {
        {TIFFTAG_DOCUMENTNAME, "DocumentName"}, {TIFFTAG_IMAGEDESCRIPTION, "ImageDescription"},
        {TIFFTAG_MAKE, "Make"},                 {TIFFTAG_MODEL, "Model"},
        {TIFFTAG_PAGENAME, "PageName"},         {TIFFTAG_SOFTWARE, "Software"},
        {TIFFTAG_DATETIME, "DateTime"},         {TIFFTAG_ARTIST, "Artist"},
        {TIFFTAG_HOSTCOMPUTER, "HostComputer"}, {TIFFTAG_COPYRIGHT, "Copyright"},
    };
    for (const Text& text : kTexts) {
        const char* value = nullptr;
        if (TIFFGetField(tif, text.id, &value) && value)
            setTag(bitmap, FIMD_EXIF_MAIN, text.key, text.id, FIDT_ASCII, value,
                   static_cast<uint32_t>(std::strlen(value) + 1));
    }
    uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &count, &data) && data && count > 0)
        setTag(bitmap, FIMD_XMP, "XMLPacket", TIFFTAG_XMLPACKET, FIDT_ASCII, data, count);
    count = 0;
    data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_RICHTIFFIPTC, &count, &data) && data)
        readIptc(static_cast<const unsigned char*>(data), count, bitmap);

    float x = 0.0f;
    float y = 0.0f;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) && x > 0.0f &&
        y > 0.0f && x < 1e6f && y < 1e6f) {
        const double perMeter = unit == RESUNIT_CENTIMETER ? 100.0 : 1.0 / 0.0254;
        FreeImage_SetDotsPerMeterX(bitmap, static_cast<unsigned>(x * perMeter + 0.5));
        FreeImage_SetDotsPerMeterY(bitmap, static_cast<unsigned>(y * perMeter + 0.5));
    }
}

// The pages of a multi-page TIFF (a scan, a fax): every directory but the
// reduced-resolution copies and transparency masks that go with a page.
// Walks the directories from the first and leaves the last one current, so
// it is asked once the first page has been read.
unsigned pageCount(TIFF* tif)
{
    unsigned pages = 0;
    const tdir_t directories = TIFFNumberOfDirectories(tif);
    for (tdir_t d = 0; d < directories && TIFFSetDirectory(tif, d); ++d) {
        uint32_t kind = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &kind);
        if ((kind & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) == 0)
            ++pages;
    }
    return std::max(pages, 1u);
}

}  // namespace

std::vector<unsigned char> iptcRecordOf(FIBITMAP* bitmap)
{
    std::vector<unsigned char> record;
    if (!bitmap || FreeImage_GetMetadataCount(FIMD_IPTC, bitmap) == 0)
        return record;
    // FreeImage's JPEG writer builds the record from the tags, into a
    // Photoshop resource block: "Photoshop 3.0\0", then resources of "8BIM",
    // an id, a name (a length byte and the characters, padded to an even
    // count), the data's big-endian length and the data (padded likewise).
    BitmapOwner pixel{FreeImage_Allocate(1, 1, 24)};
    if (!pixel.bitmap)
        return record;
    FITAG* tag = nullptr;
    if (FIMETADATA* found = FreeImage_FindFirstMetadata(FIMD_IPTC, bitmap, &tag)) {
        do {
            FreeImage_SetMetadata(FIMD_IPTC, pixel.bitmap, FreeImage_GetTagKey(tag), tag);
        } while (FreeImage_FindNextMetadata(found, &tag));
        FreeImage_FindCloseMetadata(found);
    }
    FIMEMORY* memory = FreeImage_OpenMemory();
    BYTE* jpeg = nullptr;
    DWORD size = 0;
    if (memory && FreeImage_SaveToMemory(FIF_JPEG, pixel.bitmap, memory, 0) &&
        FreeImage_AcquireMemory(memory, &jpeg, &size)) {
        static const char kPhotoshop[] = "Photoshop 3.0";
        for (DWORD at = 2; at + 4 <= size && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA;) {
            const DWORD length = readBigEndian16(jpeg + at + 2);
            const DWORD end = std::min<DWORD>(size, at + 2 + length);
            if (jpeg[at + 1] == 0xED && at + 4 + sizeof kPhotoshop <= end &&
                std::memcmp(jpeg + at + 4, kPhotoshop, sizeof kPhotoshop) == 0) {
                for (DWORD r = at + 4 + sizeof kPhotoshop; r + 7 <= end && std::memcmp(jpeg + r, "8BIM", 4) == 0;) {
                    const uint16_t id = readBigEndian16(jpeg + r + 4);
                    const DWORD dataAt = r + 6 + ((jpeg[r + 6] + 2u) & ~1u) + 4;
                    if (dataAt > end)
                        break;
                    const DWORD dataSize = readBigEndian32(jpeg + dataAt - 4);
                    if (dataSize > end - dataAt)
                        break;
                    if (id == 0x0404) {
                        record.assign(jpeg + dataAt, jpeg + dataAt + dataSize);
                        break;
                    }
                    r = dataAt + dataSize + (dataSize & 1);
                }
            }
            at += 2 + length;
        }
    }
    if (memory)
        FreeImage_CloseMemory(memory);
    return record;
}

bool setTiffIptc(int fd, const std::vector<unsigned char>& record)
{
    // libtiff reads the header where the descriptor stands.
    const int own = dup(fd);
    TiffHandle tif(own >= 0 && lseek(own, 0, SEEK_SET) == 0 ? TIFFFdOpen(own, "result", "r+") : nullptr);
    if (!tif) {
        if (own >= 0)
            close(own);
        return false;
    }
    // libtiff before 4.5 counts the tag's values in 4-byte words.
    const TIFFField* field = TIFFFieldWithTag(tif.get(), TIFFTAG_RICHTIFFIPTC);
    std::vector<unsigned char> value = record;
    uint32_t count = static_cast<uint32_t>(value.size());
    if (field && TIFFFieldDataType(field) == TIFF_LONG) {
        value.resize((value.size() + 3) & ~size_t(3), 0);
        count = static_cast<uint32_t>(value.size() / 4);
    }
    return TIFFSetField(tif.get(), TIFFTAG_RICHTIFFIPTC, count, value.data()) && TIFFRewriteDirectory(tif.get());
}

FIBITMAP* readTiff(const std::string& filePath, TiffRead& read, const TiffSizeCheck& fits)
{
    read = {};
    TiffHandle tif(TIFFOpen(filePath.c_str(), "r"));
    if (!tif)
        return nullptr;
    Layout layout;
    if (!readLayout(tif.get(), layout)) {
        const std::string samples = unsupportedSamples(layout);
        if (!samples.empty())
            read.unsupported = "TIFF pictures with " + samples +
                               " samples are not supported (8- or 16-bit integer and 32-bit floating-point ones are)";
        return nullptr;
    }
    // On top of the bitmap: the RGBA reader's raster, or the rows as stored
    // (at most the whole picture, when it is one strip); and the tile a tiled
    // file is decoded through, which a small picture's file can declare far
    // larger than the picture, with many samples a pixel.
    const TargetBitmap target = bitmapFor(layout);
    const unsigned stored = layout.target == Target::ThroughRgba ? 32u : unsigned(layout.samples) * layout.bits;
    uint64_t tileBytes = 0;
    if (TIFFIsTiled(tif.get())) {
        uint32_t tileWidth = 0;
        uint32_t tileLength = 0;
        if (!tileSides(tif.get(), layout, tileWidth, tileLength))
            return nullptr;
        tileBytes = TIFFTileSize64(tif.get());
    }
    const bool cmyk = layout.target == Target::Cmyk8 || layout.target == Target::Cmyk16;
    const bool cmykAlpha = cmyk && layout.samples > 4;
    if (!fits(layout.width, layout.height, target.bits + stored + (cmykAlpha ? 16 : 0), tileBytes))
        return nullptr;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    read.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    uint32_t profileSize = 0;
    void* profile = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &profileSize, &profile) && profile && profileSize > 0)
        read.profile.assign(static_cast<const unsigned char*>(profile),
                            static_cast<const unsigned char*>(profile) + profileSize);

    BitmapOwner bitmap{FreeImage_AllocateT(target.type, static_cast<int>(layout.width),
                                           static_cast<int>(layout.height), static_cast<int>(target.bits))};
    if (!bitmap.bitmap) {
        read.outOfMemory = true;
        return nullptr;
    }
    bool decoded = false;
    try {
        switch (layout.target) {
        case Target::Grey8:
        case Target::Palette8:
            decoded = setPalette(tif.get(), layout, bitmap.bitmap) && readSamples<uint8_t>(tif.get(), layout, bitmap.bitmap);
            break;
        case Target::Rgb8:
        case Target::Rgba8:
            decoded = readSamples<uint8_t>(tif.get(), layout, bitmap.bitmap);
            break;
        case Target::Grey16:
        case Target::Rgb16:
        case Target::Rgba16:
            decoded = readSamples<uint16_t>(tif.get(), layout, bitmap.bitmap);
            break;
        case Target::Cmyk8:
        case Target::Cmyk16:
            if (cmykAlpha)
                read.cmykAlpha.resize(size_t(layout.width) * layout.height);
            decoded = layout.target == Target::Cmyk8
                          ? readSamples<uint8_t>(tif.get(), layout, bitmap.bitmap,
                                                 cmykAlpha ? read.cmykAlpha.data() : nullptr)
                          : readSamples<uint16_t>(tif.get(), layout, bitmap.bitmap,
                                                  cmykAlpha ? read.cmykAlpha.data() : nullptr);
            break;
        case Target::GreyFloat:
        case Target::RgbFloat:
        case Target::RgbaFloat:
            decoded = readSamples<float>(tif.get(), layout, bitmap.bitmap);
            break;
        case Target::ThroughRgba:
            decoded = readThroughRgba(tif.get(), layout, bitmap.bitmap);
            break;
        }
    } catch (const std::bad_alloc&) {
        read.outOfMemory = true;
        return nullptr;
    }
    if (!decoded)
        return nullptr;
    read.cmyk = cmyk;
    readMetadata(tif.get(), bitmap.bitmap);
    read.pages = pageCount(tif.get());
    return bitmap.release();
}

}  // namespace image_files
