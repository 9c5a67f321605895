// The engine's file road in standalone mode: opening the main image by path,
// the ICC change poll, and the staged saver, against real FreeImage files.
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <tiffio.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/PhotoEngine.h"
#include "tests/engine/engine_fakes.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

namespace {

const char* kSection = "File Road Test";

// Writes a 24-bit file whose pixel (x, y) has red 10*x, green 20*y, blue 7.
std::string writePicture(const std::string& path, int width, int height,
                         FREE_IMAGE_FORMAT format = FIF_PNG)
{
    FIBITMAP* bitmap = FreeImage_Allocate(width, height, 24);
    for (int y = 0; y < height; ++y) {
        BYTE* row = FreeImage_GetScanLine(bitmap, height - 1 - y);
        for (int x = 0; x < width; ++x) {
            row[x * 3 + FI_RGBA_RED] = static_cast<BYTE>(10 * x);
            row[x * 3 + FI_RGBA_GREEN] = static_cast<BYTE>(20 * y);
            row[x * 3 + FI_RGBA_BLUE] = 7;
        }
    }
    EXPECT_TRUE(FreeImage_Save(format, bitmap, path.c_str(), 0));
    FreeImage_Unload(bitmap);
    return path;
}

// An engine whose processing road is the plainest one: the adopted image is
// the result, and the output is the result with coverage 1 everywhere.
class FileEngine : public PhotoEngine {
public:
    FileEngine()
    {
        settingsSection = kSection;
        title = kSection;
        standalone = 1;
    }
    // The worker that opening a file starts runs this class's overrides.
    ~FileEngine() override { EndWorker(); }
    bool LoadTexture(image_template<float>& image) override
    {
        ++adopted;
        if (refuseImages)
            return false;
        resultImage.allocate(image.width, image.height, 3);
        std::copy(image.data, image.data + image.storageCount(), resultImage.data);
        return true;
    }
    bool GetOutputImage(image_template<float>& out, void (*progress)(void*, float), bool) override
    {
        ++outputRuns;
        if (progress)
            progress(this, 50.0f);
        if (outputFails || !GetOutputImageNonMasked(out, false))
            return false;
        out.data[3] = firstCoverage;
        return true;
    }
    float firstCoverage = 1.0f;  // fourth channel of the top-left pixel
    int adopted = 0;
    int outputRuns = 0;
    bool refuseImages = false;
    bool outputFails = false;
};

// A TIFF with an embedded sRGB profile; returns the profile's bytes.
std::vector<unsigned char> writeTiffWithProfile(const std::string& path, int width, int height)
{
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<unsigned char> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    writePicture(path, width, height, FIF_TIFF);
    FIBITMAP* bitmap = FreeImage_Load(FIF_TIFF, path.c_str(), 0);
    EXPECT_NE(FreeImage_CreateICCProfile(bitmap, bytes.data(), static_cast<long>(bytes.size())),
              nullptr);
    EXPECT_TRUE(FreeImage_Save(FIF_TIFF, bitmap, path.c_str(), 0));
    FreeImage_Unload(bitmap);
    return bytes;
}

std::vector<float> progressSeen;
void recordProgress(void*, float percent) { progressSeen.push_back(percent); }

bool hasToast(const std::string& content, const std::string& title)
{
    for (const ImGuiToast& toast : ImGui::notifications().snapshot()) {
        if (content == toast.content && title == toast.title)
            return true;
    }
    return false;
}

class FileRoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ImGui::ClearAllNotifications();
        progressSeen.clear();
        folder = velk_test::makeTempDir("files");
    }
    void TearDown() override { ImGui::ClearAllNotifications(); }
    std::string folder;
};

TEST_F(FileRoadTest, PluginModeRefusesFilesAndChangesNothing)
{
    const std::string path = writePicture(folder + "/photo.png", 4, 3);
    FileEngine engine;
    engine.standalone = 0;
    engine.currentPath = "kept";
    EXPECT_FALSE(engine.LoadMainTextureFromFile(path));
    EXPECT_EQ(engine.imageHandler.image.data, nullptr);
    EXPECT_EQ(engine.adopted, 0);
    EXPECT_EQ(engine.currentPath, "kept");
    EXPECT_EQ(engine.errorFlag.load(), 0);

    // A file dropped on the window keeps the host's photo.
    ASSERT_TRUE(engine.imageHandler.image.allocate(4, 3, 3));
    engine.LoadImageFromFile(path);
    EXPECT_NE(engine.imageHandler.image.data, nullptr);
}

