// Image file input and save preparation, against the real FreeImage, Little
// CMS and libpng. Every fixture file is made here.
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/ImageHandler.h"
#include "engine/image_internal.h"
#include "platform/folders.h"
#include "platform/settings.h"
#include "tests/support/temp_home.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The profile's bytes; closes it.
Bytes savedAndClosed(cmsHPROFILE profile)
{
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

Bytes sRGBProfile() { return savedAndClosed(cmsCreate_sRGBProfile()); }

Bytes grayProfile()
{
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    Bytes bytes = savedAndClosed(cmsCreateGrayProfile(cmsD50_xyY(), gamma));
    cmsFreeToneCurve(gamma);
    return bytes;
}

// "Exif\0\0" + little-endian TIFF header + IFD0 holding only Orientation.
Bytes exifBlock(uint16_t orientation, bool bigEndian = false)
{
    Bytes b = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
               static_cast<unsigned char>(orientation), 0, 0, 0, 0, 0, 0, 0};
    if (bigEndian)
        b = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
             0, static_cast<unsigned char>(orientation), 0, 0, 0, 0, 0, 0};
    return b;
}

// exifBlock with a second directory whose thumbnail is the JPEG `thumbnail`.
Bytes exifBlockWithThumbnail(uint16_t orientation, const Bytes& thumbnail)
{
    Bytes b = exifBlock(orientation);
    b[6 + 22] = 26;  // IFD0's link: IFD1 follows it
    const uint32_t thumbnailAt = 26 + 2 + 3 * 12 + 4;
    const unsigned char second[] = {3, 0,
                                    0x03, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,  // compression: JPEG
                                    0x01, 0x02, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0,  // thumbnail offset
                                    0x02, 0x02, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0,  // thumbnail length
                                    0, 0, 0, 0};
    b.insert(b.end(), std::begin(second), std::end(second));
    for (int i = 0; i < 4; ++i) {
        b[6 + 26 + 2 + 12 + 8 + size_t(i)] = static_cast<unsigned char>(thumbnailAt >> (8 * i));
        b[6 + 26 + 2 + 24 + 8 + size_t(i)] = static_cast<unsigned char>(thumbnail.size() >> (8 * i));
    }
    b.insert(b.end(), thumbnail.begin(), thumbnail.end());
    return b;
}

// The bitmap as a JPEG file's bytes.
Bytes jpegBytes(FIBITMAP* bitmap)
{
    FIMEMORY* memory = FreeImage_OpenMemory();
    BYTE* data = nullptr;
    DWORD size = 0;
    Bytes bytes;
    if (FreeImage_SaveToMemory(FIF_JPEG, bitmap, memory, JPEG_QUALITYSUPERB) &&
        FreeImage_AcquireMemory(memory, &data, &size))
        bytes.assign(data, data + size);
    FreeImage_CloseMemory(memory);
    return bytes;
}

// 24-bit bitmap from a colour function of image coordinates (row 0 at the top).
using ColourAt = std::function<RGBQUAD(int x, int y)>;

FIBITMAP* makeBitmap(int width, int height, const ColourAt& colour)
{
    FIBITMAP* bitmap = FreeImage_Allocate(width, height, 24);
    for (int y = 0; y < height; ++y) {
        BYTE* row = FreeImage_GetScanLine(bitmap, height - 1 - y);
        for (int x = 0; x < width; ++x) {
            const RGBQUAD c = colour(x, y);
            row[x * 3 + FI_RGBA_RED] = c.rgbRed;
            row[x * 3 + FI_RGBA_GREEN] = c.rgbGreen;
            row[x * 3 + FI_RGBA_BLUE] = c.rgbBlue;
        }
    }
    return bitmap;
}

RGBQUAD rgb(BYTE r, BYTE g, BYTE b) { return RGBQUAD{b, g, r, 0}; }

void attachProfile(FIBITMAP* bitmap, Bytes profile)
{
    ASSERT_NE(FreeImage_CreateICCProfile(bitmap, profile.data(), static_cast<long>(profile.size())), nullptr);
}

void attachRawExif(FIBITMAP* bitmap, Bytes block)
{
    FITAG* tag = FreeImage_CreateTag();
    FreeImage_SetTagKey(tag, "ExifRaw");
    FreeImage_SetTagType(tag, FIDT_BYTE);
    FreeImage_SetTagCount(tag, static_cast<DWORD>(block.size()));
    FreeImage_SetTagLength(tag, static_cast<DWORD>(block.size()));
    FreeImage_SetTagValue(tag, block.data());
    FreeImage_SetMetadata(FIMD_EXIF_RAW, bitmap, "ExifRaw", tag);
    FreeImage_DeleteTag(tag);
}

void saveAndUnload(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const std::string& path, int flags = 0)
{
    ASSERT_TRUE(FreeImage_Save(format, bitmap, path.c_str(), flags)) << path;
    FreeImage_Unload(bitmap);
}

int orientationOf(FIBITMAP* bitmap)
{
    FITAG* tag = nullptr;
    if (!FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", &tag) || !tag)
        return -1;
    return *static_cast<const uint16_t*>(FreeImage_GetTagValue(tag));
}

// RGB of the handler's image at (x, y), 0..255.
std::array<int, 3> pixelAt(const image_template<float>& image, int x, int y)
{
    const float* p = image.data + (static_cast<size_t>(y) * image.width + x) * image.channels;
    return {int(p[0] * 255.0f + 0.5f), int(p[1] * 255.0f + 0.5f), int(p[2] * 255.0f + 0.5f)};
}

// RGBA output as the engine fills it, from the handler's RGB image.
void outputFromImage(ImageHandler& handler, float alpha = 1.0f)
{
    const image_template<float>& in = handler.image;
    ASSERT_TRUE(handler.output.allocate(in.width, in.height, 4));
    for (size_t i = 0; i < in.pixelCount(); ++i) {
        for (int c = 0; c < 3; ++c)
            handler.output.data[i * 4 + c] = in.data[i * in.channels + c];
        handler.output.data[i * 4 + 3] = alpha;
    }
}

// WriteImageFile as on a nearly full disk: files may not grow past 16 KB.
bool writeUnderSizeLimit(ImageHandler& handler, const std::string& path, std::string& error)
{
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 16384;
    setrlimit(RLIMIT_FSIZE, &small);
    const bool written = handler.WriteImageFile(path, error);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);
    return written;
}

bool saveAll(ImageHandler& handler, const std::string& path, bool withAlpha, std::string& error)
{
    return handler.PrepareDataForSaving(path, withAlpha, error) && handler.SaveImageICC(error) &&
           handler.WriteImageFile(path, error);
}

class ImageHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { folder = velk_test::makeTempDir("images"); }
    std::string file(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
    ImageHandler handler;
    bool errorFlag = false;
    std::string errorText;
};

// exifBlock with an EXIF directory giving the picture's sides as the camera
// wrote them: PixelXDimension a LONG, PixelYDimension a SHORT.
Bytes exifBlockWithSides(uint16_t orientation, uint32_t width, uint16_t height)
{
    const unsigned char o = static_cast<unsigned char>(orientation);
    const unsigned char w[4] = {BYTE(width), BYTE(width >> 8), BYTE(width >> 16), BYTE(width >> 24)};
    return {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
            2, 0,                                         // IFD0 at 8: two entries
            0x12, 0x01, 3, 0, 1, 0, 0, 0, o, 0, 0, 0,     // Orientation
            0x69, 0x87, 4, 0, 1, 0, 0, 0, 38, 0, 0, 0,    // the EXIF directory, at 38
            0, 0, 0, 0,
            2, 0,
            0x02, 0xA0, 4, 0, 1, 0, 0, 0, w[0], w[1], w[2], w[3],
            0x03, 0xA0, 3, 0, 1, 0, 0, 0, BYTE(height), BYTE(height >> 8), 0, 0,
            0, 0, 0, 0};
}

uint32_t exifSide(FIBITMAP* bitmap, const char* key)
{
    FITAG* tag = nullptr;
    if (!FreeImage_GetMetadata(FIMD_EXIF_EXIF, bitmap, key, &tag) || !tag)
        return 0;
    if (FreeImage_GetTagType(tag) == FIDT_SHORT)
        return *static_cast<const uint16_t*>(FreeImage_GetTagValue(tag));
    return *static_cast<const uint32_t*>(FreeImage_GetTagValue(tag));
}

// A JPEG result of a photo turned a quarter by its EXIF orientation gives
// the written picture's sides as its EXIF image width and height, where it
// kept the sensor's; a half turn leaves them.
TEST_F(ImageHandlerTest, ExifImageSidesFollowTheTurnedPixels)
{
    const std::pair<uint16_t, std::pair<uint32_t, uint32_t>> cases[] = {
        {6, {16, 32}}, {8, {16, 32}}, {5, {16, 32}}, {3, {32, 16}}};
    for (const auto& [orientation, sides] : cases) {
        SCOPED_TRACE(orientation);
        FIBITMAP* sensor = makeBitmap(32, 16, [](int x, int) { return rgb(BYTE(x * 8), 90, 40); });
        attachRawExif(sensor, exifBlockWithSides(orientation, 32, 16));
        saveAndUnload(sensor, FIF_JPEG, file("sensor.jpg"), JPEG_QUALITYSUPERB);
        ImageHandler h;
        ASSERT_TRUE(h.loadMainImage(file("sensor.jpg"), nullptr, errorFlag, errorText));
        outputFromImage(h);
        std::string error;
        ASSERT_TRUE(saveAll(h, file("upright.jpg"), false, error)) << error;
        FIBITMAP* back = FreeImage_Load(FIF_JPEG, file("upright.jpg").c_str(), 0);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(FreeImage_GetWidth(back), sides.first);
        EXPECT_EQ(orientationOf(back), 1);
        EXPECT_EQ(exifSide(back, "PixelXDimension"), sides.first);
        EXPECT_EQ(exifSide(back, "PixelYDimension"), sides.second);
        FreeImage_Unload(back);
    }
}

// Sensor picture 32 x 16 with a red top-left quadrant; EXIF orientation 6 means
// "turn 90 degrees clockwise to view", which puts the red block top right.
TEST_F(ImageHandlerTest, JpegWithOrientationSixIsUprightAndSavesUprightWithTagOne)
{
    const Bytes profile = sRGBProfile();
    FIBITMAP* sensor = makeBitmap(32, 16, [](int x, int y) { return x < 16 && y < 8 ? rgb(255, 0, 0) : rgb(0, 0, 0); });
    attachRawExif(sensor, exifBlock(6));
    attachProfile(sensor, profile);
    saveAndUnload(sensor, FIF_JPEG, file("portrait.jpg"), JPEG_QUALITYSUPERB);

    ASSERT_TRUE(handler.loadMainImage(file("portrait.jpg"), nullptr, errorFlag, errorText));
    ASSERT_EQ(handler.image.width, 16);
    ASSERT_EQ(handler.image.height, 32);
    EXPECT_GT(pixelAt(handler.image, 12, 4)[0], 200);   // top right: red
    EXPECT_LT(pixelAt(handler.image, 4, 4)[0], 50);     // top left: dark
    EXPECT_LT(pixelAt(handler.image, 12, 28)[0], 50);   // bottom right: dark
    // The decoder's turn does not cost the profile.
    ASSERT_EQ(handler.iccProfileSize, profile.size());
    EXPECT_EQ(0, std::memcmp(handler.iccProfileData, profile.data(), profile.size()));

    outputFromImage(handler);
    ASSERT_TRUE(saveAll(handler, file("saved.jpg"), false, errorText)) << errorText;

    // Read back without any turn: the pixels are stored upright and the tag says 1.
    FIBITMAP* raw = FreeImage_Load(FIF_JPEG, file("saved.jpg").c_str(), 0);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(FreeImage_GetWidth(raw), 16u);
    EXPECT_EQ(FreeImage_GetHeight(raw), 32u);
    EXPECT_EQ(orientationOf(raw), 1);
    EXPECT_EQ(FreeImage_GetICCProfile(raw)->size, static_cast<long>(profile.size()));
    FreeImage_Unload(raw);

    ImageHandler again;
    ASSERT_TRUE(again.loadMainImage(file("saved.jpg"), nullptr, errorFlag, errorText));
    ASSERT_EQ(again.image.width, 16);
    EXPECT_GT(pixelAt(again.image, 12, 4)[0], 200);
    EXPECT_LT(pixelAt(again.image, 4, 4)[0], 50);
    EXPECT_FALSE(errorFlag);
}

