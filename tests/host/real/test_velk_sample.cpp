// The run command's road: velk with no photo retouches the sample portrait
// into ./Retouched/. The result has the photo's size and profile and differs
// from the photo only around what the engine marked; a second run that keeps
// the mask in a PNG's alpha channel says what that was.
#include <gtest/gtest.h>

#include <FreeImage.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/host/real/velk_run.h"
#include "tests/support/temp_home.h"

namespace {

using velk_test::runIn;

const char* const kSamplePortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
// How far a changed pixel reaches into a JPEG's decoded pixels: its 16-pixel
// block and the chroma upsampling of the next one.
constexpr int kJpegReach = 32;

struct Unload {
    void operator()(FIBITMAP* b) const { FreeImage_Unload(b); }
};
using Bitmap = std::unique_ptr<FIBITMAP, Unload>;

// Decoded the way the engine reads photos (accurate DCT, EXIF rotation).
Bitmap load(const std::string& path)
{
    const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
    return Bitmap(FreeImage_Load(format, path.c_str(), format == FIF_JPEG ? JPEG_ACCURATE | JPEG_EXIFROTATE : 0));
}

std::string profileOf(FIBITMAP* bitmap)
{
    const FIICCPROFILE* profile = FreeImage_GetICCProfile(bitmap);
    if (!profile || !profile->data || profile->size == 0)
        return "";
    return std::string(static_cast<const char*>(profile->data), profile->size);
}

// Pixel (x, y), rows from the top, channel c of R, G, B, A.
BYTE at(FIBITMAP* bitmap, int x, int y, int c)
{
    static const int order[4] = {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE, FI_RGBA_ALPHA};
    const int bytes = static_cast<int>(FreeImage_GetBPP(bitmap) / 8);
    const BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(FreeImage_GetHeight(bitmap)) - 1 - y);
    return row[x * bytes + order[c]];
}

}  // namespace

TEST(VelkCommand, RetouchesTheSamplePortraitOnlyAroundWhatItMarks)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the OpenCL runtime is not run under ThreadSanitizer";
#endif
    const std::string velk = velk_test::buildDir() + "/bin/velk";
    if (!std::filesystem::exists(kSamplePortrait))
        GTEST_SKIP() << "the sample portrait is not installed";
    ASSERT_TRUE(std::filesystem::exists(velk)) << velk;
    const std::string dir = velk_test::makeTempDir("velk");

    ASSERT_EQ(runIn(dir, {velk}), 0) << velk_test::readFile(dir + "/velk.err");
    ASSERT_EQ(runIn(dir, {velk, "--mask", "-o", dir + "/marked.png", kSamplePortrait}), 0)
        << velk_test::readFile(dir + "/velk.err");
    // An output without an extension names a folder, where nothing is written: a failure.
    EXPECT_EQ(runIn(dir, {velk, "-o", dir + "/noext", kSamplePortrait}), 3);
    EXPECT_NE(velk_test::readFile(dir + "/velk.err").find("names a folder"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir + "/noext"));
    // A leading dot marks the format as any other: the result is the PNG file ".png".
    EXPECT_EQ(runIn(dir, {velk, "-o", dir + "/.png", kSamplePortrait}), 0) << velk_test::readFile(dir + "/velk.err");
    EXPECT_EQ(FreeImage_GetFileType((dir + "/.png").c_str(), 0), FIF_PNG);

    const Bitmap source = load(kSamplePortrait);
    const Bitmap result = load(dir + "/Retouched/grace_hopper_retouched.jpg");
    const Bitmap marked = load(dir + "/marked.png");
    ASSERT_TRUE(source && result && marked);
    const int w = static_cast<int>(FreeImage_GetWidth(source.get()));
    const int h = static_cast<int>(FreeImage_GetHeight(source.get()));
    ASSERT_EQ(FreeImage_GetWidth(result.get()), unsigned(w));
    ASSERT_EQ(FreeImage_GetHeight(result.get()), unsigned(h));
    ASSERT_EQ(FreeImage_GetWidth(marked.get()), unsigned(w));
    ASSERT_EQ(FreeImage_GetHeight(marked.get()), unsigned(h));
    ASSERT_EQ(FreeImage_GetBPP(marked.get()), 32u);
    EXPECT_EQ(profileOf(result.get()), profileOf(source.get()));

    // Lossless: every unmarked pixel is the photo's own; marked pixels, spread
    // by the JPEG's reach, are where the result may differ.
    std::vector<unsigned char> near(size_t(w) * h, 0);
    size_t markedPixels = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (at(marked.get(), x, y, 3) == 0) {
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(at(marked.get(), x, y, c), at(source.get(), x, y, c)) << x << "," << y;
                continue;
            }
            ++markedPixels;
            for (int j = std::max(0, y - kJpegReach); j <= std::min(h - 1, y + kJpegReach); ++j)
                std::memset(&near[size_t(j) * w + std::max(0, x - kJpegReach)], 1,
                            size_t(std::min(w - 1, x + kJpegReach) - std::max(0, x - kJpegReach) + 1));
        }

    // The result against the photo written the way the saver writes JPEGs:
    // equal wherever nothing was marked nearby.
    const std::string plain = dir + "/plain.jpg";
    ASSERT_TRUE(FreeImage_Save(FIF_JPEG, source.get(), plain.c_str(), JPEG_QUALITYSUPERB));
    const Bitmap reference = load(plain);
    ASSERT_TRUE(reference);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (near[size_t(y) * w + x])
                continue;
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(at(result.get(), x, y, c), at(reference.get(), x, y, c))
                    << x << "," << y << " (" << markedPixels << " pixels marked)";
        }
    RecordProperty("marked_pixels", std::to_string(markedPixels));
}