TEST_F(FileRoadTest, StandaloneOpensFilesOneAfterAnother)
{
    const std::string first = writePicture(folder + "/first.png", 4, 3);
    const std::string second = writePicture(folder + "/second.tif", 5, 2, FIF_TIFF);
    FileEngine engine;
    ASSERT_TRUE(engine.LoadMainTextureFromFile(first));
    EXPECT_EQ(engine.currentPath, first);
    EXPECT_EQ(engine.imageHandler.image.width, 4);
    EXPECT_FLOAT_EQ(engine.imageHandler.image.data[3 * (4 * 2 + 1)], 10 / 255.0f);  // (1, 2) red

    ASSERT_TRUE(engine.LoadMainTextureFromFile(second));
    EXPECT_EQ(engine.currentPath, second);
    EXPECT_EQ(engine.imageHandler.image.width, 5);
    EXPECT_EQ(engine.resultImage.width, 5);

    // A file that does not decode leaves an empty editor and no path.
    velk_test::writeFile(folder + "/junk.png", "not a picture at all");
    EXPECT_FALSE(engine.LoadMainTextureFromFile(folder + "/junk.png"));
    EXPECT_TRUE(engine.currentPath.empty());
    EXPECT_EQ(engine.imageHandler.image.data, nullptr);

    // The road refusing the image: no current path either.
    engine.refuseImages = true;
    EXPECT_FALSE(engine.LoadMainTextureFromFile(first));
    EXPECT_TRUE(engine.currentPath.empty());

    engine.refuseImages = false;
    engine.LoadImageFromFile(first);
    EXPECT_EQ(engine.currentPath, first);
}

// A folder or a file that is no picture, dropped on the window by mistake,
// is not opened in place of the photo: the photo and the work on it stay,
// and a toast says why nothing opened.
TEST_F(FileRoadTest, DroppingSomethingThatIsNoPictureKeepsTheOpenPhoto)
{
    const std::string photo = writePicture(folder + "/photo.png", 4, 3);
    fs::create_directory(folder + "/Holiday");
    fs::create_directory(folder + "/folder.jpg");
    velk_test::writeFile(folder + "/notes.txt", "not a picture at all");
    FileEngine engine;
    for (const char* name : {"Holiday", "folder.jpg", "notes.txt"}) {
        SCOPED_TRACE(name);
        ImGui::ClearAllNotifications();
        engine.LoadImageFromFile(photo);
        ASSERT_EQ(engine.currentPath, photo);
        ASSERT_NE(engine.resultImage.data, nullptr);
        engine.resultImage.data[5] = 0.25f;  // a result not yet saved

        const std::string dropped = folder + "/" + name;
        engine.LoadImageFromFile(dropped);
        EXPECT_EQ(engine.currentPath, photo);
        EXPECT_EQ(engine.imageHandler.image.width, 4);
        ASSERT_NE(engine.resultImage.data, nullptr);
        EXPECT_EQ(engine.resultImage.data[5], 0.25f);
        EXPECT_TRUE(hasToast("Failed to load image " + dropped + ": not a picture; " + photo + " stays open",
                             std::string(kSection) + " Error"));
    }
    // A file of a picture format that does not decode still leaves an empty
    // editor, as a failed load does.
    velk_test::writeFile(folder + "/junk.png", "not a picture at all");
    engine.LoadImageFromFile(folder + "/junk.png");
    EXPECT_TRUE(engine.currentPath.empty());
}

// A JPEG that ends inside its picture opens (the decoder makes the rest
// grey), and the engine warns that it is cut short; the whole file does not.
TEST_F(FileRoadTest, AJpegCutShortOpensWithAWarning)
{
    const std::string whole = writePicture(folder + "/whole.jpg", 64, 64, FIF_JPEG);
    const std::string bytes = velk_test::readFile(whole);
    const std::string cut = folder + "/cut.jpg";
    velk_test::writeFile(cut, bytes.substr(0, bytes.size() / 2));
    FileEngine engine;
    ASSERT_TRUE(engine.LoadMainTextureFromFile(whole));
    EXPECT_TRUE(engine.TakeWarnings().empty());

    ASSERT_TRUE(engine.LoadMainTextureFromFile(cut));
    EXPECT_EQ(engine.imageHandler.image.width, 64);
    const std::vector<std::string> warnings = engine.TakeWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "cut.jpg is cut short: the part of the picture missing from the file is grey");

    ASSERT_TRUE(engine.LoadMainTextureFromFile(whole));
    EXPECT_TRUE(engine.TakeWarnings().empty());

    // A progressive JPEG holds the whole picture in its first scan and the
    // detail in the later ones: cut in those, nothing of it is grey.
    FIBITMAP* photo = FreeImage_Load(FIF_JPEG, whole.c_str(), 0);
    const std::string progressive = folder + "/progressive.jpg";
    ASSERT_TRUE(FreeImage_Save(FIF_JPEG, photo, progressive.c_str(), JPEG_PROGRESSIVE));
    FreeImage_Unload(photo);
    const std::string scans = velk_test::readFile(progressive);
    velk_test::writeFile(cut, scans.substr(0, scans.size() * 3 / 4));
    ASSERT_TRUE(engine.LoadMainTextureFromFile(cut));
    const std::vector<std::string> progressiveWarnings = engine.TakeWarnings();
    ASSERT_EQ(progressiveWarnings.size(), 1u);
    EXPECT_EQ(progressiveWarnings[0], "cut.jpg is cut short: the scans missing from the file leave the picture with "
                                      "less detail, and grey where even the first one ends");
    ASSERT_TRUE(engine.LoadMainTextureFromFile(progressive));
    EXPECT_TRUE(engine.TakeWarnings().empty());
}