Bytes fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// EXIF orientation 6 whose directory announces 29,263 entries in a block of
// 20 bytes: FreeImage's decoders of both formats read past the block and
// crashed on it.
TEST_F(ImageHandlerTest, PhotoWithAnExifBlockThatCannotBeWalkedLoadsWithoutIt)
{
    struct Case {
        const char* name;
        FREE_IMAGE_FORMAT format;
        int flags;
        const char* container;  // four bytes that the stored block brings
    };
    const Case cases[] = {
        {"damaged.jpg", FIF_JPEG, JPEG_QUALITYSUPERB, "Exif"},
        {"damaged.webp", FIF_WEBP, WEBP_LOSSLESS, "EXIF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FIBITMAP* sensor =
            makeBitmap(32, 16, [](int x, int y) { return x < 16 && y < 8 ? rgb(255, 0, 0) : rgb(0, 0, 0); });
        Bytes block = exifBlock(6);
        block[14] = 0x4f;
        block[15] = 0x72;
        attachRawExif(sensor, block);
        saveAndUnload(sensor, c.format, file(c.name), c.flags);
        const Bytes saved = fileBytes(file(c.name));
        const Bytes marker(c.container, c.container + 4);
        ASSERT_NE(std::search(saved.begin(), saved.end(), marker.begin(), marker.end()), saved.end());

        ImageHandler main;
        ASSERT_TRUE(main.loadMainImage(file(c.name), nullptr, errorFlag, errorText)) << errorText;
        EXPECT_FALSE(errorFlag);
        // Without its block the picture is shown as stored, not turned.
        ASSERT_EQ(main.image.width, 32);
        ASSERT_EQ(main.image.height, 16);
        EXPECT_GT(pixelAt(main.image, 4, 4)[0], 200);
        EXPECT_LT(pixelAt(main.image, 28, 12)[0], 50);

        ImageHandler thumbnail;
        ASSERT_TRUE(thumbnail.loadBatchImage(file(c.name), 200.0f, nullptr, errorFlag, errorText)) << errorText;
        EXPECT_EQ(thumbnail.image.width, 32);
        EXPECT_EQ(thumbnail.image.height, 16);
    }
}

// A WebP's EXIF chunk in the container's own form, the TIFF structure alone
// (as libwebp, ImageMagick and exiftool write it), reaches the JPEG and WebP
// results, as one with the "Exif\0\0" signature FreeImage writes does: its
// decoder read only that one, and such a photo's EXIF was in no result.
TEST_F(ImageHandlerTest, WebpExifWithoutTheJpegSignatureReachesTheResults)
{
    FIBITMAP* picture = makeBitmap(32, 16, [](int x, int y) { return rgb(BYTE(x * 8), BYTE(y * 16), 90); });
    attachRawExif(picture, exifBlock(1));
    saveAndUnload(picture, FIF_WEBP, file("signed.webp"), WEBP_LOSSLESS);
    Bytes webp = fileBytes(file("signed.webp"));
    // The chunk without the six bytes of the signature, and the container's size less them.
    size_t at = 12;
    while (at + 8 <= webp.size() && std::memcmp(webp.data() + at, "EXIF", 4) != 0)
        at += 8 + ((image_files::readLittleEndian32(webp.data() + at + 4) + 1) & ~1u);
    ASSERT_LE(at + 14, webp.size());
    ASSERT_EQ(std::memcmp(webp.data() + at + 8, "Exif\0\0", 6), 0);
    webp.erase(webp.begin() + static_cast<std::ptrdiff_t>(at + 8), webp.begin() + static_cast<std::ptrdiff_t>(at + 14));
    image_files::putLittleEndian32(webp.data() + at + 4, image_files::readLittleEndian32(webp.data() + at + 4) - 6);
    image_files::putLittleEndian32(webp.data() + 4, static_cast<uint32_t>(webp.size() - 8));
    velk_test::writeFile(file("plain.webp"), std::string(webp.begin(), webp.end()));

    for (const char* name : {"signed.webp", "plain.webp"}) {
        SCOPED_TRACE(name);
        ImageHandler h;
        ASSERT_TRUE(h.loadMainImage(file(name), nullptr, errorFlag, errorText));
        EXPECT_EQ(pixelAt(h.image, 4, 2), (std::array<int, 3>{32, 32, 90}));
        for (const char* result : {"result.jpg", "result.webp"}) {
            SCOPED_TRACE(result);
            outputFromImage(h);
            ASSERT_TRUE(saveAll(h, file(result), false, errorText)) << errorText;
            FIBITMAP* back = FreeImage_Load(FreeImage_GetFIFFromFilename(result), file(result).c_str(),
                                            FIF_LOAD_NOPIXELS);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(orientationOf(back), 1);
            FreeImage_Unload(back);
        }
    }
    EXPECT_FALSE(errorFlag);
}

// A raw 8-bit RGB PSD, red in its top-left quarter, with one image resource.
void writePsd(const std::string& path, int width, int height, uint16_t resourceId, const Bytes& resource)
{
    Bytes b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    auto put16 = [&](unsigned v) {
        b.push_back(static_cast<unsigned char>(v >> 8));
        b.push_back(static_cast<unsigned char>(v));
    };
    auto put32 = [&](uint32_t v) {
        put16(v >> 16);
        put16(v & 0xFFFF);
    };
    put16(3);  // channels
    put32(uint32_t(height));
    put32(uint32_t(width));
    put16(8);  // bits
    put16(3);  // RGB
    put32(0);  // no colour mode data
    const uint32_t padded = uint32_t(resource.size() + (resource.size() & 1));
    put32(4 + 2 + 2 + 4 + padded);
    b.insert(b.end(), {'8', 'B', 'I', 'M'});
    put16(resourceId);
    put16(0);  // empty name, padded
    put32(uint32_t(resource.size()));
    b.insert(b.end(), resource.begin(), resource.end());
    b.resize(b.size() + (resource.size() & 1), 0);
    put32(0);  // no layers
    put16(0);  // raw planes
    for (int channel = 0; channel < 3; ++channel)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                b.push_back(channel == 0 && x < width / 2 && y < height / 2 ? 255 : 0);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// FreeImage's PSD decoder reads resource 1058 as an EXIF block (past its end
// when it is not sound) and stops the process at resource 1059.
TEST_F(ImageHandlerTest, PsdWithExifResourcesTheDecoderCannotReadLoadsWithoutThem)
{
    const Bytes block = exifBlock(6);
    const Bytes sound(block.begin() + 6, block.end());
    Bytes unsound = sound;
    unsound[8] = 0x4f;
    unsound[9] = 0x72;
    const std::tuple<const char*, uint16_t, Bytes> cases[] = {
        {"sound EXIF", 1058, sound},
        {"EXIF read past its end", 1058, unsound},
        {"second EXIF copy", 1059, sound},
    };
    for (const auto& [name, id, resource] : cases) {
        SCOPED_TRACE(name);
        writePsd(file("photo.psd"), 32, 16, id, resource);
        ImageHandler main;
        ASSERT_TRUE(main.loadMainImage(file("photo.psd"), nullptr, errorFlag, errorText)) << errorText;
        ASSERT_EQ(main.image.width, 32);
        ASSERT_EQ(main.image.height, 16);
        EXPECT_GT(pixelAt(main.image, 4, 4)[0], 200);
        EXPECT_LT(pixelAt(main.image, 28, 12)[0], 50);
        ImageHandler thumbnail;
        EXPECT_TRUE(thumbnail.loadBatchImage(file("photo.psd"), 200.0f, nullptr, errorFlag, errorText)) << errorText;
    }
}

// Sets the Orientation entry (274) of the first directory of a little-endian
// TIFF file as FreeImage writes it.
void setTiffOrientation(const std::string& path, uint16_t value)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char b[12];
    f.read(reinterpret_cast<char*>(b), 8);
    ASSERT_EQ(b[0], 'I');
    const uint32_t directory = b[4] | (b[5] << 8) | (b[6] << 16) | (uint32_t(b[7]) << 24);
    f.seekg(directory);
    f.read(reinterpret_cast<char*>(b), 2);
    const int entries = b[0] | (b[1] << 8);
    for (int i = 0; i < entries; ++i) {
        const std::streamoff at = directory + 2 + 12 * i;
        f.seekg(at);
        f.read(reinterpret_cast<char*>(b), 12);
        if ((b[0] | (b[1] << 8)) == 274) {
            const unsigned char bytes[2] = {static_cast<unsigned char>(value), 0};
            f.seekp(at + 8);
            f.write(reinterpret_cast<const char*>(bytes), 2);
            return;
        }
    }
    FAIL() << "no orientation entry in " << path;
}

// An uncompressed little-endian YCbCr TIFF (no subsampling) of `colour` with
// the given orientation tag: it is read through libtiff's RGBA reader.
void writeYCbCrTiff(const std::string& path, int width, int height, const ColourAt& colour, uint16_t orientation)
{
    Bytes b;
    auto put16 = [&](unsigned v) {
        b.push_back(static_cast<unsigned char>(v));
        b.push_back(static_cast<unsigned char>(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    constexpr unsigned kEntries = 12;
    const uint32_t bits = 8 + 2 + 12 * kEntries + 4, pixels = bits + 6;
    const uint32_t bytes = uint32_t(width) * uint32_t(height) * 3;
    b = {'I', 'I', 42, 0};
    put32(8);
    put16(kEntries);
    auto entry = [&](unsigned tag, unsigned type, uint32_t count, uint32_t value) {
        put16(tag);
        put16(type);
        put32(count);
        put32(value);
    };
    entry(256, 4, 1, uint32_t(width));
    entry(257, 4, 1, uint32_t(height));
    entry(258, 3, 3, bits);
    entry(259, 3, 1, 1);  // no compression
    entry(262, 3, 1, 6);  // YCbCr
    entry(273, 4, 1, pixels);
    entry(274, 3, 1, orientation);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, uint32_t(height));
    entry(279, 4, 1, bytes);
    entry(284, 3, 1, 1);
    entry(530, 3, 2, 1 | (1u << 16));  // subsampling 1, 1
    put32(0);
    put16(8);
    put16(8);
    put16(8);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const RGBQUAD c = colour(x, y);
            const float luma = 0.299f * c.rgbRed + 0.587f * c.rgbGreen + 0.114f * c.rgbBlue;
            for (const float v : {luma, 128.0f + (c.rgbBlue - luma) / 1.772f, 128.0f + (c.rgbRed - luma) / 1.402f})
                b.push_back(static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f)));
        }
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Every EXIF orientation, of a JPEG (turned by the decoder), of an RGB TIFF
// and of a YCbCr TIFF (read by libtiff's RGBA reader, which left to itself
// flips but never turns): the saved file holds the upright picture as plain
// pixels and says orientation 1, so any viewer shows what the editor showed;
// a JPEG's EXIF thumbnail, stored as the sensor saw it, is turned with it.
TEST_F(ImageHandlerTest, EveryOrientationSavesAsTheUprightPicture)
{
    constexpr int kBlock = 16, kColumns = 3, kRows = 2;
    const RGBQUAD colours[kColumns * kRows] = {rgb(255, 0, 0),   rgb(0, 255, 0),   rgb(0, 0, 255),
                                               rgb(255, 255, 0), rgb(0, 255, 255), rgb(255, 0, 255)};
    // Stored block shown at displayed block (x, y), by the EXIF definition.
    auto storedBlock = [&](int orientation, int x, int y) {
        const int w = kColumns - 1, h = kRows - 1;
        const int table[9][2] = {{0, 0},     {x, y},         {w - x, y}, {w - x, h - y}, {x, h - y},
                                 {y, x},     {y, h - x},     {w - y, h - x}, {w - y, x}};
        return table[orientation][1] * kColumns + table[orientation][0];
    };
    const ColourAt sensorColour = [&](int x, int y) { return colours[(y / kBlock) * kColumns + x / kBlock]; };
    for (const bool ycbcr : {false, true})
    for (const FREE_IMAGE_FORMAT format : {FIF_JPEG, FIF_TIFF})
    for (int orientation = 1; orientation <= 8; ++orientation) {
        if (ycbcr && format != FIF_TIFF)
            continue;
        SCOPED_TRACE(std::string(ycbcr ? "YCbCr " : "") + FreeImage_GetFormatFromFIF(format) + " " +
                     std::to_string(orientation));
        const std::string extension = format == FIF_JPEG ? ".jpg" : ".tif";
        if (ycbcr) {
            writeYCbCrTiff(file("sensor.tif"), kColumns * kBlock, kRows * kBlock, sensorColour,
                           static_cast<uint16_t>(orientation));
        } else if (format == FIF_JPEG) {
            FIBITMAP* sensor = makeBitmap(kColumns * kBlock, kRows * kBlock, sensorColour);
            attachRawExif(sensor, exifBlockWithThumbnail(static_cast<uint16_t>(orientation), jpegBytes(sensor)));
            saveAndUnload(sensor, FIF_JPEG, file("sensor.jpg"), JPEG_QUALITYSUPERB);
        } else {
            saveAndUnload(makeBitmap(kColumns * kBlock, kRows * kBlock, sensorColour), FIF_TIFF, file("sensor.tif"));
            setTiffOrientation(file("sensor.tif"), static_cast<uint16_t>(orientation));
        }

        ImageHandler h;
        ASSERT_TRUE(h.loadMainImage(file("sensor" + extension), nullptr, errorFlag, errorText));
        outputFromImage(h);
        ASSERT_TRUE(saveAll(h, file("upright" + extension), false, errorText)) << errorText;

        FIBITMAP* saved = FreeImage_Load(format, file("upright" + extension).c_str(), 0);  // no turn on reading
        ASSERT_NE(saved, nullptr);
        const bool turned = orientation >= 5;
        const int columns = turned ? kRows : kColumns, rows = turned ? kColumns : kRows;
        auto expectUpright = [&](FIBITMAP* picture) {
            ASSERT_EQ(FreeImage_GetWidth(picture), unsigned(columns * kBlock));
            ASSERT_EQ(FreeImage_GetHeight(picture), unsigned(rows * kBlock));
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < columns; ++x) {
                    RGBQUAD got{};
                    FreeImage_GetPixelColor(picture, x * kBlock + kBlock / 2, (rows - 1 - y) * kBlock + kBlock / 2,
                                            &got);
                    const RGBQUAD want = colours[storedBlock(orientation, x, y)];
                    EXPECT_NEAR(got.rgbRed, want.rgbRed, 40) << x << "," << y;
                    EXPECT_NEAR(got.rgbGreen, want.rgbGreen, 40) << x << "," << y;
                    EXPECT_NEAR(got.rgbBlue, want.rgbBlue, 40) << x << "," << y;
                }
            }
        };
        if (format == FIF_JPEG) {
            EXPECT_EQ(orientationOf(saved), 1);
            FIBITMAP* thumbnail = FreeImage_GetThumbnail(saved);  // FreeImage reads it from the EXIF block
            ASSERT_NE(thumbnail, nullptr);
            SCOPED_TRACE("thumbnail");
            expectUpright(thumbnail);
        } else {
            ASSERT_EQ(FreeImage_GetImageType(saved), FIT_RGB16);
            FIBITMAP* bytes = FreeImage_ConvertTo24Bits(saved);
            FreeImage_Unload(saved);
            saved = bytes;
        }
        expectUpright(saved);
        FreeImage_Unload(saved);
    }
}

void attachXmp(FIBITMAP* bitmap, const std::string& packet)
{
    FITAG* tag = FreeImage_CreateTag();
    FreeImage_SetTagKey(tag, "XMLPacket");
    FreeImage_SetTagType(tag, FIDT_ASCII);
    FreeImage_SetTagCount(tag, static_cast<DWORD>(packet.size() + 1));
    FreeImage_SetTagLength(tag, static_cast<DWORD>(packet.size() + 1));
    FreeImage_SetTagValue(tag, packet.c_str());
    FreeImage_SetMetadata(FIMD_XMP, bitmap, "XMLPacket", tag);
    FreeImage_DeleteTag(tag);
}

// A JPEG comment (COM segment) as FreeImage writes one from the bitmap.
void attachComment(FIBITMAP* bitmap, const char* text)
{
    const DWORD size = static_cast<DWORD>(std::strlen(text) + 1);
    FITAG* tag = FreeImage_CreateTag();
    FreeImage_SetTagKey(tag, "Comment");
    FreeImage_SetTagType(tag, FIDT_ASCII);
    FreeImage_SetTagCount(tag, size);
    FreeImage_SetTagLength(tag, size);
    FreeImage_SetTagValue(tag, text);
    FreeImage_SetMetadata(FIMD_COMMENTS, bitmap, "Comment", tag);
    FreeImage_DeleteTag(tag);
}

std::string xmpOf(FIBITMAP* bitmap)
{
    FITAG* tag = nullptr;
    if (!FreeImage_GetMetadata(FIMD_XMP, bitmap, "XMLPacket", &tag) || !tag)
        return "";
    return static_cast<const char*>(FreeImage_GetTagValue(tag));
}

// The XMP packet's copy of the orientation must agree with the saved pixels
// too: it says 1 once the decoder has turned them by the EXIF tag, and is left
// as it was when nothing was turned.
TEST_F(ImageHandlerTest, XmpOrientationFollowsTheSavedPixels)
{
    const std::string head = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                             "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                             "rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/'";
    const std::string tail = "</rdf:RDF></x:xmpmeta>";
    struct Case {
        const char* name;
        FREE_IMAGE_FORMAT format;
        int exifOrientation;  // 0: no EXIF block
        std::string xmp;
        std::string expected;
    };
    const Case cases[] = {
        {"attribute.jpg", FIF_JPEG, 6, head + " tiff:Orientation=\"6\"/>" + tail, "tiff:Orientation=\"1\""},
        {"element.jpg", FIF_JPEG, 8, head + "><tiff:Orientation> 8</tiff:Orientation></rdf:Description>" + tail,
         "<tiff:Orientation> 1</tiff:Orientation>"},
        {"unturned.png", FIF_PNG, 6, head + " tiff:Orientation='6'/>" + tail, "tiff:Orientation='6'"},
        {"xmp_only.jpg", FIF_JPEG, 0, head + " tiff:Orientation='6'/>" + tail, "tiff:Orientation='6'"},
        {"exif_one.jpg", FIF_JPEG, 1, head + " tiff:Orientation='6'/>" + tail, "tiff:Orientation='6'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FIBITMAP* sensor = makeBitmap(8, 4, [](int x, int) { return rgb(BYTE(x * 30), 0, 0); });
        if (c.exifOrientation > 0)
            attachRawExif(sensor, exifBlock(static_cast<uint16_t>(c.exifOrientation)));
        attachXmp(sensor, c.xmp);
        saveAndUnload(sensor, c.format, file(c.name), c.format == FIF_JPEG ? JPEG_QUALITYSUPERB : 0);

        ImageHandler h;
        ASSERT_TRUE(h.loadMainImage(file(c.name), nullptr, errorFlag, errorText));
        outputFromImage(h);
        const std::string saved = file(std::string("saved_") + c.name);
        ASSERT_TRUE(saveAll(h, saved, false, errorText)) << errorText;

        FIBITMAP* back = FreeImage_Load(c.format, saved.c_str(), 0);
        ASSERT_NE(back, nullptr);
        const std::string xmp = xmpOf(back);
        EXPECT_NE(xmp.find(c.expected), std::string::npos) << xmp;
        EXPECT_EQ(xmp.size(), c.xmp.size());
        FreeImage_Unload(back);
    }
}

TEST_F(ImageHandlerTest, KeptProfileFollowsTheFile)
{
    const Bytes good = sRGBProfile();
    const Bytes gray = grayProfile();
    Bytes wrongSizeField = good;
    wrongSizeField[3] ^= 0x01;
    Bytes garbage(good.size(), 0x5a);
    garbage[0] = static_cast<unsigned char>(good.size() >> 24);
    garbage[1] = static_cast<unsigned char>(good.size() >> 16);
    garbage[2] = static_cast<unsigned char>(good.size() >> 8);
    garbage[3] = static_cast<unsigned char>(good.size());

    struct Case {
        const char* name;
        FREE_IMAGE_FORMAT format;
        const Bytes* profile;
        bool kept;
    };
    const Case cases[] = {
        {"srgb.tif", FIF_TIFF, &good, true},
        {"srgb.png", FIF_PNG, &good, true},  // read through libpng
        {"wrong-size-field.tif", FIF_TIFF, &wrongSizeField, false},
        {"garbage.tif", FIF_TIFF, &garbage, false},
        {"gray-profile.tif", FIF_TIFF, &gray, false},  // the pixels become RGB
        {"none.png", FIF_PNG, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FIBITMAP* bitmap = makeBitmap(8, 4, [](int x, int y) { return rgb(BYTE(x * 30), BYTE(y * 60), 90); });
        if (c.profile)
            attachProfile(bitmap, *c.profile);
        saveAndUnload(bitmap, c.format, file(c.name));

        // A profile is kept from an earlier image and already applied.
        ImageHandler h;
        const Bytes earlier = sRGBProfile();
        h.LoadICCProfile(const_cast<unsigned char*>(earlier.data()), static_cast<unsigned>(earlier.size()), nullptr,
                         errorFlag, errorText);
        h.iccChanged = 0;

        ASSERT_TRUE(h.loadMainImage(file(c.name), nullptr, errorFlag, errorText));
        EXPECT_EQ(h.iccChanged, 1);
        if (c.kept) {
            ASSERT_EQ(h.iccProfileSize, good.size());
            EXPECT_EQ(0, std::memcmp(h.iccProfileData, good.data(), good.size()));
        } else {
            EXPECT_EQ(h.iccProfileData, nullptr);
            EXPECT_EQ(h.iccProfileSize, 0u);
        }
        EXPECT_EQ(pixelAt(h.image, 3, 2), (std::array<int, 3>{90, 120, 90}));
    }
    EXPECT_FALSE(errorFlag);
    EXPECT_EQ(errorText, "");
}

// What the test's printing profile shows for ink amounts (0 no ink, 1 full):
// sRGB (1-c, 1-m, 1-y) times (1 - k/2), lighter than the plain conversion's
// (1-c)(1-k), so that the two are told apart by 10 to 25 levels.
std::array<double, 3> printedColour(double c, double m, double y, double k)
{
    const double key = 1.0 - k / 2.0;
    return {(1.0 - c) * key, (1.0 - m) * key, (1.0 - y) * key};
}

int printedSample(const cmsUInt16Number in[], cmsUInt16Number out[], void* toLab)
{
    const std::array<double, 3> rgb = printedColour(in[0] / 65535.0, in[1] / 65535.0, in[2] / 65535.0, in[3] / 65535.0);
    cmsCIELab lab{};
    cmsDoTransform(static_cast<cmsHTRANSFORM>(toLab), rgb.data(), &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    return TRUE;
}

// A CMYK output profile whose table holds printedColour: six points an axis,
// so that 8-bit samples in steps of 51 fall on its nodes.
Bytes cmykProfile()
{
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsStage* table = cmsStageAllocCLut16bit(nullptr, 6, 4, 3, nullptr);
    cmsStageSampleCLut16bit(table, printedSample, toLab, 0);
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 4, 3);
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(pipeline, cmsAT_END, table);
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    Bytes bytes = savedAndClosed(profile);
    cmsPipelineFree(pipeline);
    cmsDeleteTransform(toLab);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return bytes;
}

using Ink = std::array<int, 4>;  // C, M, Y, K, 0 no ink to 255 full

// A CMYK JPEG of 16 x 16 blocks of `inks` side by side, written with libjpeg
// (FreeImage writes no CMYK). With the Adobe marker the samples are stored
// inverted, as Adobe's software writes them; without it, plain.
void writeCmykJpeg(const std::string& path, const std::vector<Ink>& inks, const Bytes* profile, bool adobeMarker,
                   uint16_t orientation = 0)
{
    constexpr int kBlock = 16;
    jpeg_compress_struct jpeg{};
    jpeg_error_mgr errors{};
    jpeg.err = jpeg_std_error(&errors);
    jpeg_create_compress(&jpeg);
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    jpeg_stdio_dest(&jpeg, out);
    jpeg.image_width = static_cast<JDIMENSION>(kBlock * inks.size());
    jpeg.image_height = kBlock;
    jpeg.input_components = 4;
    jpeg.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&jpeg);
    jpeg_set_quality(&jpeg, 100, TRUE);
    jpeg.write_Adobe_marker = adobeMarker;
    jpeg_start_compress(&jpeg, TRUE);
    if (orientation) {
        const Bytes exif = exifBlock(orientation);
        jpeg_write_marker(&jpeg, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    }
    if (profile)
        jpeg_write_icc_profile(&jpeg, profile->data(), static_cast<unsigned>(profile->size()));
    std::vector<JSAMPLE> row(jpeg.image_width * 4);
    for (size_t x = 0; x < jpeg.image_width; ++x)
        for (int c = 0; c < 4; ++c) {
            const int ink = inks[x / kBlock][c];
            row[x * 4 + c] = static_cast<JSAMPLE>(adobeMarker ? 255 - ink : ink);
        }
    while (jpeg.next_scanline < jpeg.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&jpeg, rows, 1);
    }
    jpeg_finish_compress(&jpeg);
    jpeg_destroy_compress(&jpeg);
    std::fclose(out);
}

// The alpha of block i of a CMYK TIFF with transparency.
int cmykBlockAlpha(size_t i) { return 51 * (int(i) + 1); }

// The CMYK TIFF of the same blocks, its samples the ink amounts, as print
// workflows write it, in 8 or 16 bits a sample; with `alpha` a fifth sample
// holds cmykBlockAlpha.
void writeCmykTiff(const std::string& path, const std::vector<Ink>& inks, const Bytes* profile,
                   uint16_t orientation = 0, int bits = 8, bool alpha = false)
{
    const int samples = alpha ? 5 : 4;
    constexpr int kBlock = 16;
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    const auto width = static_cast<uint32_t>(kBlock * inks.size());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kBlock);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
    if (alpha) {
        const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
    if (orientation)
        TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
    if (profile)
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile->size()), profile->data());
    std::vector<unsigned char> row(width * samples * (bits / 8));
    for (size_t x = 0; x < width; ++x)
        for (int c = 0; c < samples; ++c) {
            const int value = c < 4 ? inks[x / kBlock][c] : cmykBlockAlpha(x / kBlock);
            const size_t at = x * samples + c;
            if (bits == 16)
                reinterpret_cast<uint16_t*>(row.data())[at] = static_cast<uint16_t>(value * 257);
            else
                row[at] = static_cast<unsigned char>(value);
        }
    for (uint32_t y = 0; y < kBlock; ++y)
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    TIFFClose(tif);
}