// A photo is found by its name's bytes whatever they are: under the C locale
// of a bare environment a UTF-8 name with non-ASCII letters, a name in
// Latin-1 (no UTF-8 at all), and names with an overlong form of '/' or of the
// zero byte, which must not reach the plug-in as a path into a folder beside
// them (here one holding a photo of its own) or as a name cut short. Each
// result is written beside its photo under the photo's own bytes.
TEST(VelkCommand, RetouchesAPhotoWhateverTheBytesOfItsName)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the OpenCL runtime is not run under ThreadSanitizer";
#endif
    namespace fs = std::filesystem;
    const std::string velk = velk_test::buildDir() + "/bin/velk";
    ASSERT_TRUE(fs::exists(velk)) << velk;
    if (!fs::exists(kSamplePortrait))
        GTEST_SKIP() << "the sample portrait is not installed";
    struct Case {
        std::string stem;
        std::string decoy;  // a photo another reading of the name would open
    };
    const Case cases[] = {
        {"Portr\u00e4t \u00c5sa \u65e5", ""},
        {"Portr\xe4t \xc5sa", ""},
        {"x\xc0\xafp", "x/p.jpg"},
        {"y\xc0\x80", "y"},
    };
    for (const Case& c : cases) {
        const std::string dir = velk_test::makeTempDir("velk");
        const std::string photo = dir + "/" + c.stem + ".jpg";
        fs::copy_file(kSamplePortrait, photo);
        if (!c.decoy.empty()) {
            fs::create_directories(fs::path(dir + "/" + c.decoy).parent_path());
            fs::copy_file(kSamplePortrait, dir + "/" + c.decoy);
        }

        EXPECT_EQ(runIn(dir, {velk, "--scale", "closeup", photo}, {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}), 0)
            << c.stem << ": " << velk_test::readFile(dir + "/velk.err");
        const std::string result = dir + "/Retouched/" + c.stem + "_retouched.jpg";
        EXPECT_TRUE(fs::is_regular_file(result)) << c.stem << ": " << velk_test::readFile(dir + "/velk.out");
        EXPECT_NE(velk_test::readFile(dir + "/velk.out").find(result), std::string::npos) << c.stem;
        std::vector<std::string> made;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().filename().string().find("_retouched") != std::string::npos)
                made.push_back(entry.path().string());
        EXPECT_EQ(made, std::vector<std::string>{result}) << c.stem;
    }
}

// The bundle's build leaves the networks' programs for this machine's device
// in the bundle, so a first run in a fresh home loads both and builds none:
// it writes nothing into the user's compiled-program cache.
TEST(VelkCommand, AFirstRunOnTheBundlesOwnDeviceBuildsNoProgram)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the OpenCL runtime is not run under ThreadSanitizer";
#endif
    namespace fs = std::filesystem;
    const fs::path programs = velk_test::buildDir() + "/MorvalindeVelk.plugin/Contents/Resources/programs";
    if (!fs::exists(programs))
        GTEST_SKIP() << "this build makes its bundle without programs";
    if (!fs::exists(kSamplePortrait))
        GTEST_SKIP() << "the sample portrait is not installed";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(programs))
        names.push_back(entry.path().filename().string());
    ASSERT_EQ(names.size(), 2u) << "one program for each network";
    for (const std::string& name : names)
        EXPECT_TRUE(name.rfind("ailayers_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp")
            << name;

    const std::string dir = velk_test::makeTempDir("velk");
    ASSERT_EQ(runIn(dir, {velk_test::velkProgram(), "-o", dir + "/out.jpg", kSamplePortrait}), 0)
        << velk_test::readFile(dir + "/velk.err");
    const fs::path userCache = fs::path(std::getenv("XDG_CACHE_HOME")) / "Morvalinde" / "clcache";
    EXPECT_TRUE(!fs::exists(userCache) || fs::is_empty(userCache));
}