// A TIFF of grey 8 x 4 pages, each with the given NewSubfileType.
void writeTiffPages(const std::string& path, std::initializer_list<uint32_t> kinds)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (uint32_t kind : kinds) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, kind);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
        std::vector<unsigned char> strip(8 * 4, 0x40);
        ASSERT_GE(TIFFWriteEncodedStrip(tif, 0, strip.data(), tmsize_t(strip.size())), 0);
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
}

// A GIF of `frames` 64 x 64 pictures, as FreeImage writes an animation.
void writeGifFrames(const std::string& path, int frames)
{
    FIMULTIBITMAP* gif = FreeImage_OpenMultiBitmap(FIF_GIF, path.c_str(), TRUE, FALSE);
    ASSERT_NE(gif, nullptr);
    for (int i = 0; i < frames; ++i) {
        FIBITMAP* frame = FreeImage_Allocate(64, 64, 8);
        FreeImage_AppendPage(gif, frame);
        FreeImage_Unload(frame);
    }
    FreeImage_CloseMultiBitmap(gif);
}

// An animated WebP of `frames` 8 x 8 frames, each FreeImage's picture, in
// the extended header, the animation chunk and a frame chunk each.
void writeWebpFrames(const std::string& path, int frames)
{
    const std::string still = writePicture(path + ".still.webp", 8, 8, FIF_WEBP);
    const std::string bytes = velk_test::readFile(still);
    ASSERT_GT(bytes.size(), 20u);
    const std::string image = bytes.substr(12);  // the VP8 or VP8L chunk
    auto le = [](uint32_t v, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    const std::string frame = le(0, 3) + le(0, 3) + le(7, 3) + le(7, 3) + le(100, 3) + le(0, 1) + image;
    std::string body = "WEBP" + ("VP8X" + le(10, 4) + le(0x02, 4) + le(7, 3) + le(7, 3)) +
                       ("ANIM" + le(6, 4) + le(0, 4) + le(0, 2));
    for (int i = 0; i < frames; ++i)
        body += "ANMF" + le(uint32_t(frame.size()), 4) + frame + std::string(frame.size() % 2, '\0');
    velk_test::writeFile(path, "RIFF" + le(uint32_t(body.size()), 4) + body);
}

// A file of several pages or frames opens with its first one, and the engine
// says that the result holds only it; a TIFF page with its reduced copy and
// its mask, or a GIF or WebP animation of one frame, is one picture.
TEST_F(FileRoadTest, AFileOfSeveralPicturesOpensItsFirstAndSaysSo)
{
    writeTiffPages(folder + "/pages.tif", {0, FILETYPE_PAGE, FILETYPE_PAGE});
    writeTiffPages(folder + "/reduced.tif", {0, FILETYPE_REDUCEDIMAGE, FILETYPE_MASK});
    writeGifFrames(folder + "/frames.gif", 3);
    writeGifFrames(folder + "/still.gif", 1);
    writeWebpFrames(folder + "/frames.webp", 2);
    writeWebpFrames(folder + "/still.webp", 1);
    const struct {
        const char* name;
        int width;
        const char* warning;
    } cases[] = {
        {"pages.tif", 8, "pages.tif holds 3 pictures: only the first is retouched, and the result holds it alone"},
        {"reduced.tif", 8, nullptr},
        {"frames.gif", 64, "frames.gif holds 3 pictures: only the first is retouched, and the result holds it alone"},
        {"still.gif", 64, nullptr},
        {"frames.webp", 8, "frames.webp holds 2 pictures: only the first is retouched, and the result holds it alone"},
        {"still.webp", 8, nullptr},
        {"frames.webp.still.webp", 8, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileEngine engine;
        ASSERT_TRUE(engine.LoadMainTextureFromFile(folder + "/" + c.name));
        EXPECT_EQ(engine.imageHandler.image.width, c.width);
        const std::vector<std::string> warnings = engine.TakeWarnings();
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], c.warning);
        } else {
            EXPECT_TRUE(warnings.empty()) << warnings[0];
        }
    }
}