std::string colourSpaceOf(const unsigned char* profile, size_t size)
{
    return size >= 20 ? std::string(reinterpret_cast<const char*>(profile) + 16, 4) : "";
}

// A CMYK JPEG or TIFF with its printing profile is shown through that
// profile, as a colour-managed viewer shows it, whether a JPEG's samples are
// stored inverted (Adobe's marker) or plain, a TIFF's in 8 or 16 bits; the
// result then carries an RGB profile that describes its pixels, never the
// CMYK one. Without a profile the plain conversion stays. A CMYK TIFF's alpha
// sample is its transparency, kept for the result and in the thumbnail.
TEST_F(ImageHandlerTest, CmykJpegIsConvertedThroughItsProfile)
{
    const Bytes printing = cmykProfile();
    const std::vector<Ink> inks = {{0, 51, 102, 51}, {102, 0, 204, 0}, {51, 153, 0, 102}, {204, 102, 51, 153}};
    auto throughProfile = [](const Ink& ink) {
        const std::array<double, 3> c = printedColour(ink[0] / 255.0, ink[1] / 255.0, ink[2] / 255.0, ink[3] / 255.0);
        return std::array<int, 3>{int(c[0] * 255 + 0.5), int(c[1] * 255 + 0.5), int(c[2] * 255 + 0.5)};
    };
    auto plain = [](const Ink& ink) {
        auto channel = [&](int c) { return (255 - ink[3]) * (255 - ink[c]) / 255; };
        return std::array<int, 3>{channel(0), channel(1), channel(2)};
    };
    struct Case {
        const char* name;
        bool profile;
        bool adobeMarker;
        uint16_t orientation;
        bool strayBytes = false;  // before the Adobe marker, which libjpeg passes over
        bool tiff = false;
        int bits = 8;
        bool alpha = false;
    };
    const Case cases[] = {
        {"inverted.jpg", true, true, 0},
        {"plain.jpg", true, false, 0},
        {"turned.jpg", true, true, 6},  // the decoder turns it and drops the profile's CMYK mark
        {"no-profile.jpg", false, true, 0},
        {"stray-bytes.jpg", true, true, 0, true},
        {"profile.tif", true, false, 0, false, true},
        {"turned.tif", true, false, 6, false, true},
        {"no-profile.tif", false, false, 0, false, true},
        {"profile16.tif", true, false, 0, false, true, 16},
        {"turned16.tif", true, false, 6, false, true, 16},
        {"no-profile16.tif", false, false, 0, false, true, 16},
        {"alpha.tif", true, false, 0, false, true, 8, true},
        {"turned-alpha.tif", true, false, 6, false, true, 8, true},
        {"no-profile-alpha.tif", false, false, 0, false, true, 8, true},
        {"alpha16.tif", true, false, 0, false, true, 16, true},
        {"no-profile-alpha16.tif", false, false, 0, false, true, 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tiff)
            writeCmykTiff(file(c.name), inks, c.profile ? &printing : nullptr, c.orientation, c.bits, c.alpha);
        else
            writeCmykJpeg(file(c.name), inks, c.profile ? &printing : nullptr, c.adobeMarker, c.orientation);
        if (c.strayBytes) {
            const std::string written = velk_test::readFile(file(c.name));
            ASSERT_EQ(written.substr(2, 2), "\xFF\xEE");
            velk_test::writeFile(file(c.name), written.substr(0, 2) + std::string(3, '\0') + written.substr(2));
        }
        auto blockCentre = [&](size_t i) {
            return c.orientation == 6 ? std::pair<int, int>{8, int(16 * i + 8)} : std::pair<int, int>{int(16 * i + 8), 8};
        };
        auto expectBlocks = [&](const image_template<float>& image) {
            for (size_t i = 0; i < inks.size(); ++i) {
                const auto [x, y] = blockCentre(i);
                const std::array<int, 3> want = c.profile ? throughProfile(inks[i]) : plain(inks[i]);
                const std::array<int, 3> got = pixelAt(image, x, y);
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(got[k], want[k], 3) << "block " << i << " channel " << k;
            }
        };

        ImageHandler h;
        ASSERT_TRUE(h.loadMainImage(file(c.name), nullptr, errorFlag, errorText));
        ASSERT_EQ(h.image.width, c.orientation == 6 ? 16 : 64);
        expectBlocks(h.image);
        ImageHandler thumbnail;
        ASSERT_TRUE(thumbnail.loadBatchImage(file(c.name), 200.0f, nullptr, errorFlag, errorText));
        expectBlocks(thumbnail.image);
        ASSERT_EQ(h.sourceAlpha.size(), c.alpha ? size_t(64) * 16 : 0u);
        for (size_t i = 0; i < inks.size(); ++i) {
            const auto [x, y] = blockCentre(i);
            const int want = c.alpha ? cmykBlockAlpha(i) : 255;
            const float thumbnailAlpha = thumbnail.image.data[(size_t(y) * thumbnail.image.width + x) * 4 + 3];
            EXPECT_NEAR(thumbnailAlpha * 255.0f, want, 0.5) << "block " << i;
            if (c.alpha) {
                EXPECT_NEAR(h.sourceAlpha[size_t(y) * h.image.width + x] / 257.0, want, 0.5) << "block " << i;
            }
        }
        if (!c.profile) {
            EXPECT_EQ(h.iccProfileData, nullptr);
            continue;
        }
        ASSERT_NE(h.iccProfileData, nullptr);
        EXPECT_EQ(colourSpaceOf(h.iccProfileData, h.iccProfileSize), "RGB ");
        EXPECT_EQ(colourSpaceOf(thumbnail.iccProfileData, thumbnail.iccProfileSize), "RGB ");

        outputFromImage(h);
        const std::string saved = file(std::string("saved-") + c.name);
        ASSERT_TRUE(saveAll(h, saved, false, errorText)) << errorText;
        FIBITMAP* back = FreeImage_Load(FreeImage_GetFIFFromFilename(saved.c_str()), saved.c_str(), FIF_LOAD_NOPIXELS);
        ASSERT_NE(back, nullptr);
        // A TIFF result keeps the photo's transparency.
        if (c.tiff) {
            EXPECT_EQ(FreeImage_GetImageType(back), c.alpha ? FIT_RGBA16 : FIT_RGB16);
        }
        const FIICCPROFILE* written = FreeImage_GetICCProfile(back);
        ASSERT_GT(written->size, 0);
        const auto* bytes = static_cast<const unsigned char*>(written->data);
        EXPECT_EQ(colourSpaceOf(bytes, size_t(written->size)), "RGB ");
        // The written profile is the sRGB the pixels are in: it maps colours onto themselves.
        cmsHPROFILE profile = cmsOpenProfileFromMem(bytes, cmsUInt32Number(written->size));
        ASSERT_NE(profile, nullptr);
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsHTRANSFORM toSrgb = cmsCreateTransform(profile, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
        ASSERT_NE(toSrgb, nullptr);
        for (const std::array<BYTE, 3> colour : {std::array<BYTE, 3>{229, 204, 179}, {40, 120, 200}}) {
            std::array<BYTE, 3> mapped{};
            cmsDoTransform(toSrgb, colour.data(), mapped.data(), 1);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(mapped[k], colour[k], 1);
        }
        cmsDeleteTransform(toSrgb);
        cmsCloseProfile(srgb);
        cmsCloseProfile(profile);
        FreeImage_Unload(back);
    }
    EXPECT_FALSE(errorFlag);
}

TEST_F(ImageHandlerTest, FilesAreReadBySignatureAndJunkFailsQuietly)
{
    FIBITMAP* bitmap = makeBitmap(5, 3, [](int x, int y) { return rgb(BYTE(x * 50), 0, BYTE(y * 100)); });
    saveAndUnload(bitmap, FIF_PNG, file("real.png"));
    const std::string png = velk_test::readFile(file("real.png"));
    velk_test::writeFile(file("named.jpg"), png);
    velk_test::writeFile(file("no_extension"), png);
    velk_test::writeFile(file("junk.png"), std::string(300, 'x'));
    velk_test::writeFile(file("truncated.png"), png.substr(0, png.size() / 2));
    velk_test::writeFile(file("empty.tif"), "");

    for (const char* name : {"named.jpg", "no_extension"}) {
        SCOPED_TRACE(name);
        ImageHandler h;
        ASSERT_TRUE(h.loadMainImage(file(name), nullptr, errorFlag, errorText));
        EXPECT_EQ(h.image.width, 5);
        EXPECT_EQ(h.image.height, 3);
        EXPECT_EQ(h.image.channels, 3);
        EXPECT_EQ(pixelAt(h.image, 4, 2), (std::array<int, 3>{200, 0, 200}));
        EXPECT_EQ(h.path, file(name));
    }
    for (const char* name : {"junk.png", "truncated.png", "empty.tif", "missing.png", "unknown.xyz"}) {
        SCOPED_TRACE(name);
        ImageHandler h;
        EXPECT_FALSE(h.loadMainImage(file(name), nullptr, errorFlag, errorText));
        EXPECT_FALSE(h.loadBatchImage(file(name), 200.0f, nullptr, errorFlag, errorText));
        EXPECT_EQ(h.image.data, nullptr);
        EXPECT_EQ(h.source, nullptr);
    }
    EXPECT_FALSE(errorFlag);
    EXPECT_EQ(errorText, "");
}

// The main image is the decoded file as FreeImage's own float conversion
// gives it, whatever the pixel type: 8-bit colour is converted by the loader
// on all cores (large enough to be split), the rest through FreeImage.

// The main image's pixels that differ from a float RGB bitmap of its size.
size_t pixelsDiffering(const image_template<float>& image, FIBITMAP* expected)
{
    const int width = image.width, height = image.height;
    size_t differing = 0;
    for (int y = 0; y < height; ++y) {
        const auto* want = reinterpret_cast<const FIRGBF*>(FreeImage_GetScanLine(expected, height - 1 - y));
        const float* got = image.data + static_cast<size_t>(y) * width * 3;
        for (int x = 0; x < width; ++x)
            differing += got[x * 3] != want[x].red || got[x * 3 + 1] != want[x].green || got[x * 3 + 2] != want[x].blue;
    }
    return differing;
}

TEST_F(ImageHandlerTest, MainImageEqualsFreeImagesFloatConversionForEveryPixelType)
{
    const int width = 301;
    const int height = 700;
    std::mt19937 random(7);
    FIBITMAP* colour = FreeImage_Allocate(width, height, 32);
    for (int y = 0; y < height; ++y) {
        BYTE* row = FreeImage_GetScanLine(colour, y);
        for (int x = 0; x < width * 4; ++x)
            row[x] = static_cast<BYTE>(random());
    }
    struct Case {
        const char* name;
        FIBITMAP* bitmap;
    };
    const Case cases[] = {
        {"rgba.png", FreeImage_Clone(colour)},
        {"rgb.png", FreeImage_ConvertTo24Bits(colour)},
        {"grey.png", FreeImage_ConvertToGreyscale(colour)},
        {"rgb16.tif", FreeImage_ConvertToRGB16(colour)},
    };
    FreeImage_Unload(colour);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.bitmap, nullptr);
        FIBITMAP* expected = FreeImage_ConvertToRGBF(c.bitmap);
        saveAndUnload(c.bitmap, FreeImage_GetFIFFromFilename(c.name), file(c.name));
        ASSERT_NE(expected, nullptr);

        ImageHandler h;
        ASSERT_TRUE(h.loadMainImage(file(c.name), nullptr, errorFlag, errorText)) << errorText;
        ASSERT_EQ(h.image.width, width);
        ASSERT_EQ(h.image.height, height);
        ASSERT_EQ(h.image.channels, 3);
        ASSERT_NE(h.source, nullptr);
        EXPECT_EQ(pixelsDiffering(h.image, expected), 0u);
        FreeImage_Unload(expected);
    }
}

// A JPEG written by libjpeg in the given colour space ("RGB" JPEGs carry an
// Adobe marker saying so) from 8-bit RGB rows.
void writeJpeg(const std::string& path, int width, int height, J_COLOR_SPACE space,
               const std::function<void(int y, JSAMPLE* row)>& fill)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    jpeg_compress_struct jpeg{};
    jpeg_error_mgr errors{};
    jpeg.err = jpeg_std_error(&errors);
    jpeg_create_compress(&jpeg);
    jpeg_stdio_dest(&jpeg, out);
    jpeg.image_width = static_cast<JDIMENSION>(width);
    jpeg.image_height = static_cast<JDIMENSION>(height);
    jpeg.input_components = 3;
    jpeg.in_color_space = JCS_RGB;
    jpeg_set_defaults(&jpeg);
    jpeg_set_colorspace(&jpeg, space);
    jpeg_set_quality(&jpeg, 90, TRUE);
    jpeg_start_compress(&jpeg, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        fill(y, row.data());
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&jpeg, rows, 1);
    }
    jpeg_finish_compress(&jpeg);
    jpeg_destroy_compress(&jpeg);
    std::fclose(out);
}

// The loader's own decoding of colour JPEGs gives FreeImage's pixels bit for
// bit and keeps the file's metadata, whatever the subsampling, the coding
// and the colour space, also for a file cut short (its missing part decodes
// grey, and it is noticed); JPEGs it leaves to FreeImage load as before.
TEST_F(ImageHandlerTest, ColourJpegsDecodeAsFreeImageDecodesThem)
{
    const int width = 301;  // rows of 903 bytes: padded
    const int height = 203;
    std::mt19937 random(11);
    FIBITMAP* colour = FreeImage_Allocate(width, height, 24);
    for (int y = 0; y < height; ++y) {
        BYTE* row = FreeImage_GetScanLine(colour, y);
        for (int x = 0; x < width * 3; ++x)
            row[x] = static_cast<BYTE>((x * 3 + y * 5) % 256 / 2 + random() % 128);
    }
    const char text[] = "kept comment";
    attachComment(colour, text);
    struct Case {
        const char* name;
        int flags;
    };
    for (const Case& c : {Case{"subsampled.jpg", JPEG_QUALITYGOOD}, Case{"full.jpg", JPEG_SUBSAMPLING_444},
                          Case{"progressive.jpg", JPEG_PROGRESSIVE | JPEG_QUALITYSUPERB}}) {
        FIBITMAP* copy = FreeImage_Clone(colour);
        saveAndUnload(copy, FIF_JPEG, file(c.name), c.flags);
    }
    FIBITMAP* grey = FreeImage_ConvertToGreyscale(colour);
    saveAndUnload(grey, FIF_JPEG, file("grey.jpg"));
    FreeImage_Unload(colour);
    auto pattern = [width](int y, JSAMPLE* row) {
        for (int x = 0; x < width * 3; ++x)
            row[x] = static_cast<JSAMPLE>((x * 7 + y * 3) % 256);
    };
    writeJpeg(file("rgb.jpg"), width, height, JCS_RGB, pattern);
    {
        const std::string bytes = velk_test::readFile(file("subsampled.jpg"));
        velk_test::writeFile(file("cut.jpg"), bytes.substr(0, bytes.size() / 2));
    }

    for (const char* name : {"subsampled.jpg", "full.jpg", "progressive.jpg", "rgb.jpg", "grey.jpg", "cut.jpg"}) {
        SCOPED_TRACE(name);
        const std::string path = file(name);
        FIBITMAP* decoded = FreeImage_Load(FIF_JPEG, path.c_str(), JPEG_ACCURATE | JPEG_EXIFROTATE);
        ASSERT_NE(decoded, nullptr);
        FIBITMAP* expected = FreeImage_ConvertToRGBF(decoded);
        FreeImage_Unload(decoded);
        ASSERT_NE(expected, nullptr);

        ImageHandler h;
        ASSERT_TRUE(h.loadMainImage(path, nullptr, errorFlag, errorText)) << errorText;
        ASSERT_EQ(h.image.width, width);
        ASSERT_EQ(h.image.height, height);
        EXPECT_EQ(pixelsDiffering(h.image, expected), 0u);
        FreeImage_Unload(expected);
        EXPECT_EQ(h.cutShort, std::string(name) == "cut.jpg");
        EXPECT_TRUE(h.sourceTurnedUpright);
        FITAG* kept = nullptr;
        const bool commented = std::string(name) != "rgb.jpg";
        EXPECT_EQ(FreeImage_GetMetadata(FIMD_COMMENTS, h.source, "Comment", &kept) == TRUE, commented);
        if (commented && kept) {
            EXPECT_STREQ(static_cast<const char*>(FreeImage_GetTagValue(kept)), text);
        }
    }
    EXPECT_FALSE(errorFlag);
}

// What FreeImage's header-only reading gives of a JPEG: size, pixel layout,
// resolution, profile, thumbnail and every metadata tag with its value.
std::string headerOf(FIBITMAP* header)
{
    std::string text = std::to_string(FreeImage_GetWidth(header)) + " x " +
                       std::to_string(FreeImage_GetHeight(header)) + ", " + std::to_string(FreeImage_GetBPP(header)) +
                       " bits, colour " + std::to_string(FreeImage_GetColorType(header)) + ", " +
                       std::to_string(FreeImage_GetDotsPerMeterX(header)) + " x " +
                       std::to_string(FreeImage_GetDotsPerMeterY(header)) + " per metre, thumbnail " +
                       std::to_string(FreeImage_GetThumbnail(header) != nullptr);
    const FIICCPROFILE* profile = FreeImage_GetICCProfile(header);
    text += ", profile " + std::to_string(profile->flags) + " ";
    if (profile->data)
        text.append(static_cast<const char*>(profile->data), static_cast<size_t>(profile->size));
    for (int model = FIMD_COMMENTS; model <= FIMD_EXIF_RAW; ++model) {
        FITAG* tag = nullptr;
        FIMETADATA* found = FreeImage_FindFirstMetadata(static_cast<FREE_IMAGE_MDMODEL>(model), header, &tag);
        for (bool more = found != nullptr; more; more = FreeImage_FindNextMetadata(found, &tag)) {
            text += "\n" + std::to_string(model) + " " + FreeImage_GetTagKey(tag) + " " +
                    std::to_string(FreeImage_GetTagType(tag)) + " " + std::to_string(FreeImage_GetTagCount(tag)) + " ";
            text.append(static_cast<const char*>(FreeImage_GetTagValue(tag)), FreeImage_GetTagLength(tag));
        }
        FreeImage_FindCloseMetadata(found);
    }
    return text;
}

// `bytes` with `segment` put in before the scan header after the first.
Bytes withSegmentBeforeTheSecondScan(Bytes bytes, const Bytes& segment)
{
    const unsigned char scan[] = {0xFF, 0xDA};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(scan), std::end(scan));
    at = std::search(at + 2, bytes.end(), std::begin(scan), std::end(scan));
    bytes.insert(at, segment.begin(), segment.end());
    return bytes;
}

// A progressive JPEG's header is read from its segments before the first
// scan, without decoding its scans, and gives what FreeImage's header-only
// reading of the file gives, tag for tag. A file with an application or
// comment segment after its first scan, which libjpeg also reads while it
// takes in the scans, is left to that reading, and keeps what it says.
TEST_F(ImageHandlerTest, ProgressiveJpegHeaderIsTheFilesOwnWithoutItsScans)
{
    const Bytes profile = sRGBProfile();
    FIBITMAP* colour = makeBitmap(40, 24, [](int x, int y) { return rgb(BYTE(x * 6), BYTE(y * 10), 90); });
    attachProfile(colour, profile);
    attachRawExif(colour, exifBlock(6));
    attachXmp(colour, "<x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>");
    FreeImage_SetDotsPerMeterX(colour, 11811);
    FreeImage_SetDotsPerMeterY(colour, 5906);
    const char text[] = "first comment";
    attachComment(colour, text);
    FIBITMAP* grey = FreeImage_ConvertToGreyscale(colour);
    saveAndUnload(FreeImage_Clone(colour), FIF_JPEG, file("colour.jpg"), JPEG_PROGRESSIVE);
    saveAndUnload(FreeImage_Clone(colour), FIF_JPEG, file("full.jpg"), JPEG_PROGRESSIVE | JPEG_SUBSAMPLING_444);
    saveAndUnload(grey, FIF_JPEG, file("grey.jpg"), JPEG_PROGRESSIVE);
    saveAndUnload(FreeImage_Clone(colour), FIF_JPEG, file("baseline.jpg"));
    FreeImage_Unload(colour);
    const Bytes progressive = fileBytes(file("colour.jpg"));
    const Bytes lateComment = {0xFF, 0xFE, 0, 2 + 12, 'l', 'a', 't', 'e', ' ', 'c', 'o', 'm', 'm', 'e', 'n', 't'};
    const Bytes late = withSegmentBeforeTheSecondScan(progressive, lateComment);
    velk_test::writeFile(file("late-comment.jpg"), std::string(late.begin(), late.end()));

    struct Case {
        const char* name;
        bool inOneScan;
    };
    for (const Case& c : {Case{"colour.jpg", true}, Case{"full.jpg", true}, Case{"grey.jpg", true},
                          Case{"baseline.jpg", false}, Case{"late-comment.jpg", false}}) {
        SCOPED_TRACE(c.name);
        image_files::HeaderReader in(file(c.name));
        Bytes stream;
        ASSERT_EQ(image_files::jpegHeaderInOneScan(in, stream), c.inOneScan);
        FIBITMAP* own = FreeImage_Load(FIF_JPEG, file(c.name).c_str(), FIF_LOAD_NOPIXELS);
        ASSERT_NE(own, nullptr);
        if (c.inOneScan) {
            FIMEMORY* memory = FreeImage_OpenMemory(stream.data(), static_cast<DWORD>(stream.size()));
            FIBITMAP* read = FreeImage_LoadFromMemory(FIF_JPEG, memory, FIF_LOAD_NOPIXELS);
            FreeImage_CloseMemory(memory);
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(headerOf(read), headerOf(own));
            FreeImage_Unload(read);
        } else {
            EXPECT_TRUE(stream.empty());
        }
        FreeImage_Unload(own);

        // Read whole, the photo is turned by its EXIF orientation and keeps
        // its profile and its last comment.
        ImageHandler h;
        ASSERT_TRUE(h.loadMainImage(file(c.name), nullptr, errorFlag, errorText)) << errorText;
        EXPECT_EQ(h.image.width, 24);
        EXPECT_EQ(h.image.height, 40);
        if (std::string(c.name) != "grey.jpg") {
            ASSERT_EQ(h.iccProfileSize, profile.size());
            EXPECT_EQ(0, std::memcmp(h.iccProfileData, profile.data(), profile.size()));
        }
        FITAG* kept = nullptr;
        ASSERT_TRUE(FreeImage_GetMetadata(FIMD_COMMENTS, h.source, "Comment", &kept) && kept);
        EXPECT_STREQ(static_cast<const char*>(FreeImage_GetTagValue(kept)),
                     std::string(c.name) == "late-comment.jpg" ? "late comment" : text);
    }
    EXPECT_FALSE(errorFlag);
}

// The refusal of a picture beyond the engine's pixel limit, which names its
// size and the limit, not the memory (none freed would let it in).
std::string beyondTheLimit(const std::string& name, unsigned width, unsigned height)
{
    return name + " is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels, more than the 268435456 pixels (16384 x 16384) a photo can have";
}

TEST_F(ImageHandlerTest, HugeImageIsRefusedBeforeItIsDecoded)
{
    // 20000 x 20000 one-bit pixels: a 50 MB bitmap and a tiny file, but far
    // more float pixels than the engine can hold.
    FIBITMAP* bitmap = FreeImage_Allocate(20000, 20000, 1);
    ASSERT_NE(bitmap, nullptr);
    saveAndUnload(bitmap, FIF_PNG, file("huge.png"));

    EXPECT_FALSE(handler.loadMainImage(file("huge.png"), nullptr, errorFlag, errorText));
    EXPECT_TRUE(errorFlag);
    EXPECT_EQ(errorText, beyondTheLimit("huge.png", 20000, 20000));
    EXPECT_EQ(handler.source, nullptr);
    EXPECT_EQ(handler.image.data, nullptr);
}

// Headers of formats FreeImage cannot read header-only, declaring far more
// pixels than the engine takes, with almost no data behind them.
struct DeclaredHeader {
    const char* name;
    Bytes bytes;
    unsigned side;  // of the square picture it declares
};