// A BMP, PNM or uncompressed TGA file that ends inside its picture (a copy
// cut short) is refused, saying so, where FreeImage would give a picture that
// is black where the file ends; a BMP whose last row lacks its padding still
// opens.
TEST_F(FileRoadTest, ABmpPnmOrTgaCutShortIsRefusedAndSaysSo)
{
    const struct {
        FREE_IMAGE_FORMAT format;
        const char* name;
    } formats[] = {{FIF_BMP, "photo.bmp"}, {FIF_PPMRAW, "photo.ppm"}, {FIF_TARGA, "photo.tga"}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        // 13 pixels make a 39-byte row, padded to 40 in a BMP.
        const std::string whole = writePicture(folder + "/whole_" + f.name, 13, 20, f.format);
        const std::string bytes = velk_test::readFile(whole);
        const std::string cut = folder + "/" + f.name;
        FileEngine engine;
        ASSERT_TRUE(engine.LoadMainTextureFromFile(whole));
        EXPECT_EQ(engine.errorFlag.load(), 0) << engine.GetErrorText();

        velk_test::writeFile(cut, bytes.substr(0, bytes.size() / 2));
        EXPECT_FALSE(engine.LoadMainTextureFromFile(cut));
        EXPECT_EQ(engine.errorFlag.load(), 1);
        EXPECT_EQ(engine.GetErrorText(), std::string(f.name) + " is cut short: the file ends before its picture does");

        if (f.format == FIF_BMP) {
            engine.ClearError();
            velk_test::writeFile(cut, bytes.substr(0, bytes.size() - 1));
            ASSERT_TRUE(engine.LoadMainTextureFromFile(cut)) << engine.GetErrorText();
            EXPECT_EQ(engine.imageHandler.image.width, 13);
            EXPECT_EQ(engine.errorFlag.load(), 0) << engine.GetErrorText();
        }
    }
}

// A BMP with the later V4 or V5 header (as GIMP and ImageMagick write it),
// which FreeImage alone refuses, opens with its pixels; cut short, it is
// refused as the plain one is.
TEST_F(FileRoadTest, ABmpWithALaterHeaderOpens)
{
    const std::string plain = velk_test::readFile(writePicture(folder + "/plain.bmp", 13, 20, FIF_BMP));
    ASSERT_EQ(plain.substr(14, 4), std::string("\x28\0\0\0", 4));
    auto put32 = [](std::string& bytes, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>(value >> (8 * i));
    };
    for (const uint32_t header : {108u, 124u}) {
        SCOPED_TRACE(header);
        // The later fields (colour space, end points, gamma, intent, profile) zero.
        std::string later = plain.substr(0, 54) + std::string(header - 40, '\0') + plain.substr(54);
        put32(later, 2, static_cast<uint32_t>(later.size()));
        put32(later, 10, 14 + header);
        put32(later, 14, header);
        const std::string name = folder + "/v" + std::to_string(header) + ".bmp";
        velk_test::writeFile(name, later);
        FileEngine engine;
        ASSERT_TRUE(engine.LoadMainTextureFromFile(name)) << engine.GetErrorText();
        const image_template<float>& image = engine.imageHandler.image;
        ASSERT_EQ(image.width, 13);
        ASSERT_EQ(image.height, 20);
        for (const auto& [x, y] : {std::pair<int, int>{0, 0}, {12, 0}, {5, 19}, {12, 12}}) {
            const float* px = image.data + 3 * (size_t(y) * 13 + size_t(x));
            EXPECT_FLOAT_EQ(px[0], 10 * x / 255.0f) << x << "," << y;
            EXPECT_FLOAT_EQ(px[1], static_cast<BYTE>(20 * y) / 255.0f) << x << "," << y;
            EXPECT_FLOAT_EQ(px[2], 7 / 255.0f) << x << "," << y;
        }

        velk_test::writeFile(name, later.substr(0, later.size() / 2));
        EXPECT_FALSE(engine.LoadMainTextureFromFile(name));
        EXPECT_EQ(engine.GetErrorText(), "v" + std::to_string(header) +
                                             ".bmp is cut short: the file ends before its picture does");
    }
}

// An RLE8 BMP whose every row, the last one too, ends with an end of line
// before the end of the picture (as ImageMagick writes it, with the plain
// header or the V5 one), which FreeImage alone refuses, opens with its pixels.
TEST_F(FileRoadTest, AnRle8BmpWithAnEndOfLineAfterItsLastRowOpens)
{
    const int width = 5;
    const int height = 3;
    // Row r from the bottom: a run of two pixels of index r + 1, then three
    // pixels r + 2, r + 3, r + 4 stored as they are (padded to a whole word).
    auto indexAt = [&](int x, int y) {
        const int r = height - 1 - y;
        return x < 2 ? r + 1 : r + x;
    };
    auto colourOf = [](int index) { return std::array<int, 3>{index * 40, 255 - index * 40, 7}; };
    std::string pixels;
    for (int r = 0; r < height; ++r)
        pixels += std::string{2, char(r + 1), 0, 3, char(r + 2), char(r + 3), char(r + 4), 0, 0, 0};
    pixels += std::string{0, 1};
    for (const uint32_t header : {40u, 124u}) {
        SCOPED_TRACE(header);
        std::string palette;
        for (int i = 0; i < 256; ++i) {
            const std::array<int, 3> c = colourOf(i < 8 ? i : 0);
            palette += std::string{char(c[2]), char(c[1]), char(c[0]), 0};
        }
        auto put = [](std::string& bytes, uint32_t value, int size) {
            for (int i = 0; i < size; ++i)
                bytes += static_cast<char>(value >> (8 * i));
        };
        const uint32_t pixelsAt = 14 + header + 256 * 4;
        std::string file = "BM";
        put(file, pixelsAt + static_cast<uint32_t>(pixels.size()), 4);
        put(file, 0, 4);
        put(file, pixelsAt, 4);
        put(file, header, 4);
        put(file, width, 4);
        put(file, height, 4);
        put(file, 1, 2);
        put(file, 8, 2);
        put(file, 1, 4);  // RLE8
        put(file, static_cast<uint32_t>(pixels.size()), 4);
        put(file, 2835, 4);
        put(file, 2835, 4);
        put(file, 256, 4);
        put(file, 0, 4);
        file += std::string(header - 40, '\0') + palette + pixels;
        const std::string name = folder + "/rle8-" + std::to_string(header) + ".bmp";
        velk_test::writeFile(name, file);

        FileEngine engine;
        ASSERT_TRUE(engine.LoadMainTextureFromFile(name)) << engine.GetErrorText();
        const image_template<float>& image = engine.imageHandler.image;
        ASSERT_EQ(image.width, width);
        ASSERT_EQ(image.height, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const float* px = image.data + 3 * (size_t(y) * width + size_t(x));
                const std::array<int, 3> want = colourOf(indexAt(x, y));
                for (int c = 0; c < 3; ++c)
                    EXPECT_FLOAT_EQ(px[c], want[size_t(c)] / 255.0f) << x << "," << y;
            }
    }
}