std::vector<DeclaredHeader> hugeHeaders()
{
    auto be16 = [](unsigned v) { return Bytes{BYTE(v >> 8), BYTE(v)}; };
    auto le16 = [](unsigned v) { return Bytes{BYTE(v), BYTE(v >> 8)}; };
    auto le32 = [](unsigned v) { return Bytes{BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // GIF: a two-colour table and a comment before the 65535 x 65535 frame.
    const Bytes gif = join({{'G', 'I', 'F', '8', '9', 'a'}, le16(65535), le16(65535), {0x80, 0, 0},
                            {0, 0, 0, 255, 255, 255}, {0x21, 0xFE, 3, 'a', 'b', 'c', 0}, {0x2C}, le16(0),
                            le16(0), le16(65535), le16(65535), {0, 2, 2, 0x4C, 0x01, 0, 0x3B}});
    const Bytes sgi = join({be16(474), {0, 1}, be16(3), be16(40000), be16(40000), be16(3), Bytes(500, 0)});
    const Bytes dds = join({{'D', 'D', 'S', ' '}, le32(124), le32(0x100F), le32(40000), le32(40000),
                            le32(120000), le32(0), le32(0), Bytes(44, 0), le32(32), le32(0x40), le32(0),
                            le32(24), le32(0xFF0000), le32(0xFF00), le32(0xFF), le32(0), Bytes(120, 0)});
    const Bytes bmhd = join({be16(40000), be16(40000), Bytes(4, 0), {24, 0, 0, 0}, be16(0), {1, 1},
                             be16(40000), be16(40000)});
    const Bytes ilbm = join({{'I', 'L', 'B', 'M', 'B', 'M', 'H', 'D'}, {0, 0, 0, BYTE(bmhd.size())}, bmhd,
                             {'B', 'O', 'D', 'Y', 0, 0, 0, 16}, Bytes(16, 0)});
    const Bytes iff = join({{'F', 'O', 'R', 'M', 0, 0, 0, BYTE(ilbm.size())}, ilbm});
    return {{"huge.gif", gif, 65535}, {"huge.sgi", sgi, 40000}, {"huge.dds", dds, 40000}, {"huge.iff", iff, 40000}};
}

// The address space the process uses now, plus `extra` bytes.
rlim_t addressSpacePlus(rlim_t extra)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024 + extra;
    return RLIM_INFINITY;
}

// Caps the process's address space at what it uses now plus `extra` bytes.
void capAddressSpace(rlim_t extra)
{
    rlimit cap{};
    getrlimit(RLIMIT_AS, &cap);
    cap.rlim_cur = addressSpacePlus(extra);
    setrlimit(RLIMIT_AS, &cap);
}

// Their decoders would allocate the whole bitmap before reading a pixel; with
// the address space capped to what a small photo needs, the file must still be
// refused as too large rather than fail inside the decoder.
TEST_F(ImageHandlerTest, HugeHeaderOfAFormatWithoutHeaderOnlyLoadingIsRefusedBeforeDecoding)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const DeclaredHeader& header : hugeHeaders()) {
        SCOPED_TRACE(header.name);
        const std::string path = file(header.name);
        velk_test::writeFile(path, std::string(header.bytes.begin(), header.bytes.end()));
        EXPECT_EXIT(
            {
                capAddressSpace(rlim_t(512) << 20);
                bool mainFlag = false;
                bool batchFlag = false;
                std::string mainText;
                std::string batchText;
                ImageHandler main;
                ImageHandler batch;
                const bool loaded = main.loadMainImage(path, nullptr, mainFlag, mainText) ||
                                    batch.loadBatchImage(path, 200.0f, nullptr, batchFlag, batchText);
                const bool refused = !loaded && mainFlag && batchFlag &&
                                     mainText == beyondTheLimit(header.name, header.side, header.side) &&
                                     batchText == mainText;
                std::fprintf(stderr, "loaded %d, texts '%s' '%s'\n", loaded, mainText.c_str(), batchText.c_str());
                std::_Exit(refused ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

uint32_t crc32Of(const unsigned char* data, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Tiny files whose headers declare 16384 x 16384 pixels: within the engine's
// pixel limit, but far beyond the memory there is (here the address space
// left under a cap of 512 MB). The main loader refuses each with the
// out-of-memory text before decoding, and a small photo still loads. A
// progressive JPEG is among them, whose reading header-only would take in
// its scans into a buffer of the whole picture's coefficients. Files
// declaring more than the engine's limit are refused naming their size.
TEST_F(ImageHandlerTest, DeclaredSizeBeyondTheMemoryThereIsIsRefusedBeforeDecoding)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto be = [](Bytes& b, size_t at, unsigned v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b[at + i] = BYTE(v >> (8 * (bytes - 1 - i)));
    };
    auto saved = [&](FREE_IMAGE_FORMAT format, const std::string& name, int flags = 0) {
        saveAndUnload(makeBitmap(8, 8, [](int x, int y) { return rgb(BYTE(x * 30), BYTE(y * 30), 9); }), format,
                      file(name), flags);
        const std::string text = velk_test::readFile(file(name));
        return Bytes(text.begin(), text.end());
    };
    Bytes png = saved(FIF_PNG, "small.png");
    be(png, 16, 16384, 4);  // IHDR width and height, then its checksum
    be(png, 20, 16384, 4);
    be(png, 29, crc32Of(png.data() + 12, 17), 4);
    // The frame header: length, precision, height, width.
    auto jpegDeclaring = [&](int flags, BYTE frame, unsigned side) {
        Bytes jpeg = saved(FIF_JPEG, "small.jpg", flags);
        for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
            if (jpeg[i] == 0xFF && jpeg[i + 1] == frame) {
                be(jpeg, i + 5, side, 2);
                be(jpeg, i + 7, side, 2);
                return jpeg;
            }
        }
        ADD_FAILURE() << "no frame header " << int(frame);
        return jpeg;
    };
    Bytes jpeg = jpegDeclaring(0, 0xC0, 16384);
    Bytes progressive = jpegDeclaring(JPEG_PROGRESSIVE, 0xC2, 16384);
    Bytes progressiveBeyondTheLimit = jpegDeclaring(JPEG_PROGRESSIVE, 0xC2, 30000);
    // A grey uncompressed TIFF with one strip whose bytes are missing.
    auto tiffDeclaring = [](uint32_t side) {
        Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0};
        auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
            const Bytes e = {BYTE(tag), BYTE(tag >> 8), BYTE(type), 0, 1, 0, 0, 0,
                             BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
            tiff.insert(tiff.end(), e.begin(), e.end());
        };
        entry(256, 4, side);
        entry(257, 4, side);
        entry(258, 3, 8);
        entry(259, 3, 1);
        entry(262, 3, 1);
        entry(273, 4, 8 + 2 + 9 * 12 + 4);
        entry(277, 3, 1);
        entry(278, 4, side);
        entry(279, 4, side * side);
        tiff.resize(tiff.size() + 4 + 1024, 0);
        return tiff;
    };
    Bytes tiff = tiffDeclaring(16384);
    Bytes tiffBeyondTheLimit = tiffDeclaring(20000);

    const std::string outOfMemory = "Not enough memory RAM!";
    const struct {
        const char* name;
        Bytes* bytes;
        std::string refusal;
    } cases[] = {{"huge.png", &png, outOfMemory},
                 {"huge.jpg", &jpeg, outOfMemory},
                 {"huge-progressive.jpg", &progressive, outOfMemory},
                 {"larger-progressive.jpg", &progressiveBeyondTheLimit,
                  beyondTheLimit("larger-progressive.jpg", 30000, 30000)},
                 {"huge.tif", &tiff, outOfMemory},
                 {"larger.tif", &tiffBeyondTheLimit, beyondTheLimit("larger.tif", 20000, 20000)}};
    for (const auto& [name, bytes, refusal] : cases) {
        SCOPED_TRACE(name);
        velk_test::writeFile(file(name), std::string(bytes->begin(), bytes->end()));
        auto loadUnderACap = [&] {
            capAddressSpace(rlim_t(512) << 20);
            ImageHandler small;
            const bool smallLoaded = small.loadMainImage(file("small.png"), nullptr, errorFlag, errorText);
            ImageHandler huge;
            const bool loaded = huge.loadMainImage(file(name), nullptr, errorFlag, errorText);
            std::fprintf(stderr, "small %d, huge %d, '%s'\n", smallLoaded, loaded, errorText.c_str());
            std::_Exit(smallLoaded && !loaded && errorFlag && errorText == refusal ? 0 : 1);
        };
        EXPECT_EXIT(loadUnderACap(), ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(ImageHandlerTest, SmallFilesOfTheHeaderCheckedFormatsStillLoad)
{
    // An 8-bit GIF written by FreeImage, and a GIF whose 3 x 2 frame sits on a
    // 65535 x 65535 screen: the decoder allocates only the frame.
    FIBITMAP* grey = FreeImage_Allocate(7, 5, 8);
    ASSERT_NE(grey, nullptr);
    RGBQUAD* palette = FreeImage_GetPalette(grey);
    for (int i = 0; i < 256; ++i)
        palette[i] = rgb(BYTE(i), BYTE(i), BYTE(i));
    saveAndUnload(grey, FIF_GIF, file("small.gif"));
    const Bytes onBigScreen = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 255, 255,
                               255, 0x2C, 0, 0, 0, 0, 3, 0, 2, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3B};
    velk_test::writeFile(file("screen.gif"), std::string(onBigScreen.begin(), onBigScreen.end()));

    for (const auto& [name, width, height] : {std::tuple{"small.gif", 7, 5}, std::tuple{"screen.gif", 3, 2}}) {
        SCOPED_TRACE(name);
        ImageHandler h;
        ASSERT_TRUE(h.loadMainImage(file(name), nullptr, errorFlag, errorText)) << errorText;
        EXPECT_EQ(h.image.width, width);
        EXPECT_EQ(h.image.height, height);
    }
    EXPECT_FALSE(errorFlag);
}

TEST_F(ImageHandlerTest, ThumbnailSizes)
{
    struct Case {
        int width, height, thumbWidth, thumbHeight;
    };
    const Case cases[] = {
        {4000, 3000, 266, 200},  // scaled to 200 rows
        {300, 150, 300, 150},    // low enough already
        {1, 3000, 1, 200},       // never narrower than one pixel
        // Never wider than 4096, and then lower too, not squeezed.
        {5000, 10, 4096, 8},
        {41000, 500, 4096, 49},
        {100000, 20, 4096, 1},   // and never lower than one pixel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string name = file("thumb.png");
        saveAndUnload(makeBitmap(c.width, c.height, [](int, int) { return rgb(255, 128, 0); }), FIF_PNG, name);
        ImageHandler h;
        ASSERT_TRUE(h.loadBatchImage(name, 200.0f, nullptr, errorFlag, errorText));
        EXPECT_EQ(h.image.width, c.thumbWidth);
        EXPECT_EQ(h.image.height, c.thumbHeight);
        ASSERT_EQ(h.image.channels, 4);
        const float* mid = h.image.data + (size_t(h.image.height / 2) * h.image.width + h.image.width / 2) * 4;
        EXPECT_NEAR(mid[0], 1.0f, 0.02f);
        EXPECT_NEAR(mid[1], 128.0f / 255.0f, 0.02f);
        EXPECT_NEAR(mid[3], 1.0f, 1e-6f);
    }
}

// Output values 1.2, -0.1 and 0.5 in every channel of three pixels.
void fillValueTable(ImageHandler& h)
{
    ASSERT_TRUE(h.output.allocate(3, 1, 4));
    const float values[3] = {1.2f, -0.1f, 0.5f};
    for (int x = 0; x < 3; ++x)
        for (int c = 0; c < 4; ++c)
            h.output.data[x * 4 + c] = values[x];
}

TEST_F(ImageHandlerTest, ValuesAreQuantisedByTruncationAndClamped)
{
    {
        ImageHandler h;
        fillValueTable(h);
        ASSERT_TRUE(saveAll(h, file("table.png"), false, errorText)) << errorText;
        FIBITMAP* back = FreeImage_Load(FIF_PNG, file("table.png").c_str(), 0);
        ASSERT_NE(back, nullptr);
        // Alpha not wanted: every pixel opaque (the writer may then leave alpha out).
        const unsigned bytes = FreeImage_GetBPP(back) / 8;
        ASSERT_TRUE(bytes == 3 || bytes == 4);
        const BYTE* row = FreeImage_GetScanLine(back, 0);
        const int expected[3] = {255, 0, 127};
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(row[x * bytes + FI_RGBA_RED], expected[x]);
            EXPECT_EQ(row[x * bytes + FI_RGBA_GREEN], expected[x]);
            EXPECT_EQ(row[x * bytes + FI_RGBA_BLUE], expected[x]);
            if (bytes == 4) {
                EXPECT_EQ(row[x * bytes + FI_RGBA_ALPHA], 255);
            }
        }
        FreeImage_Unload(back);
    }
    {
        ImageHandler h;
        fillValueTable(h);
        ASSERT_TRUE(saveAll(h, file("table.tif"), false, errorText)) << errorText;
        EXPECT_EQ(h.writerFlags, TIFF_LZW);
        FIBITMAP* back = FreeImage_Load(FIF_TIFF, file("table.tif").c_str(), 0);
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(FreeImage_GetImageType(back), FIT_RGB16);
        const auto* row = reinterpret_cast<const FIRGB16*>(FreeImage_GetScanLine(back, 0));
        const int expected[3] = {65535, 0, 32767};
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(row[x].red, expected[x]);
            EXPECT_EQ(row[x].green, expected[x]);
            EXPECT_EQ(row[x].blue, expected[x]);
        }
        FreeImage_Unload(back);
    }
}

// Every row of a photo large enough to be converted on several cores lands
// in its own bitmap row (bottom-up) with the values of its own pixels.
TEST_F(ImageHandlerTest, EveryRowOfALargeOutputIsConvertedIntoItsOwnBitmapRow)
{
    const int width = 257;
    const int height = 900;
    auto value = [](int x, int y, int c) { return static_cast<float>((x * 7 + y * 13 + c * 61) % 256) / 255.0f; };
    struct Case {
        const char* name;
        bool withAlpha;
    };
    for (const Case& c : {Case{"large.png", true}, Case{"large.bmp", false}, Case{"large.tif", true},
                          Case{"large.tif", false}}) {
        SCOPED_TRACE(std::string(c.name) + (c.withAlpha ? " with alpha" : ""));
        ImageHandler h;
        ASSERT_TRUE(h.output.allocate(width, height, 4));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int ch = 0; ch < 4; ++ch)
                    h.output.data[(static_cast<size_t>(y) * width + x) * 4 + ch] = value(x, y, ch);
        ASSERT_TRUE(h.PrepareDataForSaving(file(c.name), c.withAlpha, errorText)) << errorText;
        ASSERT_NE(h.destination, nullptr);
        const bool tiff = FreeImage_GetImageType(h.destination) != FIT_BITMAP;
        const unsigned bytes = FreeImage_GetBPP(h.destination) / 8;
        size_t differing = 0;
        for (int y = 0; y < height; ++y) {
            const BYTE* row = FreeImage_GetScanLine(h.destination, height - 1 - y);
            for (int x = 0; x < width; ++x) {
                if (tiff) {
                    const auto* px = reinterpret_cast<const WORD*>(row) + x * (c.withAlpha ? 4 : 3);
                    for (int ch = 0; ch < (c.withAlpha ? 4 : 3); ++ch)
                        differing += px[ch] != static_cast<WORD>(value(x, y, ch) * 65535.0f);
                } else {
                    const BYTE* px = row + x * bytes;
                    differing += px[FI_RGBA_RED] != static_cast<BYTE>(value(x, y, 0) * 255.0f) ||
                                 px[FI_RGBA_GREEN] != static_cast<BYTE>(value(x, y, 1) * 255.0f) ||
                                 px[FI_RGBA_BLUE] != static_cast<BYTE>(value(x, y, 2) * 255.0f);
                    if (bytes == 4)
                        differing += px[FI_RGBA_ALPHA] != static_cast<BYTE>(value(x, y, 3) * 255.0f);
                }
            }
        }
        EXPECT_EQ(differing, 0u);
    }
}

// The bitmap the saver writes from is laid out and described as one that
// FreeImage allocates itself: each format's writer makes the same bytes of
// both, also where rows are padded (a BMP writes its padding).
TEST_F(ImageHandlerTest, SavedFileIsTheFileOfFreeImagesOwnBitmap)
{
    const int width = 257;  // 771 or 1542 bytes of 24- or 48-bit pixels: padded rows
    const int height = 40;
    auto readAll = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    struct Case {
        const char* name;
        bool withAlpha;
    };
    for (const Case& c : {Case{"same.jpg", false}, Case{"same.png", true}, Case{"same.png", false},
                          Case{"same.bmp", false}, Case{"same.tif", true}, Case{"same.tif", false}}) {
        SCOPED_TRACE(std::string(c.name) + (c.withAlpha ? " with alpha" : ""));
        ImageHandler h;
        ASSERT_TRUE(h.output.allocate(width, height, 4));
        for (size_t i = 0; i < h.output.valueCount(); ++i)
            h.output.data[i] = static_cast<float>((i * 37) % 256) / 255.0f;
        ASSERT_TRUE(h.PrepareDataForSaving(file(c.name), c.withAlpha, errorText)) << errorText;
        FIBITMAP* made = h.destination;
        const FREE_IMAGE_TYPE type = FreeImage_GetImageType(made);
        const unsigned bpp = FreeImage_GetBPP(made);
        FIBITMAP* own = type == FIT_BITMAP ? FreeImage_Allocate(width, height, static_cast<int>(bpp))
                                           : FreeImage_AllocateT(type, width, height, static_cast<int>(bpp));
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(FreeImage_GetPitch(own), FreeImage_GetPitch(made));
        for (int y = 0; y < height; ++y)
            std::memcpy(FreeImage_GetScanLine(own, y), FreeImage_GetScanLine(made, y), width * (bpp / 8));
        const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(c.name);
        const std::string ownPath = file(std::string("own-") + c.name);
        ASSERT_TRUE(FreeImage_Save(format, own, ownPath.c_str(), h.writerFlags));
        FreeImage_Unload(own);
        ASSERT_TRUE(h.WriteImageFile(file(c.name), errorText)) << errorText;
        EXPECT_TRUE(readAll(file(c.name)) == readAll(ownPath));
    }
}

TEST_F(ImageHandlerTest, AlphaComesFromTheFourthChannelWhenWanted)
{
    struct Case {
        const char* name;
        bool withAlpha;
        FREE_IMAGE_TYPE type;
    };
    for (const Case& c : {Case{"mask.png", true, FIT_BITMAP}, Case{"mask.tif", true, FIT_RGBA16}}) {
        SCOPED_TRACE(c.name);
        ImageHandler h;
        ASSERT_TRUE(h.output.allocate(2, 2, 4));
        // Top row: alpha 1 and 0.5; bottom row: 0 and 0.25.
        const float alphas[4] = {1.0f, 0.5f, 0.0f, 0.25f};
        for (int i = 0; i < 4; ++i) {
            h.output.data[i * 4 + 0] = h.output.data[i * 4 + 1] = h.output.data[i * 4 + 2] = 0.75f;
            h.output.data[i * 4 + 3] = alphas[i];
        }
        ASSERT_TRUE(saveAll(h, file(c.name), c.withAlpha, errorText)) << errorText;
        FIBITMAP* back = FreeImage_Load(FreeImage_GetFIFFromFilename(c.name), file(c.name).c_str(), 0);
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(FreeImage_GetImageType(back), c.type);
        for (int y = 0; y < 2; ++y) {
            const BYTE* row = FreeImage_GetScanLine(back, 1 - y);
            for (int x = 0; x < 2; ++x) {
                const float a = alphas[y * 2 + x];
                if (c.type == FIT_BITMAP) {
                    EXPECT_EQ(row[x * 4 + FI_RGBA_ALPHA], int(a * 255.0f));
                } else {
                    EXPECT_EQ(reinterpret_cast<const FIRGBA16*>(row)[x].alpha, int(a * 65535.0f));
                }
            }
        }
        FreeImage_Unload(back);
    }
}

TEST_F(ImageHandlerTest, TargetsThatCannotBeWrittenAreRefusedBeforeConversion)
{
    struct Case {
        const char* name;
        const char* text;  // how the error text starts
    };
    const Case cases[] = {
        {"result.unknownext", "unknown image format \".unknownext\"; the formats that can be written are "},
        {"result", "the file name result names no image format; the formats that can be written are "},
        {"result.gif", "GIF files cannot hold 24-bit colour"},  // palette only
        {"result.hdr", "HDR files cannot hold 24-bit colour"},  // float only
        {"result.jxr", "JPEG-XR files cannot be written"},      // listed, but its writer fails
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageHandler h;
        fillValueTable(h);
        std::string error;
        EXPECT_FALSE(h.PrepareDataForSaving(file(c.name), false, error));
        EXPECT_EQ(error.rfind(c.text, 0), 0u) << error;
        EXPECT_EQ(h.destination, nullptr);
        // An unknown format lists what can be written, and nothing that cannot.
        if (error.find("can be written") != std::string::npos) {
            for (const char* writable : {".png", ".jpg", ".tif", ".bmp"})
                EXPECT_NE(error.find(writable), std::string::npos) << writable;
            for (const char* not_writable : {".gif", ".hdr", ".exr", ".jxr"})
                EXPECT_EQ(error.find(not_writable), std::string::npos) << not_writable;
            // Formats that share an extension (plain and raw PGM) are named once.
            for (const char* shared : {".pgm,", ".ppm,"}) {
                const size_t first = error.find(shared);
                EXPECT_NE(first, std::string::npos) << shared;
                EXPECT_EQ(error.find(shared, first + 1), std::string::npos) << error;
            }
        }
    }
    ImageHandler empty;
    std::string error;
    EXPECT_FALSE(empty.PrepareDataForSaving(file("x.png"), false, error));
    EXPECT_EQ(error, "Image data not allocated");
}

// A netpbm result is what its name says: a .ppm a colour pixmap (P6), a .pgm
// a greymap (P5) of the picture's luma; a .pbm (black and white only) cannot
// hold a photo and is refused.
TEST_F(ImageHandlerTest, NetpbmResultsAreTheKindTheirNameSays)
{
    const struct {
        const char* name;
        const char* magic;  // empty: refused
        int bytesPerPixel;
    } cases[] = {{"result.ppm", "P6", 3}, {"result.pgm", "P5", 1}, {"result.pbm", "", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageHandler h;
        ASSERT_TRUE(h.output.allocate(2, 1, 4));
        const float pixels[8] = {1.0f, 0.41f, 0.21f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f};
        std::copy(pixels, pixels + 8, h.output.data);
        std::string error;
        const bool saved = saveAll(h, file(c.name), false, error);
        if (!*c.magic) {
            EXPECT_FALSE(saved);
            EXPECT_EQ(error.rfind("PBM files hold only black and white pixels, not a photo; the formats that can "
                                  "be written are ",
                                  0),
                      0u)
                << error;
            EXPECT_EQ(error.find(".pbm"), std::string::npos) << error;
            EXPECT_FALSE(std::filesystem::exists(file(c.name)));
            continue;
        }
        ASSERT_TRUE(saved) << error;
        const std::string bytes = velk_test::readFile(file(c.name));
        ASSERT_GT(bytes.size(), size_t(2 * c.bytesPerPixel));
        EXPECT_EQ(bytes.substr(0, 2), c.magic);
        const std::string data = bytes.substr(bytes.size() - size_t(2 * c.bytesPerPixel));
        const std::string expected =
            c.bytesPerPixel == 3 ? std::string{char(255), char(104), char(53), char(0), char(0), char(255)}
                                 // 0.2126 + 0.7152 * 0.41 + 0.0722 * 0.21 and 0.0722, of 255
                                 : std::string{char(132), char(18)};
        EXPECT_EQ(data, expected);
    }
}

// A grey photo's greymap result keeps every grey level: the luma of a grey
// pixel is its value (it was one level lower for 22 of the 256).
TEST_F(ImageHandlerTest, GreymapKeepsEveryGreyLevel)
{
    ImageHandler h;
    ASSERT_TRUE(h.output.allocate(256, 1, 4));
    for (int v = 0; v < 256; ++v)
        for (int c = 0; c < 4; ++c)
            h.output.data[v * 4 + c] = c < 3 ? float(v) / 255.0f : 1.0f;
    std::string error;
    ASSERT_TRUE(saveAll(h, file("grey.pgm"), false, error)) << error;
    const std::string bytes = velk_test::readFile(file("grey.pgm"));
    ASSERT_GT(bytes.size(), 256u);
    const std::string data = bytes.substr(bytes.size() - 256);
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(static_cast<unsigned char>(data[size_t(v)]), v);
}

// A format whose writer cannot take a picture of the result's size is
// refused with the limit, before any conversion; the sizes at the limits are
// written.
TEST_F(ImageHandlerTest, ResultSizesAFormatCannotHoldAreRefused)
{
    const struct {
        const char* name;
        int width, height;
        const char* refusal;  // empty: written
    } cases[] = {
        {"icon.ico", 300, 200, "ICO files hold only square pictures of 16 to 256 pixels a side; this picture is 300 x 200"},
        {"icon.ico", 257, 257, "ICO files hold only square pictures of 16 to 256 pixels a side; this picture is 257 x 257"},
        {"icon.ico", 64, 20, "ICO files hold only square pictures of 16 to 256 pixels a side; this picture is 64 x 20"},
        {"icon.ico", 15, 15, "ICO files hold only square pictures of 16 to 256 pixels a side; this picture is 15 x 15"},
        {"icon.ico", 256, 256, ""},
        {"icon.ico", 16, 16, ""},
        {"small.j2k", 40, 31, "J2K files need at least 32 pixels a side; this picture is 40 x 31"},
        {"small.jp2", 31, 40, "JP2 files need at least 32 pixels a side; this picture is 31 x 40"},
        {"small.j2k", 32, 32, ""},
        {"wide.webp", 16384, 1, "WebP files hold at most 16383 pixels a side; this picture is 16384 x 1"},
        {"wide.webp", 1, 16383, ""},
        {"wide.jpg", 65501, 1, "JPEG files hold at most 65500 pixels a side; this picture is 65501 x 1"},
        {"wide.jpg", 1, 65500, ""},
        // The writer takes it, but its header cannot hold the width.
        {"wide.tga", 65536, 1, "TARGA files hold at most 65535 pixels a side; this picture is 65536 x 1"},
        {"wide.tga", 65535, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.width) + " x " + std::to_string(c.height));
        std::string error;
        EXPECT_EQ(ImageHandler::writableFormat(file(c.name), false, c.width, c.height, error) == FIF_UNKNOWN,
                  *c.refusal != 0);
        EXPECT_EQ(error, c.refusal);
        ImageHandler h;
        ASSERT_TRUE(h.output.allocate(c.width, c.height, 4));
        std::fill(h.output.data, h.output.data + h.output.storageCount(), 0.5f);
        EXPECT_EQ(saveAll(h, file(c.name), false, error), !*c.refusal);
        if (*c.refusal) {
            EXPECT_EQ(error, c.refusal);
            EXPECT_EQ(h.destination, nullptr);
            EXPECT_FALSE(std::filesystem::exists(file(c.name)));
        } else {
            EXPECT_TRUE(std::filesystem::exists(file(c.name))) << error;
            std::filesystem::remove(file(c.name));
        }
    }
}

TEST_F(ImageHandlerTest, SavedTiffReadsBackWithTheSourcePixelsAndProfile)
{
    const Bytes profile = sRGBProfile();
    FIBITMAP* bitmap = FreeImage_AllocateT(FIT_RGB16, 7, 5);
    for (int y = 0; y < 5; ++y) {
        auto* row = reinterpret_cast<FIRGB16*>(FreeImage_GetScanLine(bitmap, y));
        for (int x = 0; x < 7; ++x)
            row[x] = FIRGB16{WORD(x * 9000 + y), WORD(y * 12000 + 7), WORD(65535 - x * 321)};
    }
    attachProfile(bitmap, profile);
    saveAndUnload(bitmap, FIF_TIFF, file("source.tif"));

    ASSERT_TRUE(handler.loadMainImage(file("source.tif"), nullptr, errorFlag, errorText));
    outputFromImage(handler);
    ASSERT_TRUE(saveAll(handler, file("source.tif"), false, errorText)) << errorText;
    EXPECT_EQ(handler.output.data, nullptr);
    EXPECT_EQ(handler.destination, nullptr);

    FIBITMAP* back = FreeImage_Load(FIF_TIFF, file("source.tif").c_str(), 0);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(FreeImage_GetImageType(back), FIT_RGB16);
    for (int y = 0; y < 5; ++y) {
        const auto* row = reinterpret_cast<const FIRGB16*>(FreeImage_GetScanLine(back, y));
        for (int x = 0; x < 7; ++x) {
            EXPECT_NEAR(row[x].red, x * 9000 + y, 1);
            EXPECT_NEAR(row[x].green, y * 12000 + 7, 1);
            EXPECT_NEAR(row[x].blue, 65535 - x * 321, 1);
        }
    }
    FIICCPROFILE* kept = FreeImage_GetICCProfile(back);
    ASSERT_EQ(kept->size, static_cast<long>(profile.size()));
    EXPECT_EQ(0, std::memcmp(kept->data, profile.data(), profile.size()));
    FreeImage_Unload(back);
}

// An 8-bit RGB TIFF (little- or big-endian) with an EXIF directory and an ICC
// profile, as cameras and raw converters write it; written by hand, as
// FreeImage's TIFF writer writes no EXIF directory.
Bytes tiffWithExifDirectory(int width, int height, RGBQUAD colour, const Bytes& profile, bool bigEndian)
{
    Bytes b;
    auto put16 = [&](uint32_t v) {
        const unsigned char lo = static_cast<unsigned char>(v), hi = static_cast<unsigned char>(v >> 8);
        b.insert(b.end(), bigEndian ? std::initializer_list<unsigned char>{hi, lo}
                                    : std::initializer_list<unsigned char>{lo, hi});
    };
    auto put32 = [&](uint32_t v) {
        if (bigEndian) {
            put16(v >> 16);
            put16(v & 0xffff);
        } else {
            put16(v & 0xffff);
            put16(v >> 16);
        }
    };
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        put16(tag);
        put16(type);
        put32(count);
        if (type == 3 && count == 1) {  // a SHORT leads the value field
            put16(value);
            put16(0);
        } else {
            put32(value);
        }
    };
    constexpr uint32_t kEntries = 11;
    const uint32_t exifAt = 8 + 2 + 12 * kEntries + 4;
    const uint32_t bitsAt = exifAt + 2 + 12 + 4;
    const uint32_t profileAt = bitsAt + 6;
    const uint32_t pixelsAt = profileAt + static_cast<uint32_t>(profile.size());
    const uint32_t pixelBytes = static_cast<uint32_t>(width * height * 3);
    b = bigEndian ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
    put32(8);
    put16(kEntries);
    entry(256, 3, 1, static_cast<uint32_t>(width));
    entry(257, 3, 1, static_cast<uint32_t>(height));
    entry(258, 3, 3, bitsAt);
    entry(259, 3, 1, 1);  // no compression
    entry(262, 3, 1, 2);  // RGB
    entry(273, 4, 1, pixelsAt);
    entry(277, 3, 1, 3);
    entry(278, 3, 1, static_cast<uint32_t>(height));
    entry(279, 4, 1, pixelBytes);
    entry(34665, 4, 1, exifAt);
    entry(34675, 7, static_cast<uint32_t>(profile.size()), profileAt);
    put32(0);
    put16(1);
    entry(36864, 7, 4, 0);  // ExifVersion: its four characters fill the value field
    std::copy_n("0232", 4, b.end() - 4);
    put32(0);
    put16(8);
    put16(8);
    put16(8);
    b.insert(b.end(), profile.begin(), profile.end());
    for (int i = 0; i < width * height; ++i)
        b.insert(b.end(), {colour.rgbRed, colour.rgbGreen, colour.rgbBlue});
    return b;
}

// FreeImage's TIFF decoder reads such a file's profile from memory libtiff
// has freed (the address and thread sanitizers stop there), so TIFFs are
// read through libtiff itself. The photo keeps its colour space on screen
// and in the retouched file.
TEST_F(ImageHandlerTest, ProfileOfATiffWithAnExifDirectoryIsKept)
{
    const Bytes profile = sRGBProfile();
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        const Bytes tiff = tiffWithExifDirectory(6, 4, rgb(200, 100, 50), profile, bigEndian);
        velk_test::writeFile(file("camera.tif"), std::string(tiff.begin(), tiff.end()));

        ImageHandler h;
        ASSERT_TRUE(h.loadMainImage(file("camera.tif"), nullptr, errorFlag, errorText));
        EXPECT_EQ(pixelAt(h.image, 5, 3), (std::array<int, 3>{200, 100, 50}));
        ASSERT_EQ(h.iccProfileSize, profile.size());
        EXPECT_EQ(0, std::memcmp(h.iccProfileData, profile.data(), profile.size()));

        outputFromImage(h);
        ASSERT_TRUE(saveAll(h, file("retouched.tif"), false, errorText)) << errorText;
        FIBITMAP* back = FreeImage_Load(FIF_TIFF, file("retouched.tif").c_str(), FIF_LOAD_NOPIXELS);
        ASSERT_NE(back, nullptr);
        FIICCPROFILE* written = FreeImage_GetICCProfile(back);
        ASSERT_EQ(written->size, static_cast<long>(profile.size()));
        EXPECT_EQ(0, std::memcmp(written->data, profile.data(), profile.size()));
        FreeImage_Unload(back);

        ImageHandler thumbnail;
        ASSERT_TRUE(thumbnail.loadBatchImage(file("camera.tif"), 200.0f, nullptr, errorFlag, errorText));
        ASSERT_EQ(thumbnail.iccProfileSize, profile.size());
        EXPECT_EQ(0, std::memcmp(thumbnail.iccProfileData, profile.data(), profile.size()));
    }
    EXPECT_FALSE(errorFlag);
}

// The TIFF layouts photos come in, each written with libtiff.
enum class TiffKind { Rgb, Grey, GreyInverted, Palette, YCbCrJpeg };

struct TiffLayout {
    const char* name;
    TiffKind kind;
    uint16_t bits;
    uint16_t format = SAMPLEFORMAT_UINT;
    bool alpha = false;
    bool separatePlanes = false;
    bool tiled = false;
    uint16_t compression = COMPRESSION_NONE;
    bool bigEndian = false;
    bool premultiplied = false;  // associated alpha: the colours stored multiplied by it
};

constexpr int kTiffWidth = 40, kTiffHeight = 24;  // partial strips of 5 rows, partial 16 x 16 tiles

// The picture in 0..1: red, green, blue and alpha; grey is its green.
std::array<double, 4> tiffPicture(int x, int y, int page)
{
    return {x / 39.0, page == 0 ? y / 23.0 : 1.0 - y / 23.0, 0.25 + 0.5 * (x + y) / 62.0, 0.2 + 0.6 * x / 39.0};
}

// Palette entries are multiples of 257, exact in 8 bits.
int paletteIndex(const TiffLayout& l, int x, int y) { return (x + 3 * y) % (1 << l.bits); }
std::array<int, 3> paletteColour(int i) { return {(i * 37) % 256, (255 - i * 11 % 256), (i * 5) % 256}; }

// The largest value of an integer sample.
double sampleMaximum(const TiffLayout& l)
{
    return l.format == SAMPLEFORMAT_INT ? (1 << (l.bits - 1)) - 1 : (1 << l.bits) - 1;
}

// Sample s of pixel (x, y) as stored, in its own units (float: 0..1).
double storedSample(const TiffLayout& l, int x, int y, int s, int page)
{
    if (l.kind == TiffKind::Palette)
        return paletteIndex(l, x, y);
    const std::array<double, 4> p = tiffPicture(x, y, page);
    const bool grey = l.kind == TiffKind::Grey || l.kind == TiffKind::GreyInverted;
    double v = grey ? (s == 0 ? p[1] : p[3]) : p[static_cast<size_t>(s)];
    if (l.premultiplied && s < (grey ? 1 : 3))
        v *= p[3];
    if (l.kind == TiffKind::GreyInverted && s == 0)
        v = 1.0 - v;
    if (l.format == SAMPLEFORMAT_INT)  // the left columns' colours below 0
        return std::round((x < 6 && s < (grey ? 1 : 3) ? -v : v) * sampleMaximum(l));
    return l.format == SAMPLEFORMAT_IEEEFP ? v : std::round(v * sampleMaximum(l));
}

// What the main image must hold at (x, y), and the alpha the thumbnail keeps.
std::array<double, 4> expectedPixel(const TiffLayout& l, int x, int y)
{
    if (l.kind == TiffKind::Palette) {
        const std::array<int, 3> c = paletteColour(paletteIndex(l, x, y));
        return {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, 1.0};
    }
    if (l.kind == TiffKind::YCbCrJpeg) {
        const std::array<double, 4> p = tiffPicture(x, y, 0);
        return {p[0], p[1], p[2], 1.0};
    }
    const double max = l.format == SAMPLEFORMAT_IEEEFP ? 1.0 : sampleMaximum(l);
    // A signed sample below 0 is black.
    auto value = [&](int s) { return std::max(storedSample(l, x, y, s, 0), 0.0) / max; };
    const bool grey = l.kind != TiffKind::Rgb;
    const double alpha = l.alpha ? value(grey ? 1 : 3) : 1.0;
    // The colour itself, whichever way the file stores it.
    auto colour = [&](int s) { return l.premultiplied ? value(s) / alpha : value(s); };
    const double first = l.kind == TiffKind::GreyInverted ? 1.0 - colour(0) : colour(0);
    return grey ? std::array<double, 4>{first, first, first, alpha}
                : std::array<double, 4>{first, colour(1), colour(2), alpha};
}

void writeTiffLayout(const std::string& path, const TiffLayout& l, int pages = 1)
{
    TIFF* tif = TIFFOpen(path.c_str(), l.bigEndian ? "wb" : "wl");
    ASSERT_NE(tif, nullptr);
    const bool grey = l.kind == TiffKind::Grey || l.kind == TiffKind::GreyInverted;
    const int colours = grey || l.kind == TiffKind::Palette ? 1 : 3;
    const int samples = colours + (l.alpha ? 1 : 0);
    const int planes = l.separatePlanes ? samples : 1;
    const int perPixel = l.separatePlanes ? 1 : samples;
    for (int page = 0; page < pages; ++page) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kTiffWidth);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kTiffHeight);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, l.format);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.separatePlanes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
        const uint16_t photometric[] = {PHOTOMETRIC_RGB, PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISWHITE,
                                        PHOTOMETRIC_PALETTE, PHOTOMETRIC_YCBCR};
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric[static_cast<int>(l.kind)]);
        if (l.kind == TiffKind::YCbCrJpeg) {
            TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
        if (l.alpha) {
            const uint16_t kind = l.premultiplied ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
        }
        std::vector<uint16_t> map[3];
        if (l.kind == TiffKind::Palette) {
            for (int i = 0; i < (1 << l.bits); ++i)
                for (int c = 0; c < 3; ++c)
                    map[c].push_back(static_cast<uint16_t>(paletteColour(i)[static_cast<size_t>(c)] * 257));
            TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
        }
        const int tile = 16;
        const int stripRows = l.kind == TiffKind::YCbCrJpeg ? 16 : 5;  // JPEG: whole 2 x 2 subsampled blocks
        if (l.tiled) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, stripRows);
        }
        // Rows of `width` pixels from (left, top) of one plane, packed as stored.
        auto rowBytes = [&](int left, int y, int width, int plane) {
            Bytes bytes((size_t(width) * perPixel * l.bits + 7) / 8, 0);
            for (int i = 0; i < width; ++i)
                for (int k = 0; k < perPixel; ++k) {
                    const int x = left + i, s = l.separatePlanes ? plane : k;
                    // Tiles past the edge repeat it, so that JPEG blocks do not blur it.
                    const double v = storedSample(l, std::min(x, kTiffWidth - 1), std::min(y, kTiffHeight - 1), s, page);
                    const size_t at = size_t(i) * perPixel + size_t(k);
                    if (l.format == SAMPLEFORMAT_IEEEFP) {
                        const float f = static_cast<float>(v);
                        std::memcpy(bytes.data() + at * 4, &f, 4);
                    } else if (l.format == SAMPLEFORMAT_INT && l.bits == 16) {
                        const int16_t w = static_cast<int16_t>(v);
                        std::memcpy(bytes.data() + at * 2, &w, 2);
                    } else if (l.format == SAMPLEFORMAT_INT) {
                        bytes[at] = static_cast<BYTE>(static_cast<int8_t>(v));
                    } else if (l.bits == 16) {
                        const uint16_t w = static_cast<uint16_t>(v);
                        std::memcpy(bytes.data() + at * 2, &w, 2);
                    } else {
                        const size_t bit = at * l.bits;
                        bytes[bit / 8] |= static_cast<BYTE>(unsigned(v) << (8 - l.bits - bit % 8));
                    }
                }
            return bytes;
        };
        for (int plane = 0; plane < planes; ++plane) {
            if (l.tiled) {
                for (int top = 0; top < kTiffHeight; top += tile)
                    for (int left = 0; left < kTiffWidth; left += tile) {
                        Bytes bytes;
                        for (int y = top; y < top + tile; ++y) {
                            const Bytes row = rowBytes(left, y, tile, plane);
                            bytes.insert(bytes.end(), row.begin(), row.end());
                        }
                        ASSERT_GE(TIFFWriteTile(tif, bytes.data(), left, top, 0, static_cast<uint16_t>(plane)), 0);
                    }
            } else {
                for (int top = 0; top < kTiffHeight; top += stripRows) {
                    Bytes bytes;
                    for (int y = top; y < std::min(top + stripRows, kTiffHeight); ++y) {
                        const Bytes row = rowBytes(0, y, kTiffWidth, plane);
                        bytes.insert(bytes.end(), row.begin(), row.end());
                    }
                    const uint32_t strip = TIFFComputeStrip(tif, uint32_t(top), static_cast<uint16_t>(plane));
                    ASSERT_GE(TIFFWriteEncodedStrip(tif, strip, bytes.data(), tmsize_t(bytes.size())), 0);
                }
            }
        }
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
}

// Every TIFF layout the engine takes reads as FreeImage's decoder read it:
// the first page, its colours in full precision (16-bit and float stay
// finer than 8 bits), its alpha in the thumbnail. Colours stored multiplied
// by their alpha are read as the colours themselves, as the bitmaps and the
// result files hold them.
TEST_F(ImageHandlerTest, TiffLayoutsAreReadInFull)
{
    const TiffLayout layouts[] = {
        {"rgb8.tif", TiffKind::Rgb, 8},
        {"rgb8-lzw-tiled.tif", TiffKind::Rgb, 8, SAMPLEFORMAT_UINT, false, false, true, COMPRESSION_LZW},
        {"rgb8-planes.tif", TiffKind::Rgb, 8, SAMPLEFORMAT_UINT, false, true, false, COMPRESSION_ADOBE_DEFLATE},
        {"rgba8.tif", TiffKind::Rgb, 8, SAMPLEFORMAT_UINT, true},
        {"rgb16-big-endian.tif", TiffKind::Rgb, 16, SAMPLEFORMAT_UINT, false, false, false, COMPRESSION_LZW, true},
        {"rgba16-tiled-planes.tif", TiffKind::Rgb, 16, SAMPLEFORMAT_UINT, true, true, true},
        {"rgbf.tif", TiffKind::Rgb, 32, SAMPLEFORMAT_IEEEFP, false, false, false, COMPRESSION_NONE, true},
        {"rgbaf-tiled.tif", TiffKind::Rgb, 32, SAMPLEFORMAT_IEEEFP, true, false, true},
        {"rgba8-premultiplied.tif", TiffKind::Rgb, 8, SAMPLEFORMAT_UINT, true, false, false, COMPRESSION_LZW, false,
         true},
        {"rgba16-premultiplied-planes.tif", TiffKind::Rgb, 16, SAMPLEFORMAT_UINT, true, true, false, COMPRESSION_NONE,
         true, true},
        {"rgbaf-premultiplied.tif", TiffKind::Rgb, 32, SAMPLEFORMAT_IEEEFP, true, false, false, COMPRESSION_NONE,
         false, true},
        {"grey8-alpha-premultiplied.tif", TiffKind::Grey, 8, SAMPLEFORMAT_UINT, true, false, false, COMPRESSION_NONE,
         false, true},
        {"grey8.tif", TiffKind::Grey, 8, SAMPLEFORMAT_UINT, false, false, false, COMPRESSION_PACKBITS},
        {"grey8-alpha.tif", TiffKind::Grey, 8, SAMPLEFORMAT_UINT, true},
        {"grey8-min-is-white.tif", TiffKind::GreyInverted, 8},
        {"grey16.tif", TiffKind::Grey, 16, SAMPLEFORMAT_UINT, false, false, true},
        {"grey-float.tif", TiffKind::Grey, 32, SAMPLEFORMAT_IEEEFP},
        {"rgb16-signed.tif", TiffKind::Rgb, 16, SAMPLEFORMAT_INT, false, false, false, COMPRESSION_LZW, true},
        {"rgba16-signed-tiled.tif", TiffKind::Rgb, 16, SAMPLEFORMAT_INT, true, false, true},
        {"grey16-signed-planes.tif", TiffKind::Grey, 16, SAMPLEFORMAT_INT, true, true},
        {"rgb8-signed.tif", TiffKind::Rgb, 8, SAMPLEFORMAT_INT},
        {"palette8.tif", TiffKind::Palette, 8, SAMPLEFORMAT_UINT, false, false, false, COMPRESSION_LZW},
        {"palette4.tif", TiffKind::Palette, 4},
        {"bilevel.tif", TiffKind::Palette, 1},
        {"ycbcr-jpeg.tif", TiffKind::YCbCrJpeg, 8, SAMPLEFORMAT_UINT, false, false, false, COMPRESSION_JPEG},
        {"ycbcr-jpeg-tiled.tif", TiffKind::YCbCrJpeg, 8, SAMPLEFORMAT_UINT, false, false, true, COMPRESSION_JPEG},
    };
    for (const TiffLayout& l : layouts) {
        SCOPED_TRACE(l.name);
        writeTiffLayout(file(l.name), l, l.kind == TiffKind::Rgb && l.bits == 8 && !l.alpha ? 2 : 1);
        const double tolerance = l.kind == TiffKind::YCbCrJpeg ? 12.0 / 255 : (l.bits >= 16 ? 1e-4 : 0.6 / 255);
        ImageHandler main;
        ASSERT_TRUE(main.loadMainImage(file(l.name), nullptr, errorFlag, errorText));
        ASSERT_EQ(main.image.width, kTiffWidth);
        ASSERT_EQ(main.image.height, kTiffHeight);
        ImageHandler thumbnail;
        ASSERT_TRUE(thumbnail.loadBatchImage(file(l.name), 200.0f, nullptr, errorFlag, errorText));
        ASSERT_EQ(thumbnail.image.width, kTiffWidth);
        int wrong = 0;
        for (int y = 0; y < kTiffHeight; ++y)
            for (int x = 0; x < kTiffWidth; ++x) {
                const std::array<double, 4> want = expectedPixel(l, x, y);
                const float* got = main.image.data + (size_t(y) * kTiffWidth + x) * 3;
                const float* thumb = thumbnail.image.data + (size_t(y) * kTiffWidth + x) * 4;
                for (int c = 0; c < 3; ++c)
                    if (std::abs(got[c] - want[static_cast<size_t>(c)]) > tolerance && wrong++ < 3)
                        ADD_FAILURE() << x << "," << y << " channel " << c << ": " << got[c] << " for "
                                      << want[static_cast<size_t>(c)];
                if (std::abs(thumb[3] - want[3]) > std::max(tolerance, 0.6 / 255) && wrong++ < 3)
                    ADD_FAILURE() << x << "," << y << " alpha " << thumb[3] << " for " << want[3];
                // The main image's transparency is kept for the result.
                const double kept = main.sourceAlpha.empty() ? 1.0
                                                             : main.sourceAlpha[size_t(y) * kTiffWidth + x] / 65535.0;
                if (std::abs(kept - want[3]) > std::max(tolerance, 0.6 / 255) && wrong++ < 3)
                    ADD_FAILURE() << x << "," << y << " kept alpha " << kept << " for " << want[3];
            }
        EXPECT_EQ(main.sourceAlpha.size(), l.alpha ? size_t(kTiffWidth) * kTiffHeight : 0u);
    }
    EXPECT_FALSE(errorFlag);
}