// A photo opened from the batch list's strip (the list waiting, 2, or
// stopped, 4) is shown in its colour space too; a batch run (3) loads its
// files into the engine's image on its own thread.
TEST_F(FileRoadTest, ProfileChangeIsReportedOutsideBatchRuns)
{
    FileEngine engine;
    const struct {
        uint32_t batchState;
        uint8_t changed;
        bool expected;
    } rows[] = {{0, 1, true}, {0, 0, false}, {2, 1, true}, {4, 1, true}, {2, 0, false}, {3, 1, false}};
    for (const auto& row : rows) {
        engine.batchState = row.batchState;
        engine.imageHandler.iccChanged = row.changed;
        EXPECT_EQ(engine.IsICCChanged(), row.expected) << row.batchState << " " << int(row.changed);
    }
    engine.batchState = 0;
}

TEST_F(FileRoadTest, WindowlessSaveRunsEveryStageAndWritesTheResult)
{
    const std::string source = writePicture(folder + "/source.png", 6, 4);
    FileEngine engine;
    ASSERT_TRUE(engine.LoadMainTextureFromFile(source));
    const std::string target = folder + "/retouched.png";
    engine.SaveImage(target, false, true, recordProgress);

    EXPECT_EQ(engine.savePending, 0);
    EXPECT_EQ(engine.saveStage, -1);
    EXPECT_TRUE(engine.statusText.empty());
    EXPECT_EQ(engine.errorFlag.load(), 0) << engine.GetErrorText();
    EXPECT_EQ(progressSeen, std::vector<float>{50.0f});
    FIBITMAP* written = FreeImage_Load(FIF_PNG, target.c_str(), 0);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(FreeImage_GetWidth(written), 6u);
    EXPECT_EQ(FreeImage_GetHeight(written), 4u);
    RGBQUAD pixel;
    ASSERT_TRUE(FreeImage_GetPixelColor(written, 3, 4 - 1 - 2, &pixel));  // (3, 2)
    EXPECT_EQ(pixel.rgbRed, 30);
    EXPECT_EQ(pixel.rgbGreen, 40);
    EXPECT_EQ(pixel.rgbBlue, 7);
    FreeImage_Unload(written);
}

// Open, then save as 16-bit TIFF: the pixels and the profile read back as the
// source had them.
TEST_F(FileRoadTest, SavedTiffKeepsPixelsAndProfile)
{
    const std::vector<unsigned char> profile = writeTiffWithProfile(folder + "/source.tif", 5, 4);
    FileEngine engine;
    ASSERT_TRUE(engine.LoadMainTextureFromFile(folder + "/source.tif"));
    EXPECT_TRUE(engine.IsICCChanged());
    const std::string target = folder + "/retouched.tif";
    engine.SaveImage(target, true, true, recordProgress);
    ASSERT_EQ(engine.errorFlag.load(), 0) << engine.GetErrorText();

    FIBITMAP* written = FreeImage_Load(FIF_TIFF, target.c_str(), 0);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(FreeImage_GetImageType(written), FIT_RGB16);
    const FIICCPROFILE* kept = FreeImage_GetICCProfile(written);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->size, profile.size());
    EXPECT_EQ(std::memcmp(kept->data, profile.data(), profile.size()), 0);
    for (int y = 0; y < 4; ++y) {
        const FIRGB16* row = reinterpret_cast<const FIRGB16*>(FreeImage_GetScanLine(written, 4 - 1 - y));
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ((row[x].red + 128) / 257, 10 * x) << x << "," << y;
            EXPECT_EQ((row[x].green + 128) / 257, 20 * y) << x << "," << y;
            EXPECT_EQ((row[x].blue + 128) / 257, 7) << x << "," << y;
        }
    }
    FreeImage_Unload(written);
}