// A TIFF of samples the engine does not read fails saying which they are,
// where it failed with no reason ("Error loading the image" alone).
TEST_F(ImageHandlerTest, TiffSamplesThatAreNotReadAreNamedInTheRefusal)
{
    struct Case {
        const char* name;
        uint16_t format;
        uint16_t bits;
        const char* samples;
    };
    const Case cases[] = {
        {"half.tif", SAMPLEFORMAT_IEEEFP, 16, "16-bit floating-point"},
        {"double.tif", SAMPLEFORMAT_IEEEFP, 64, "64-bit floating-point"},
        {"uint32.tif", SAMPLEFORMAT_UINT, 32, "32-bit integer"},
        {"int32.tif", SAMPLEFORMAT_INT, 32, "32-bit signed integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIFF* tif = TIFFOpen(file(c.name).c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, c.format);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
        Bytes strip(size_t(8) * 4 * 3 * c.bits / 8, 0x20);
        ASSERT_GE(TIFFWriteEncodedStrip(tif, 0, strip.data(), tmsize_t(strip.size())), 0);
        TIFFClose(tif);
        for (const bool thumbnail : {false, true}) {
            ImageHandler h;
            bool failed = false;
            std::string text;
            EXPECT_FALSE(thumbnail ? h.loadBatchImage(file(c.name), 200.0f, nullptr, failed, text)
                                   : h.loadMainImage(file(c.name), nullptr, failed, text));
            EXPECT_TRUE(failed);
            EXPECT_EQ(text, std::string(c.name) + " cannot be read: TIFF pictures with " + c.samples +
                                " samples are not supported (8- or 16-bit integer and 32-bit floating-point ones are)");
        }
    }
}

// An OpenEXR picture stores its colours multiplied by its alpha: they are
// read as the colours themselves, the alpha kept apart, so that the result
// of a partly transparent photo is no darker than the photo.
TEST_F(ImageHandlerTest, OpenExrColoursAreReadAsTheColoursThemselves)
{
    struct Column {
        float alpha;
        std::array<float, 3> read;  // the colours the main image holds
    };
    const Column columns[] = {{1.0f, {0.8f, 0.6f, 0.5f}}, {0.5f, {0.8f, 0.6f, 0.5f}}, {0.25f, {0.8f, 0.6f, 0.5f}},
                              {0.0f, {0.0f, 0.0f, 0.0f}}};
    const int width = static_cast<int>(std::size(columns));
    FIBITMAP* bitmap = FreeImage_AllocateT(FIT_RGBAF, width, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < width; ++x) {
            const float a = columns[x].alpha;
            reinterpret_cast<FIRGBAF*>(FreeImage_GetScanLine(bitmap, y))[x] = {0.8f * a, 0.6f * a, 0.5f * a, a};
        }
    ASSERT_TRUE(FreeImage_Save(FIF_EXR, bitmap, file("premultiplied.exr").c_str(), 0));
    FreeImage_Unload(bitmap);
    ImageHandler main;
    ASSERT_TRUE(main.loadMainImage(file("premultiplied.exr"), nullptr, errorFlag, errorText)) << errorText;
    ASSERT_EQ(main.image.width, width);
    ASSERT_EQ(main.sourceAlpha.size(), size_t(width) * 2);
    for (int x = 0; x < width; ++x) {
        SCOPED_TRACE("alpha " + std::to_string(columns[x].alpha));
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(main.image.data[3 * x + c], columns[x].read[static_cast<size_t>(c)], 1e-3);
        EXPECT_NEAR(main.sourceAlpha[static_cast<size_t>(x)] / 65535.0, columns[x].alpha, 1e-4);
    }
    EXPECT_FALSE(errorFlag);
}

// A PFM (colour "PF" or grey "Pf", little- or big-endian by the sign of its
// scale) stores its rows bottom to top: its first row is the picture's
// bottom one, in the main image and in the thumbnail.
TEST_F(ImageHandlerTest, PfmRowsAreReadBottomToTop)
{
    const int width = 3;
    const int height = 4;
    auto value = [](int x, int y) { return 0.1f * static_cast<float>(x) + 0.2f * static_cast<float>(y); };
    for (const bool colour : {true, false}) {
        for (const bool bigEndian : {false, true}) {
            const std::string name = std::string(colour ? "colour" : "grey") + (bigEndian ? "-be" : "-le") + ".pfm";
            SCOPED_TRACE(name);
            std::string bytes = std::string(colour ? "PF" : "Pf") + "\n" + std::to_string(width) + " " +
                                std::to_string(height) + "\n" + (bigEndian ? "1.0" : "-1.0") + "\n";
            for (int y = height - 1; y >= 0; --y)
                for (int x = 0; x < width; ++x)
                    for (int c = 0; c < (colour ? 3 : 1); ++c) {
                        const float v = value(x, y) + (colour ? 0.05f * static_cast<float>(c) : 0.0f);
                        uint32_t bits = 0;
                        std::memcpy(&bits, &v, sizeof bits);
                        for (int i = 0; i < 4; ++i)
                            bytes += static_cast<char>(bits >> (8 * (bigEndian ? 3 - i : i)));
                    }
            velk_test::writeFile(file(name), bytes);

            ImageHandler main;
            ASSERT_TRUE(main.loadMainImage(file(name), nullptr, errorFlag, errorText)) << errorText;
            ASSERT_EQ(main.image.width, width);
            ASSERT_EQ(main.image.height, height);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    for (int c = 0; c < 3; ++c)
                        EXPECT_FLOAT_EQ(main.image.data[3 * (size_t(y) * width + size_t(x)) + size_t(c)],
                                        value(x, y) + (colour ? 0.05f * static_cast<float>(c) : 0.0f))
                            << x << "," << y << " channel " << c;

            ImageHandler thumbnail;
            ASSERT_TRUE(thumbnail.loadBatchImage(file(name), 200.0f, nullptr, errorFlag, errorText)) << errorText;
            ASSERT_EQ(thumbnail.image.height, height);
            EXPECT_FLOAT_EQ(thumbnail.image.data[0], value(0, 0));
            EXPECT_FLOAT_EQ(thumbnail.image.data[4 * (size_t(height - 1) * width)], value(0, height - 1));
        }
    }
    EXPECT_FALSE(errorFlag);
}

// A PNG result keeps the photo's precision: 16 bits a channel for a photo of
// more than 8 (16-bit or float), 8 for an 8-bit one. Save writes over the
// photo itself, which must not lose half its bits to a retouch.
TEST_F(ImageHandlerTest, PngResultsOfDeepPhotosKeepSixteenBits)
{
    FIBITMAP* rgb16 = FreeImage_AllocateT(FIT_RGB16, 7, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            reinterpret_cast<FIRGB16*>(FreeImage_GetScanLine(rgb16, y))[x] =
                FIRGB16{WORD(x * 9000 + y + 1), WORD(y * 12000 + 7), WORD(65535 - x * 321)};
    struct Case {
        const char* photo;
        FIBITMAP* bitmap;
        FREE_IMAGE_TYPE resultType;
        double tolerance;  // in 16-bit units
    };
    const Case cases[] = {
        {"rgb16.png", FreeImage_Clone(rgb16), FIT_RGB16, 1.0},
        {"rgb16.tif", FreeImage_Clone(rgb16), FIT_RGB16, 1.0},
        {"rgbf.tif", FreeImage_ConvertToRGBF(rgb16), FIT_RGB16, 1.0},
        {"grey16.png", FreeImage_ConvertToUINT16(rgb16), FIT_RGB16, 1.0},
        {"rgb8.png", FreeImage_ConvertTo24Bits(rgb16), FIT_BITMAP, 257.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.photo);
        ASSERT_NE(c.bitmap, nullptr);
        // FreeImage turns no float bitmap into RGB16; the float copy is exact.
        FIBITMAP* expected = FreeImage_GetImageType(c.bitmap) == FIT_RGBF ? FreeImage_Clone(rgb16)
                                                                         : FreeImage_ConvertToRGB16(c.bitmap);
        ASSERT_NE(expected, nullptr);
        saveAndUnload(c.bitmap, FreeImage_GetFIFFromFilename(c.photo), file(c.photo));
        ImageHandler h;
        ASSERT_TRUE(h.loadMainImage(file(c.photo), nullptr, errorFlag, errorText));
        outputFromImage(h);
        ASSERT_TRUE(saveAll(h, file("result.png"), false, errorText)) << errorText;
        FIBITMAP* back = FreeImage_Load(FIF_PNG, file("result.png").c_str(), 0);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(FreeImage_GetImageType(back), c.resultType);
        FIBITMAP* got = FreeImage_ConvertToRGB16(back);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x) {
                const FIRGB16 want = reinterpret_cast<const FIRGB16*>(FreeImage_GetScanLine(expected, y))[x];
                const FIRGB16 have = reinterpret_cast<const FIRGB16*>(FreeImage_GetScanLine(got, y))[x];
                EXPECT_NEAR(have.red, want.red, c.tolerance) << x << "," << y;
                EXPECT_NEAR(have.green, want.green, c.tolerance) << x << "," << y;
                EXPECT_NEAR(have.blue, want.blue, c.tolerance) << x << "," << y;
            }
        FreeImage_Unload(got);
        FreeImage_Unload(back);
        FreeImage_Unload(expected);
    }
    FreeImage_Unload(rgb16);
    EXPECT_FALSE(errorFlag);
}

// A photo's transparency reaches a PNG or TIFF result as it was (a cut-out
// portrait stays cut out), unless the mask takes the alpha channel; a format
// without alpha drops it, and an opaque photo gets no alpha channel, nor
// does a 32-bit BMP or TGA whose fourth byte is 0 everywhere (unused, not
// alpha).
TEST_F(ImageHandlerTest, ResultsKeepThePhotosTransparency)
{
    // Alpha across: 0 at the left, 255 (65535) at the right.
    auto alphaAt = [](int x, int bits) { return x * ((1 << bits) - 1) / 15; };
    FIBITMAP* rgba8 = FreeImage_Allocate(16, 4, 32);
    FIBITMAP* rgba16 = FreeImage_AllocateT(FIT_RGBA16, 16, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) {
            BYTE* p = FreeImage_GetScanLine(rgba8, y) + 4 * x;
            p[FI_RGBA_RED] = 200;
            p[FI_RGBA_GREEN] = 150;
            p[FI_RGBA_BLUE] = 120;
            p[FI_RGBA_ALPHA] = static_cast<BYTE>(alphaAt(x, 8));
            reinterpret_cast<FIRGBA16*>(FreeImage_GetScanLine(rgba16, y))[x] = {51400, 38550, 30840,
                                                                               static_cast<WORD>(alphaAt(x, 16))};
        }
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, rgba8, file("rgba8.png").c_str(), 0));
    ASSERT_TRUE(FreeImage_Save(FIF_BMP, rgba8, file("rgba8.bmp").c_str(), 0));
    ASSERT_TRUE(FreeImage_Save(FIF_TIFF, rgba16, file("rgba16.tif").c_str(), 0));
    // A palette picture whose entry 0 is transparent, in the left half.
    FIBITMAP* palette = FreeImage_Allocate(16, 4, 8);
    FreeImage_GetPalette(palette)[1] = RGBQUAD{120, 150, 200, 0};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x)
            FreeImage_GetScanLine(palette, y)[x] = x < 8 ? 0 : 1;
    BYTE table[2] = {0, 255};
    FreeImage_SetTransparencyTable(palette, table, 2);
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, palette, file("palette.png").c_str(), 0));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x)
            FreeImage_GetScanLine(rgba8, y)[4 * x + FI_RGBA_ALPHA] = 255;
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, rgba8, file("opaque.png").c_str(), 0));
    // A 32-bit BMP as Windows writes it: the fourth byte unused, 0 everywhere.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x)
            FreeImage_GetScanLine(rgba8, y)[4 * x + FI_RGBA_ALPHA] = 0;
    ASSERT_TRUE(FreeImage_Save(FIF_BMP, rgba8, file("unused-fourth-byte.bmp").c_str(), 0));
    ASSERT_TRUE(FreeImage_Save(FIF_TARGA, rgba8, file("unused-fourth-byte.tga").c_str(), 0));
    FreeImage_Unload(rgba8);
    FreeImage_Unload(rgba16);
    FreeImage_Unload(palette);

    struct Case {
        const char* photo;
        const char* result;
        bool mask;
        std::function<int(int x)> alpha;  // the result's alpha in its own bits; -1: no alpha channel
    };
    const Case cases[] = {
        {"rgba8.png", "a.png", false, [&](int x) { return alphaAt(x, 8); }},
        {"rgba8.png", "a.tif", false, [&](int x) { return alphaAt(x, 8) * 257; }},
        {"rgba16.tif", "b.tif", false, [&](int x) { return alphaAt(x, 16); }},
        {"rgba16.tif", "b.png", false, [&](int x) { return alphaAt(x, 16); }},
        {"palette.png", "c.png", false, [](int x) { return x < 8 ? 0 : 255; }},
        {"rgba8.png", "d.jpg", false, [](int) { return -1; }},
        {"opaque.png", "e.tif", false, [](int) { return -1; }},
        {"rgba8.bmp", "g.png", false, [&](int x) { return alphaAt(x, 8); }},
        {"unused-fourth-byte.bmp", "h.png", false, [](int) { return -1; }},
        {"unused-fourth-byte.bmp", "h.tif", false, [](int) { return -1; }},
        {"unused-fourth-byte.tga", "i.png", false, [](int) { return -1; }},
        // The mask's fourth channel of 0.5 takes the place of the photo's alpha.
        {"rgba8.png", "f.png", true, [](int) { return 127; }},
        {"rgba16.tif", "f.tif", true, [](int) { return 32767; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.photo) + " to " + c.result);
        ImageHandler h;
        ASSERT_TRUE(h.loadMainImage(file(c.photo), nullptr, errorFlag, errorText));
        outputFromImage(h, 0.5f);
        ASSERT_TRUE(saveAll(h, file(c.result), c.mask, errorText)) << errorText;
        const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(c.result);
        FIBITMAP* back = FreeImage_Load(format, file(c.result).c_str(), 0);
        ASSERT_NE(back, nullptr);
        const FREE_IMAGE_TYPE type = FreeImage_GetImageType(back);
        const bool hasAlpha = type == FIT_RGBA16 || (type == FIT_BITMAP && FreeImage_GetBPP(back) == 32);
        for (int x = 0; x < 16; ++x) {
            const int want = c.alpha(x);
            if (want < 0) {
                EXPECT_FALSE(hasAlpha);
                break;
            }
            ASSERT_TRUE(hasAlpha);
            const BYTE* row = FreeImage_GetScanLine(back, 1);
            const int got = type == FIT_RGBA16 ? reinterpret_cast<const FIRGBA16*>(row)[x].alpha
                                               : row[4 * x + FI_RGBA_ALPHA];
            EXPECT_EQ(got, want) << "x " << x;
        }
        FreeImage_Unload(back);
    }
    // Its thumbnail is no more transparent than its result.
    ImageHandler thumbnail;
    ASSERT_TRUE(thumbnail.loadBatchImage(file("unused-fourth-byte.bmp"), 200.0f, nullptr, errorFlag, errorText));
    EXPECT_EQ(thumbnail.image.data[3], 1.0f);
    EXPECT_FALSE(errorFlag);
}

// A tiled TIFF's tile may reach far past a small picture, and with many
// samples a pixel the buffer it is decoded through can take far more memory
// than the picture: a 16 x 16 picture in 4112 x 4112 tiles of twelve float
// samples asks for 800 MB. Under a cap of 512 MB it is refused before
// decoding, while an ordinary tiled photo still loads.
TEST_F(ImageHandlerTest, TiffTileBeyondTheMemoryThereIsIsRefusedBeforeDecoding)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TIFF* tif = TIFFOpen(file("huge-tiles.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 16);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 12);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 4112);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 4112);
    // The tile's bytes are not all there: the file is refused before they are read.
    Bytes start(64, 0);
    ASSERT_GT(TIFFWriteRawTile(tif, 0, start.data(), tmsize_t(start.size())), 0);
    TIFFClose(tif);
    const TiffLayout ordinary = {"tiled.tif", TiffKind::Rgb, 8, SAMPLEFORMAT_UINT, false, false, true};
    writeTiffLayout(file(ordinary.name), ordinary);

    auto loadUnderACap = [&] {
        capAddressSpace(rlim_t(512) << 20);
        ImageHandler small;
        const bool smallLoaded = small.loadMainImage(file(ordinary.name), nullptr, errorFlag, errorText);
        ImageHandler huge;
        const bool loaded = huge.loadMainImage(file("huge-tiles.tif"), nullptr, errorFlag, errorText);
        std::fprintf(stderr, "small %d, huge %d, '%s'\n", smallLoaded, loaded, errorText.c_str());
        std::_Exit(smallLoaded && !loaded && errorFlag && errorText == "Not enough memory RAM!" ? 0 : 1);
    };
    EXPECT_EXIT(loadUnderACap(), ::testing::ExitedWithCode(0), "");
}

// The memory check of the main image counts what the retouching run and the
// writing of its result take (40 bytes a pixel and more), not only the
// loading (27 for an 8-bit photo): a photo accepted with less was then
// retouched past the memory there was, and the process killed without a
// word. With the address space left for 34 bytes a pixel a 4-megapixel photo
// is refused with the out-of-memory text; with 80 it loads.
TEST_F(ImageHandlerTest, PhotoWhoseRetouchingExceedsTheMemoryThereIsIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int kSide = 2000;
    saveAndUnload(makeBitmap(kSide, kSide, [](int x, int y) { return rgb(BYTE(x), BYTE(y), 90); }), FIF_BMP,
                  file("photo.bmp"));
    saveAndUnload(makeBitmap(8, 8, [](int x, int y) { return rgb(BYTE(x), BYTE(y), 90); }), FIF_BMP,
                  file("small.bmp"));
    auto loadUnderCaps = [&] {
        // The conversion's threads are started before the address space is measured.
        ImageHandler warm;
        const bool small = warm.loadMainImage(file("small.bmp"), nullptr, errorFlag, errorText);
        const rlim_t pixels = rlim_t(kSide) * kSide;
        capAddressSpace(34 * pixels);
        ImageHandler refused;
        const bool loadedShort = refused.loadMainImage(file("photo.bmp"), nullptr, errorFlag, errorText);
        const std::string shortText = errorText;
        capAddressSpace(80 * pixels);
        bool flag = false;
        std::string text;
        ImageHandler loaded;
        const bool loadedInFull = loaded.loadMainImage(file("photo.bmp"), nullptr, flag, text);
        std::fprintf(stderr, "small %d, short %d '%s', full %d '%s'\n", small, loadedShort, shortText.c_str(),
                     loadedInFull, text.c_str());
        std::_Exit(small && !loadedShort && shortText == "Not enough memory RAM!" && loadedInFull ? 0 : 1);
    };
    EXPECT_EXIT(loadUnderCaps(), ::testing::ExitedWithCode(0), "");
}

// What a TIFF carries besides its pixels reaches the retouched file as it
// did through FreeImage's decoder: the XMP packet in every format, the IPTC
// record in a JPEG and a TIFF, the resolution, and the date in a PNG. (The
// TIFF writer kept the first quarter of the record alone: its caption and
// keywords were lost.)
// A JPEG's EXIF block of any length one segment holds (up to 65533 bytes)
// reaches the saved JPEG whole, in one segment: FreeImage's writer cut a
// block of more than 65504 bytes into pieces, the later ones without the
// "Exif" mark that readers look for, so the block's end was lost.
TEST_F(ImageHandlerTest, LongExifBlockIsSavedWholeInOneSegment)
{
    FIBITMAP* picture = makeBitmap(16, 8, [](int x, int y) { return rgb(BYTE(x * 16), BYTE(y * 32), 90); });
    const Bytes plain = jpegBytes(picture);
    FreeImage_Unload(picture);
    ASSERT_EQ(plain[2], 0xFF);
    ASSERT_EQ(plain[3], 0xE0);  // the JFIF segment, 18 bytes
    for (const size_t length : {size_t(65504), size_t(65505), size_t(65533)}) {
        SCOPED_TRACE(length);
        // Orientation 1 and then bytes past the directories, as a camera's
        // maker notes fill a block; the last one marks its end.
        Bytes block = exifBlock(1);
        block.resize(length, 0x5A);
        block.back() = 0xE7;
        Bytes photo(plain.begin(), plain.begin() + 20);
        photo.insert(photo.end(), {0xFF, 0xE1, BYTE((length + 2) >> 8), BYTE((length + 2) & 0xFF)});
        photo.insert(photo.end(), block.begin(), block.end());
        photo.insert(photo.end(), plain.begin() + 20, plain.end());
        velk_test::writeFile(file("long-exif.jpg"), std::string(photo.begin(), photo.end()));

        ImageHandler h;
        ASSERT_TRUE(h.loadMainImage(file("long-exif.jpg"), nullptr, errorFlag, errorText)) << errorText;
        outputFromImage(h);
        ASSERT_TRUE(saveAll(h, file("saved.jpg"), false, errorText)) << errorText;

        const Bytes saved = fileBytes(file("saved.jpg"));
        std::vector<Bytes> exifSegments;
        for (size_t at = 2; at + 4 <= saved.size() && saved[at] == 0xFF && saved[at + 1] != 0xDA;) {
            const size_t segment = (size_t(saved[at + 2]) << 8) | saved[at + 3];
            if (saved[at + 1] == 0xE1 && at + 2 + segment <= saved.size() &&
                std::memcmp(saved.data() + at + 4, "http", 4) != 0)  // not the XMP packet
                exifSegments.emplace_back(saved.begin() + long(at + 4), saved.begin() + long(at + 2 + segment));
            at += 2 + segment;
        }
        ASSERT_EQ(exifSegments.size(), 1u);
        EXPECT_TRUE(exifSegments[0] == block);
        FIBITMAP* again = FreeImage_Load(FIF_JPEG, file("saved.jpg").c_str(), 0);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(FreeImage_GetWidth(again), 16u);
        FreeImage_Unload(again);
    }
    EXPECT_FALSE(errorFlag);
}

TEST_F(ImageHandlerTest, TiffMetadataReachesTheSavedFile)
{
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                            "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                            "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='image/tiff'/>"
                            "</rdf:RDF></x:xmpmeta>";
    const Bytes iptc = {0x1C, 2, 0, 0, 2, 0, 4, 0x1C, 2, 120, 0, 9, 'A', ' ', 'c', 'a', 'p', 't', 'i', 'o', 'n',
                        0x1C, 2, 25, 0, 4, 's', 'k', 'i', 'n', 0x1C, 2, 25, 0, 5, 'l', 'i', 'g', 'h', 't'};
    TIFF* tif = TIFFOpen(file("tagged.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
    TIFFSetField(tif, TIFFTAG_DATETIME, "2024:01:02 13:04:05");
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XMLPACKET, uint32_t(xmp.size()), xmp.data());
    TIFFSetField(tif, TIFFTAG_RICHTIFFIPTC, uint32_t(iptc.size()), iptc.data());
    Bytes pixels(8 * 4 * 3, 90);
    ASSERT_GE(TIFFWriteEncodedStrip(tif, 0, pixels.data(), tmsize_t(pixels.size())), 0);
    TIFFClose(tif);

    ASSERT_TRUE(handler.loadMainImage(file("tagged.tif"), nullptr, errorFlag, errorText));
    for (const auto& [format, name] : {std::pair{FIF_JPEG, "saved.jpg"}, {FIF_PNG, "saved.png"}, {FIF_TIFF, "saved.tif"}}) {
        SCOPED_TRACE(name);
        const std::string path = file(name);
        outputFromImage(handler);
        ASSERT_TRUE(saveAll(handler, path, false, errorText)) << errorText;
        FIBITMAP* back = FreeImage_Load(format, path.c_str(), FIF_LOAD_NOPIXELS);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(xmpOf(back).substr(0, xmp.size()), xmp);
        EXPECT_EQ(FreeImage_GetDotsPerMeterX(back), 11811u);  // 300 dpi
        FITAG* tag = nullptr;
        if (format == FIF_JPEG || format == FIF_TIFF) {
            // A TIFF's record is read back as the engine reads it: FreeImage's
            // own TIFF reader takes four times its length.
            ImageHandler again;
            FIBITMAP* withIptc = back;
            if (format == FIF_TIFF) {
                ASSERT_TRUE(again.loadMainImage(path, nullptr, errorFlag, errorText));
                withIptc = again.source;
            }
            ASSERT_TRUE(FreeImage_GetMetadata(FIMD_IPTC, withIptc, "Caption-Abstract", &tag));
            EXPECT_EQ(std::string(static_cast<const char*>(FreeImage_GetTagValue(tag)), FreeImage_GetTagLength(tag)),
                      "A caption");
            ASSERT_TRUE(FreeImage_GetMetadata(FIMD_IPTC, withIptc, "Keywords", &tag));
            const std::string keywords = static_cast<const char*>(FreeImage_GetTagValue(tag));
            EXPECT_TRUE(keywords == "skin;light" || keywords == "light;skin") << keywords;
        }
        if (format == FIF_PNG) {
            ASSERT_TRUE(FreeImage_GetMetadata(FIMD_EXIF_MAIN, back, "DateTime", &tag));
            EXPECT_EQ(std::string(static_cast<const char*>(FreeImage_GetTagValue(tag))), "2024:01:02 13:04:05");
        }
        FreeImage_Unload(back);
    }
    EXPECT_FALSE(errorFlag);
}

// A write cut short (here by the file-size limit, as a full disk would) must
// leave the user's original as it was and no temporary file behind.
TEST_F(ImageHandlerTest, FailedWriteLeavesTheOriginalUntouched)
{
    std::mt19937 random(12);
    FIBITMAP* noise = makeBitmap(256, 256, [&](int, int) {
        const unsigned v = random();
        return rgb(BYTE(v >> 24), BYTE(v >> 16), BYTE(v >> 8));
    });
    ASSERT_TRUE(FreeImage_Save(FIF_TIFF, noise, file("photo.tif").c_str(), 0));
    saveAndUnload(noise, FIF_PNG, file("photo.png"));

    // A full disk, as a file size limit: the TIFF writer seeks before each of
    // its strips and does not look at what the seek's write-out answered.
    for (const char* name : {"photo.png", "photo.tif"}) {
        SCOPED_TRACE(name);
        const std::string original = velk_test::readFile(file(name));
        ASSERT_GT(original.size(), 100000u);
        ASSERT_TRUE(handler.loadMainImage(file(name), nullptr, errorFlag, errorText));
        outputFromImage(handler);
        ASSERT_TRUE(handler.PrepareDataForSaving(file(name), false, errorText));
        ASSERT_TRUE(handler.SaveImageICC(errorText));

        std::string error;
        EXPECT_FALSE(writeUnderSizeLimit(handler, file(name), error));
        EXPECT_NE(error.find("Failed to write " + file(name) + ": File too large"), std::string::npos) << error;
        EXPECT_EQ(velk_test::readFile(file(name)), original);
        int entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
            ++entries;
        EXPECT_EQ(entries, 2);
    }
    const std::string original = velk_test::readFile(file("photo.png"));
    std::string error;

    // A target that is no plain file stays what it is.
    ASSERT_EQ(mkfifo(file("pipe.png").c_str(), 0600), 0);
    outputFromImage(handler);
    ASSERT_TRUE(handler.PrepareDataForSaving(file("pipe.png"), false, errorText));
    ASSERT_TRUE(handler.SaveImageICC(errorText));
    EXPECT_FALSE(handler.WriteImageFile(file("pipe.png"), error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::is_fifo(file("pipe.png")));
    // Nor is a file the user may not write replaced (root may write it anyway).
    if (geteuid() != 0) {
        outputFromImage(handler);
        ASSERT_TRUE(handler.PrepareDataForSaving(file("photo.png"), false, errorText));
        ASSERT_TRUE(handler.SaveImageICC(errorText));
        chmod(file("photo.png").c_str(), 0444);
        EXPECT_FALSE(handler.WriteImageFile(file("photo.png"), error));
        EXPECT_EQ(velk_test::readFile(file("photo.png")), original);
    }
}

// The write goes through a temporary file beside the target; a target name
// as long as the folder allows must still be written, over the old file too,
// and a longer one is refused as a failed write, leaving nothing behind.
TEST_F(ImageHandlerTest, TargetNameOfTheLongestLengthIsWritten)
{
    saveAndUnload(makeBitmap(4, 3, [](int x, int y) { return rgb(BYTE(x * 60), BYTE(y * 80), 7); }), FIF_PNG,
                  file("photo.png"));
    const std::string longest = std::string(255 - 4, 'n') + ".png";
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "new file" : "replacing it");
        ASSERT_TRUE(handler.loadMainImage(file("photo.png"), nullptr, errorFlag, errorText));
        outputFromImage(handler);
        std::string error;
        EXPECT_TRUE(saveAll(handler, file(longest), false, error)) << error;
        FIBITMAP* back = FreeImage_Load(FIF_PNG, file(longest).c_str(), 0);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(FreeImage_GetWidth(back), 4u);
        FreeImage_Unload(back);
    }
    const std::string tooLong = "n" + longest;
    outputFromImage(handler);
    std::string error;
    // Refused before anything is converted, as a format the name gives that
    // cannot be written is.
    EXPECT_FALSE(saveAll(handler, file(tooLong), false, error));
    EXPECT_EQ(error, "the file name " + tooLong + " is 256 bytes long, more than the 255 a file name can have");
    EXPECT_EQ(handler.destination, nullptr);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++entries;
    EXPECT_EQ(entries, 2);
}

// libtiff's messages never reach standard error: its warnings about a
// TIFF's private tags go to the diagnostic log while logging is on, and the
// errors of a write cut short (as by a full disk) become the save's one line.
TEST_F(ImageHandlerTest, TiffLibraryMessagesGoToTheLogAndTheSavesError)
{
    Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 10, 0};
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
        const Bytes e = {BYTE(tag), BYTE(tag >> 8), BYTE(type), 0, 1, 0, 0, 0,
                         BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
        tiff.insert(tiff.end(), e.begin(), e.end());
    };
    entry(256, 4, 2);
    entry(257, 4, 2);
    entry(258, 3, 8);
    entry(259, 3, 1);
    entry(262, 3, 1);
    entry(273, 4, 8 + 2 + 10 * 12 + 4);
    entry(277, 3, 1);
    entry(278, 4, 2);
    entry(279, 4, 4);
    entry(65000, 4, 7);  // a private tag libtiff does not know
    tiff.insert(tiff.end(), {0, 0, 0, 0, 10, 80, 160, 240});
    velk_test::writeFile(file("private.tif"), std::string(tiff.begin(), tiff.end()));

    const std::string log = folders::logFolder() + "/ailayers.log";
    for (const char* logging : {"0", "1"}) {
        SCOPED_TRACE(logging);
        std::filesystem::remove(log);
        setToReg(settings::kInferenceSection, "logging", logging);
        ImageHandler h;
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(h.loadMainImage(file("private.tif"), nullptr, errorFlag, errorText));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        const std::string text = velk_test::readFile(log);
        EXPECT_EQ(text.find("libtiff warning: ") != std::string::npos, logging[0] == '1') << text;
    }
    setToReg(settings::kInferenceSection, "logging", "0");

    std::mt19937 random(3);
    FIBITMAP* noise = makeBitmap(256, 256, [&](int, int) {
        const unsigned v = random();
        return rgb(BYTE(v >> 24), BYTE(v >> 16), BYTE(v >> 8));
    });
    saveAndUnload(noise, FIF_PNG, file("noise.png"));
    ASSERT_TRUE(handler.loadMainImage(file("noise.png"), nullptr, errorFlag, errorText));
    outputFromImage(handler);
    ASSERT_TRUE(handler.PrepareDataForSaving(file("noise.tif"), false, errorText));
    ASSERT_TRUE(handler.SaveImageICC(errorText));
    std::string error;
    ::testing::internal::CaptureStderr();
    const bool written = writeUnderSizeLimit(handler, file("noise.tif"), error);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(written);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(error.rfind("Failed to write " + file("noise.tif") + ": ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// Another user who may write the photo's folder can plant links there; the
// writer never follows one at the target, nor at the engine's own folder.
TEST_F(ImageHandlerTest, LinksAtTheTargetAndAtTheEnginesOwnFolderAreNotFollowed)
{
    namespace fs = std::filesystem;
    saveAndUnload(makeBitmap(4, 3, [](int x, int y) { return rgb(BYTE(x * 60), BYTE(y * 80), 7); }), FIF_PNG,
                  file("photo.png"));
    const std::string elsewhere = velk_test::makeTempDir("victim");
    velk_test::writeFile(elsewhere + "/notes.txt", "notes");
    auto save = [&](const std::string& target, bool linkFreeFolder, std::string& error) {
        EXPECT_TRUE(handler.loadMainImage(file("photo.png"), nullptr, errorFlag, errorText));
        outputFromImage(handler);
        return handler.PrepareDataForSaving(target, false, error) && handler.SaveImageICC(error) &&
               handler.WriteImageFile(target, error, linkFreeFolder);
    };
    std::string error;

    fs::create_symlink(elsewhere + "/notes.txt", file("linked.png"));
    EXPECT_FALSE(save(file("linked.png"), false, error));
    EXPECT_NE(error.find("it is a symbolic link"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_symlink(file("linked.png")));
    EXPECT_EQ(velk_test::readFile(elsewhere + "/notes.txt"), "notes");

    fs::create_directory_symlink(elsewhere, file("Retouched"));
    EXPECT_FALSE(save(file("Retouched/photo_retouched.png"), true, error));
    EXPECT_NE(error.find("it is a symbolic link"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(elsewhere + "/photo_retouched.png"));
    // A folder the caller named is followed as named.
    EXPECT_TRUE(save(file("Retouched/chosen.png"), false, error)) << error;
    EXPECT_TRUE(fs::is_regular_file(elsewhere + "/chosen.png"));
}

// A save killed midway (here by the file-size limit's signal) leaves no
// partial file; names a killed save of an older build or another system
// left behind are removed by the next save of that target.
TEST_F(ImageHandlerTest, ASaveKilledMidwayLeavesNothingBehind)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::mt19937 random(5);
    FIBITMAP* noise = makeBitmap(256, 256, [&](int, int) {
        const unsigned v = random();
        return rgb(BYTE(v >> 24), BYTE(v >> 16), BYTE(v >> 8));
    });
    saveAndUnload(noise, FIF_PNG, file("photo.png"));
    const std::string original = velk_test::readFile(file("photo.png"));
    ASSERT_GT(original.size(), 100000u);
    ASSERT_TRUE(handler.loadMainImage(file("photo.png"), nullptr, errorFlag, errorText));
    outputFromImage(handler);
    ASSERT_TRUE(handler.PrepareDataForSaving(file("photo.png"), false, errorText));
    ASSERT_TRUE(handler.SaveImageICC(errorText));
    auto writeUnderASmallFileLimit = [&] {
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        rlimit small{};
        getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = 16384;
        setrlimit(RLIMIT_FSIZE, &small);
        std::signal(SIGXFSZ, SIG_DFL);
        std::string error;
        handler.WriteImageFile(file("photo.png"), error);
        std::_Exit(0);
    };
    EXPECT_EXIT(writeUnderASmallFileLimit(), ::testing::KilledBySignal(SIGXFSZ), "");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"photo.png"});
    EXPECT_EQ(velk_test::readFile(file("photo.png")), original);

    // Temporary names carry the writer's process id in hex.
    auto temporaryOf = [&](pid_t pid) {
        char name[64];
        std::snprintf(name, sizeof(name), ".photo.png.%x.Ab3dEf", static_cast<unsigned>(pid));
        return file(name);
    };
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string stale = temporaryOf(gone);
    const std::string running = temporaryOf(getppid());
    const std::string unrelated = file(".photo.png.notes");
    for (const std::string& path : {stale, running, unrelated})
        velk_test::writeFile(path, "partial");
    outputFromImage(handler);
    std::string error;
    ASSERT_TRUE(saveAll(handler, file("photo.png"), false, error)) << error;
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(running));
    EXPECT_TRUE(std::filesystem::exists(unrelated));
}

TEST(RawExifOrientation, OnlyAWellFormedOrientationEntryIsRewritten)
{
    Bytes little = exifBlock(6);
    ASSERT_TRUE(setRawExifOrientation(little.data(), little.size(), 1));
    EXPECT_EQ(little, exifBlock(1));

    Bytes big = exifBlock(8, true);
    ASSERT_TRUE(setRawExifOrientation(big.data(), big.size(), 1));
    EXPECT_EQ(big, exifBlock(1, true));

    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
    };
    const Case cases[] = {
        {"no signature", [](Bytes& b) { b[0] = 'X'; }},
        {"cut inside the entry", [](Bytes& b) { b.resize(20); }},
        {"IFD offset past the end", [](Bytes& b) { b[10] = 0xf0; b[13] = 0x7f; }},
        {"entry count past the end", [](Bytes& b) { b[14] = 0xff; b[15] = 0xff; b[16] = 0; }},
        {"orientation not a SHORT", [](Bytes& b) { b[18] = 4; }},
        {"bad byte order", [](Bytes& b) { b[6] = 'I'; b[7] = 'M'; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = exifBlock(6);
        c.damage(b);
        const Bytes damaged = b;
        EXPECT_FALSE(setRawExifOrientation(b.data(), b.size(), 1));
        EXPECT_EQ(b, damaged);
    }
}

// The TIFF structure of an EXIF block: IFD0 (orientation 6 and the EXIF
// sub-directory) at 8, the EXIF directory (a date stored apart from its
// entry) at 38, IFD1 (a thumbnail of 8 bytes) at 56, the date at 86, the
// thumbnail at 106; 114 bytes.
Bytes exifWithSubDirectory()
{
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0,
               2, 0,                                          // IFD0: 2 entries
               0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,      // orientation 6
               0x69, 0x87, 4, 0, 1, 0, 0, 0, 38, 0, 0, 0,     // EXIF directory at 38
               56, 0, 0, 0,                                   // IFD1 at 56
               1, 0,                                          // EXIF directory: 1 entry
               0x03, 0x90, 2, 0, 20, 0, 0, 0, 86, 0, 0, 0,    // date, 20 bytes at 86
               0, 0, 0, 0,
               2, 0,                                          // IFD1: 2 entries
               0x01, 0x02, 4, 0, 1, 0, 0, 0, 106, 0, 0, 0,    // thumbnail at 106
               0x02, 0x02, 4, 0, 1, 0, 0, 0, 8, 0, 0, 0,      // 8 bytes long
               0, 0, 0, 0};
    const char date[] = "2026:12:17 08:00:00";
    b.resize(114, 0xAB);
    std::memcpy(b.data() + 86, date, sizeof date);
    return b;
}

// What FreeImage reads past is a directory whose entries run past the
// block's end; what lies outside the block it passes over itself.
TEST(ExifBlockCheck, OnlyABlockWhoseDirectoriesStayInsideItIsSound)
{
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        bool sound;
    };
    auto set32 = [](Bytes& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    const Case cases[] = {
        {"as made", [](Bytes&) {}, true},
        {"IFD0's link back to itself", [&](Bytes& b) { set32(b, 34, 8); }, true},
        {"sub-directory pointing at IFD0", [&](Bytes& b) { set32(b, 30, 8); }, true},
        {"cut inside the header", [](Bytes& b) { b.resize(6); }, false},
        {"bad byte order", [](Bytes& b) { b[1] = 'M'; }, false},
        {"IFD0 past the end", [&](Bytes& b) { set32(b, 4, 4000); }, false},
        {"IFD0's count past the end", [&](Bytes& b) { set32(b, 4, 113); }, false},
        {"entry count past the end", [](Bytes& b) { b[8] = 0x4f; b[9] = 0x72; }, false},
        {"cut inside an entry", [](Bytes& b) { b.resize(30); }, false},
        {"cut inside the last directory's link", [](Bytes& b) { b.resize(84); }, false},
        {"value stored past the end", [&](Bytes& b) { set32(b, 48, 100); }, true},
        {"value size overflowing 32 bits", [&](Bytes& b) { b[42] = 12; set32(b, 44, 0x20000001u); }, true},
        {"sub-directory past the end", [&](Bytes& b) { set32(b, 30, 0xFFFFFFF0u); }, true},
        {"sub-directory's count past the end", [&](Bytes& b) { set32(b, 30, 113); }, false},
        {"sub-directory's entries past the end", [](Bytes& b) { b[38] = 0; b[39] = 0x70; }, false},
        {"thumbnail past the end", [&](Bytes& b) { set32(b, 66, 110); }, true},
        {"IFD1 link into the thumbnail's bytes", [&](Bytes& b) { set32(b, 34, 112); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = exifWithSubDirectory();
        c.change(b);
        EXPECT_EQ(image_files::exifBlockIsSound(b.data(), b.size()), c.sound);
    }
    const Bytes orientation = exifBlock(6);
    EXPECT_TRUE(image_files::exifBlockIsSound(orientation.data() + 6, orientation.size() - 6));
    const Bytes bigEndian = exifBlock(6, true);
    EXPECT_TRUE(image_files::exifBlockIsSound(bigEndian.data() + 6, bigEndian.size() - 6));
}

TEST(ConsoleCallback, DrawsSeventyCells)
{
    EXPECT_EQ(consoleProgressLine(50.0f), "[" + std::string(35, '=') + ">" + std::string(34, ' ') + "] 50 %\r");
    EXPECT_EQ(consoleProgressLine(0.0f), "[>" + std::string(69, ' ') + "] 0 %\r");
    EXPECT_EQ(consoleProgressLine(100.0f), "[" + std::string(70, '=') + "] 100 %\r");
}

}  // namespace