TEST_F(FileRoadTest, FramesAdvanceTheSaverOneStageAtATime)
{
    const std::string source = writePicture(folder + "/source.png", 3, 3);
    FileEngine engine;
    ASSERT_TRUE(engine.LoadMainTextureFromFile(source));
    engine.statusText = "Ready";
    engine.isProcessing.store(true);
    // Save with no path writes over the file being edited.
    engine.SaveImage("", false, false, nullptr);
    EXPECT_EQ(engine.savePath, source);
    EXPECT_EQ(engine.saveStage, 0);
    EXPECT_EQ(engine.savePending, 1);
    EXPECT_EQ(engine.saveProgressCallback, &ConsoleCallback);

    const std::string before = velk_test::readFile(source);
    engine.saveProgressCallback = recordProgress;
    const struct {
        int stage;
        float fraction;
    } after[] = {{1, 0.25f}, {2, 0.5f}, {3, 0.75f}, {4, 1.0f}};
    for (const auto& step : after) {
        engine.UpdateSave(false);
        EXPECT_EQ(engine.saveStage, step.stage);
        EXPECT_FLOAT_EQ(engine.progressFraction.load(), step.fraction);
        EXPECT_EQ(engine.savePending, 1);
        EXPECT_EQ(velk_test::readFile(source), before) << "written before the last stage";
    }
    EXPECT_EQ(engine.statusText, "Saving.. Ready");
    engine.UpdateSave(false);
    EXPECT_EQ(engine.savePending, 0);
    EXPECT_EQ(engine.saveStage, -1);
    EXPECT_FALSE(engine.isProcessing.load());
    EXPECT_TRUE(engine.statusText.empty());
    EXPECT_NE(velk_test::readFile(source), "");
    // The window's Save says where it wrote; a save run at once (a host's,
    // the batch's) leaves the toasts to its caller.
    EXPECT_TRUE(hasToast("Saved " + source, ""));
    ImGui::ClearAllNotifications();

    // Save As writes where the user chose, starting the dialog from the file
    // being edited; a cancelled dialog arms nothing.
    FakeFileDialog dialog;
    engine.fileDialog = &dialog;
    engine.SaveImage("", true, true, nullptr);
    EXPECT_EQ(dialog.suggestedSavePath, source);
    EXPECT_EQ(engine.savePending, 0);
    dialog.saveAnswer = folder + "/copy.tif";
    engine.SaveImage("", true, true, nullptr);
    EXPECT_EQ(engine.savePending, 0);
    FIBITMAP* copy = FreeImage_Load(FIF_TIFF, dialog.saveAnswer.c_str(), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(FreeImage_GetWidth(copy), unsigned(engine.imageHandler.image.width));
    EXPECT_EQ(ImGui::notifications().size(), 0u);
    FreeImage_Unload(copy);
    engine.fileDialog = nullptr;
}

// After Save As the copy is the photo being edited: the next Save writes
// the copy, never the original the user saved it to keep. A Save As that
// fails or is cancelled leaves the original open.
TEST_F(FileRoadTest, SaveAsMakesTheCopyTheOpenFile)
{
    const std::string source = writePicture(folder + "/source.png", 3, 3);
    const std::string original = velk_test::readFile(source);
    const std::string copy = folder + "/copy.png";
    FileEngine engine;
    ASSERT_TRUE(engine.LoadMainTextureFromFile(source));
    FakeFileDialog dialog;
    engine.fileDialog = &dialog;
    // The window's way: armed by the button, written by the frames.
    auto saveFromWindow = [&engine](bool saveAs) {
        engine.SaveImage("", saveAs, false, nullptr);
        for (int frame = 0; frame < 8 && engine.savePending; ++frame)
            engine.UpdateSave(false);
    };

    for (const std::string& answer : {std::string(), folder + "/copy.xyz"}) {
        SCOPED_TRACE(answer);
        dialog.saveAnswer = answer;
        saveFromWindow(true);
        EXPECT_EQ(engine.currentPath, source);
    }
    EXPECT_FALSE(fs::exists(folder + "/copy.xyz"));

    dialog.saveAnswer = copy;
    saveFromWindow(true);
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(engine.currentPath, copy);
    fs::remove(copy);
    saveFromWindow(false);
    EXPECT_TRUE(fs::exists(copy)) << "Save did not write the copy";
    EXPECT_EQ(velk_test::readFile(source), original);
    // The next Save As starts from the copy.
    dialog.saveAnswer.clear();
    saveFromWindow(true);
    EXPECT_EQ(dialog.suggestedSavePath, copy);

    // A named target (a host's file call, the batch run) is no Save As of
    // the user's: the open file stays.
    engine.SaveImage(folder + "/named.png", true, true, recordProgress);
    EXPECT_TRUE(fs::exists(folder + "/named.png"));
    EXPECT_EQ(engine.currentPath, copy);
    engine.fileDialog = nullptr;
}

TEST_F(FileRoadTest, ClosingTheWindowWritesTheSaveItArmed)
{
    // " Save As " pressed, the window closed before the frames ran the saver:
    // the file is written all the same, as the user asked.
    const std::string source = writePicture(folder + "/source.png", 3, 3);
    FileEngine engine;
    ASSERT_TRUE(engine.LoadMainTextureFromFile(source));
    FakeFileDialog dialog;
    dialog.saveAnswer = folder + "/copy.png";
    engine.fileDialog = &dialog;
    engine.SaveImage("", true, false, nullptr);
    ASSERT_EQ(engine.savePending, 1);
    EXPECT_TRUE(engine.Close());
    EXPECT_EQ(engine.savePending, 0);
    EXPECT_EQ(engine.exitState.load(), 2u);
    FIBITMAP* copy = FreeImage_Load(FIF_PNG, dialog.saveAnswer.c_str(), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(FreeImage_GetWidth(copy), 3u);
    FreeImage_Unload(copy);
    engine.fileDialog = nullptr;
}

// The save armed before the close fails (a format that cannot hold the
// photo): the window stays, with the toast that says why, and the photo with
// its edit; the next close ends it.
TEST_F(FileRoadTest, ASaveThatFailsAsTheWindowClosesKeepsTheWindow)
{
    const std::string source = writePicture(folder + "/source.png", 3, 3);
    FileEngine engine;
    ASSERT_TRUE(engine.LoadMainTextureFromFile(source));
    FakeFileDialog dialog;
    dialog.saveAnswer = folder + "/copy.gif";
    engine.fileDialog = &dialog;
    ImGui::ClearAllNotifications();
    engine.SaveImage("", true, false, nullptr);
    ASSERT_EQ(engine.savePending, 1);
    EXPECT_FALSE(engine.Close());
    EXPECT_FALSE(fs::exists(dialog.saveAnswer));
    EXPECT_EQ(engine.savePending, 0);
    EXPECT_EQ(engine.exitState.load(), 0u);
    EXPECT_EQ(engine.currentPath, source);
    const std::vector<ImGuiToast> shown = ImGui::notifications().snapshot();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(std::string(shown[0].content).find("Image not saved - "), 0u)
        << shown[0].content;

    EXPECT_TRUE(engine.Close());
    EXPECT_EQ(engine.exitState.load(), 2u);
    engine.fileDialog = nullptr;
}

// " Save " and then, before the frames ran the saver, another photo opened
// (the next one of the folder, one dropped on the window): the save is the
// first photo's, written before it goes; the next photo's result never
// reaches the first one's file, and no save is left armed for it.
TEST_F(FileRoadTest, ASaveArmedForAPhotoIsWrittenBeforeAnotherOpens)
{
    const struct {
        const char* way;
        void (*open)(FileEngine&, const std::string&);
    } ways[] = {
        {"next in folder", [](FileEngine& e, const std::string& path) {
             e.ClearImageData();
             e.OpenImageFile(path);
         }},
        {"dropped", [](FileEngine& e, const std::string& path) { e.LoadImageFromFile(path); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        const std::string first = writePicture(folder + "/first.png", 3, 3);
        const std::string next = writePicture(folder + "/next.png", 5, 2);
        const std::string nextBytes = velk_test::readFile(next);
        FileEngine engine;
        ASSERT_TRUE(engine.LoadMainTextureFromFile(first));
        engine.SaveImage("", false, false, nullptr);
        ASSERT_EQ(engine.savePending, 1);
        way.open(engine, next);
        EXPECT_EQ(engine.currentPath, next);
        EXPECT_EQ(engine.savePending, 0);
        EXPECT_EQ(engine.outputRuns, 1);
        for (int frame = 0; frame < 8; ++frame)
            engine.UpdateSave(false);
        FIBITMAP* written = FreeImage_Load(FIF_PNG, first.c_str(), 0);
        ASSERT_NE(written, nullptr);
        EXPECT_EQ(FreeImage_GetWidth(written), 3u);
        EXPECT_EQ(FreeImage_GetHeight(written), 3u);
        FreeImage_Unload(written);
        EXPECT_EQ(velk_test::readFile(next), nextBytes);
        EXPECT_TRUE(hasToast("Saved " + first, ""));
        ImGui::ClearAllNotifications();
    }
}

TEST_F(FileRoadTest, FailedSavesReportAndLeaveTheTargetAlone)
{
    const std::string source = writePicture(folder + "/source.png", 3, 3);
    const std::string original = velk_test::readFile(source);

    {
        FileEngine engine;
        ASSERT_TRUE(engine.LoadMainTextureFromFile(source));
        engine.SaveImage(folder + "/result.xyz", false, true, recordProgress);
        const std::string expected = "Image not saved - unknown image format \".xyz\"; the formats that can be written are ";
        ASSERT_EQ(ImGui::notifications().size(), 1u);
        EXPECT_EQ(std::string(ImGui::notifications().snapshot()[0].content).rfind(expected, 0), 0u);
        EXPECT_EQ(engine.errorFlag.load(), 0);  // shown already: the frame must not show it again
        EXPECT_EQ(engine.GetErrorText().rfind(expected, 0), 0u) << engine.GetErrorText();
        EXPECT_EQ(engine.savePending, 0);
        EXPECT_FALSE(fs::exists(folder + "/result.xyz"));
    }
    {
        ImGui::ClearAllNotifications();
        FileEngine engine;
        ASSERT_TRUE(engine.LoadMainTextureFromFile(source));
        engine.outputFails = true;
        engine.SaveImage(source, false, true, recordProgress);
        EXPECT_TRUE(hasToast("Can't save the image - Failed to prepare image for saving.",
                             "Saving failed!"));
        EXPECT_EQ(engine.savePending, 0);
        EXPECT_EQ(engine.errorFlag.load(), 0);
    }
    {
        ImGui::ClearAllNotifications();
        FileEngine engine;
        engine.currentPath = source;
        engine.SaveImage("", false, true, recordProgress);
        EXPECT_TRUE(hasToast("Can't save the image - image data missing. Please check that you "
                             "have enough RAM available",
                             "Saving failed!"));
        EXPECT_EQ(engine.saveStage, -1);
    }
    EXPECT_EQ(velk_test::readFile(source), original);
}

// A result the target's format cannot hold at the photo's size is refused
// before the output run, with the limit; a photo that fits is written.
TEST_F(FileRoadTest, ASaveTheFormatCannotHoldIsRefusedBeforeTheOutputRun)
{
    const struct {
        const char* target;
        int width, height;
        const char* error;  // empty: written
    } cases[] = {
        {"result.ico", 300, 200,
         "Image not saved - ICO files hold only square pictures of 16 to 256 pixels a side; this picture is "
         "300 x 200"},
        {"result.j2k", 20, 40, "Image not saved - J2K files need at least 32 pixels a side; this picture is 20 x 40"},
        {"result.ico", 48, 48, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ImGui::ClearAllNotifications();
        const std::string source = writePicture(folder + "/source.png", c.width, c.height);
        FileEngine engine;
        ASSERT_TRUE(engine.LoadMainTextureFromFile(source));
        engine.SaveImage(folder + "/" + c.target, false, true, recordProgress);
        EXPECT_EQ(engine.savePending, 0);
        EXPECT_EQ(engine.GetErrorText(), c.error);
        EXPECT_EQ(engine.outputRuns, *c.error ? 0 : 1);
        EXPECT_EQ(fs::exists(folder + "/" + c.target), !*c.error);
        if (*c.error) {
            EXPECT_TRUE(hasToast(c.error, ""));
        }
    }
}

// The "Retouched" folder beside a photo is the engine's own: a link planted
// there is refused when the result is written, even after the folder was
// checked; a folder the user chose through a link is followed.
TEST_F(FileRoadTest, ALinkAtTheRetouchedFolderIsNotFollowed)
{
    const std::string source = writePicture(folder + "/source.png", 3, 3);
    const std::string elsewhere = velk_test::makeTempDir("victim");
    fs::create_directory_symlink(elsewhere, folder + "/Retouched");
    FileEngine engine;
    ASSERT_TRUE(engine.LoadMainTextureFromFile(source));
    engine.SaveImage(PhotoEngine::RetouchedPath(source), false, true, recordProgress);
    EXPECT_NE(engine.GetErrorText().find("Image not saved - Cannot write into " + folder +
                                         "/Retouched: it is a symbolic link"),
              std::string::npos)
        << engine.GetErrorText();
    EXPECT_TRUE(fs::is_empty(elsewhere));

    ASSERT_TRUE(engine.LoadMainTextureFromFile(source));
    engine.SaveImage(folder + "/Retouched/chosen.png", false, true, recordProgress);
    EXPECT_TRUE(fs::exists(elsewhere + "/chosen.png"));
}

// The fourth channel becomes alpha only with the mask flag in standalone mode.
TEST_F(FileRoadTest, MaskFlagGivesAlphaInStandaloneMode)
{
    const std::string source = writePicture(folder + "/source.png", 2, 2);
    const struct {
        bool mask;
        bool standalone;
        int alpha;
    } rows[] = {{true, true, 63}, {false, true, 255}, {true, false, 255}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.mask) + " " + std::to_string(row.standalone));
        FileEngine engine;
        ASSERT_TRUE(engine.LoadMainTextureFromFile(source));
        engine.firstCoverage = 0.25f;
        engine.standalone = row.standalone;
        *engine.maskFlag = row.mask;
        const std::string target = folder + "/masked.png";
        engine.SaveImage(target, true, true, recordProgress);
        FIBITMAP* written = FreeImage_Load(FIF_PNG, target.c_str(), 0);
        ASSERT_NE(written, nullptr);
        // Without alpha the file may hold no alpha channel at all.
        RGBQUAD pixel;
        ASSERT_TRUE(FreeImage_GetPixelColor(written, 0, 1, &pixel));  // top-left
        if (FreeImage_GetBPP(written) == 32)
            EXPECT_EQ(pixel.rgbReserved, row.alpha);
        else
            EXPECT_EQ(row.alpha, 255) << FreeImage_GetBPP(written);
        FreeImage_Unload(written);
    }
}

}  // namespace
