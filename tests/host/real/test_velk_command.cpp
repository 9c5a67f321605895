// velk as a photographer uses it in bulk: it never writes onto a photo, skips
// results that exist unless told to replace them, says what it did for each
// photo and for the whole run, explains its failures on standard error, and
// refuses settings it cannot honour before it starts.
#include <gtest/gtest.h>

#include <FreeImage.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/host/real/velk_run.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// FNV-1a of a file's bytes, "missing" for a file that is not there.
std::string checksum(const std::string& path)
{
    if (!fs::is_regular_file(path))
        return "missing";
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : velk_test::readFile(path))
        h = (h ^ c) * 1099511628211ull;
    return std::to_string(h);
}

// A flat skin-coloured PNG, with dark red round spots of radius 4 at `spots`.
void writeSkin(const std::string& path, int width, int height, const std::vector<std::pair<int, int>>& spots = {})
{
    FIBITMAP* bitmap = FreeImage_Allocate(width, height, 24);
    ASSERT_NE(bitmap, nullptr);
    for (int y = 0; y < height; ++y) {
        BYTE* row = FreeImage_GetScanLine(bitmap, height - 1 - y);
        for (int x = 0; x < width; ++x) {
            bool spot = false;
            for (const auto& [sx, sy] : spots)
                spot = spot || (x - sx) * (x - sx) + (y - sy) * (y - sy) <= 16;
            row[3 * x + FI_RGBA_RED] = spot ? 191 : 219;
            row[3 * x + FI_RGBA_GREEN] = spot ? 102 : 168;
            row[3 * x + FI_RGBA_BLUE] = spot ? 97 : 143;
        }
    }
    ASSERT_TRUE(FreeImage_Save(FreeImage_GetFIFFromFilename(path.c_str()), bitmap, path.c_str(), 0));
    FreeImage_Unload(bitmap);
}

struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int code;
    std::vector<std::string> inOut;     // texts standard output holds
    std::vector<std::string> inErr;     // texts standard error holds
    std::vector<std::string> notInErr;  // texts standard error must not hold
    bool quietOut = false;              // nothing on standard output
    std::vector<std::string> unchanged; // files the run leaves as they were (or absent)
    std::vector<std::string> written;   // files the run writes or replaces
};

void check(const std::string& dir, const Case& c)
{
    SCOPED_TRACE(c.what);
    std::vector<std::string> before;
    for (const std::string& f : c.unchanged)
        before.push_back(checksum(dir + "/" + f));
    std::vector<std::string> writtenBefore;
    for (const std::string& f : c.written)
        writtenBefore.push_back(checksum(dir + "/" + f));

    const velk_test::VelkRun run = velk_test::runVelk(dir, c.arguments);
    const std::string streams = "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
    EXPECT_EQ(run.code, c.code) << streams;
    for (const std::string& text : c.inOut)
        EXPECT_NE(run.out.find(text), std::string::npos) << text << streams;
    for (const std::string& text : c.inErr)
        EXPECT_NE(run.err.find(text), std::string::npos) << text << streams;
    for (const std::string& text : c.notInErr)
        EXPECT_EQ(run.err.find(text), std::string::npos) << text << streams;
    if (c.quietOut) {
        EXPECT_EQ(run.out, "") << streams;
    }
    for (size_t i = 0; i < c.unchanged.size(); ++i)
        EXPECT_EQ(checksum(dir + "/" + c.unchanged[i]), before[i]) << c.unchanged[i];
    for (size_t i = 0; i < c.written.size(); ++i) {
        EXPECT_NE(checksum(dir + "/" + c.written[i]), "missing") << c.written[i];
        EXPECT_NE(checksum(dir + "/" + c.written[i]), writtenBefore[i]) << c.written[i] << " not replaced";
    }
}

}  // namespace

// The cases run in order in one folder; each leaves what the next expects.
TEST(VelkCommand, BulkRunsKeepPhotosAndSayWhatHappened)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the OpenCL runtime is not run under ThreadSanitizer";
#endif
    ASSERT_TRUE(fs::exists(velk_test::velkProgram()));
    const std::string dir = velk_test::makeTempDir("velk");
    writeSkin(dir + "/spots.png", 160, 160, {{40, 40}, {110, 50}, {60, 120}, {125, 125}});
    writeSkin(dir + "/plain.png", 32, 32);
    writeSkin(dir + "/.png", 32, 32);
    writeSkin(dir + "/-d.png", 32, 32);
    writeSkin(dir + "/we\\ird.png", 32, 32);
    writeSkin(dir + "/noext.png", 32, 32);
    fs::rename(dir + "/noext.png", dir + "/noext");
    {  // a palette picture: GIF holds nothing else
        writeSkin(dir + "/still.bmp", 32, 32);
        FIBITMAP* colour = FreeImage_Load(FIF_BMP, (dir + "/still.bmp").c_str(), 0);
        FIBITMAP* palette = FreeImage_ColorQuantize(colour, FIQ_WUQUANT);
        ASSERT_TRUE(palette && FreeImage_Save(FIF_GIF, palette, (dir + "/still.gif").c_str(), 0));
        FreeImage_Unload(palette);
        FreeImage_Unload(colour);
    }
    writeSkin(dir + "/tiny.png", 1, 1);
    for (const char* name : {"tiny.jpg", "tiny.webp", "tiny.psd"})
        writeSkin(dir + "/" + name, 3, 2);
    ASSERT_EQ(::link((dir + "/spots.png").c_str(), (dir + "/hard.png").c_str()), 0);
    velk_test::writeFile(dir + "/junk.png", "not an image");
    fs::create_directories(dir + "/Retouched");
    velk_test::writeFile(dir + "/Retouched/plain_retouched.png", "an earlier result");
    fs::create_directories(dir + "/ro");
    fs::copy_file(dir + "/plain.png", dir + "/ro/plain.png");
    velk_test::writeFile(dir + "/ro/Retouched", "a file where the folder would go");
    // Paths the system cannot look up: a loop of links, a name too long.
    fs::create_symlink("loop-b.png", dir + "/loop-a.png");
    fs::create_symlink("loop-a.png", dir + "/loop-b.png");
    const std::string tooLong = std::string(300, 'n') + ".png";
    // A photo name that fits, whose result's name ("_retouched" added) does not.
    const std::string nearLongest = std::string(250, 'l') + ".png";
    fs::copy_file(dir + "/plain.png", dir + "/" + nearLongest);

    const std::string settings = "{\"Alpha1\":0.9,\"Alpha2\":0,\"Scale\":-1,\"Layer\":false}";
    const Case cases[] = {
        {"onto the photo itself", {"-o", "spots.png", "spots.png"}, 3, {},
         {"the output spots.png is the photo itself"}, {}, true, {"spots.png"}, {}},
        {"onto a hard link of the photo", {"-o", "hard.png", "spots.png"}, 3, {},
         {"the output hard.png is the photo itself"}, {}, true, {"spots.png"}, {}},
        {"an existing result is skipped", {"plain.png"}, 0, {},
         {"skipping plain.png", "already exists", "--overwrite"}, {}, true,
         {"plain.png", "Retouched/plain_retouched.png"}, {}},
        // The first run of the process builds the networks' programs: their
        // compiler's chatter stays out of the terminal.
        {"several photos",
         {"spots.png", "plain.png", "gone.png"},
         3,
         {"Retouched/spots_retouched.png: 4 blemishes retouched", "1 of 3 written, 1 skipped, 1 failed"},
         {"100%", "no such photo: gone.png", "skipping plain.png"},
         {"warnings generated", "99%\n"},
         false,
         {"spots.png", "plain.png", "Retouched/plain_retouched.png"},
         {"Retouched/spots_retouched.png"}},
        {"--overwrite replaces a result", {"--overwrite", "--settings", settings, "plain.png"}, 0,
         {"Retouched/plain_retouched.png: no blemish found"}, {"100%"}, {}, false, {"plain.png"},
         {"Retouched/plain_retouched.png"}},
        {"a photo named only by its extension", {".png"}, 0, {"Retouched/_retouched.png: no blemish found"}, {},
         {}, false, {".png"}, {"Retouched/_retouched.png"}},
        {"-- ends the options", {"--", "-d.png"}, 0, {"Retouched/-d_retouched.png: no blemish found"}, {}, {}, false,
         {"-d.png"}, {"Retouched/-d_retouched.png"}},
        {"a backslash is a letter of the name", {"we\\ird.png"}, 0,
         {"Retouched/we\\ird_retouched.png: no blemish found"}, {}, {}, false, {"we\\ird.png"},
         {"Retouched/we\\ird_retouched.png"}},
        // Told before the run, and before the editor opens.
        {"a GIF photo's result at the default place", {"still.gif"}, 3, {},
         {"GIF files cannot hold 24-bit colour", "-o name.png"}, {"100%"}, true,
         {"still.gif", "Retouched/still_retouched.gif"}, {}},
        {"the editor on a GIF photo", {"--edit", "still.gif"}, 4, {},
         {"GIF files cannot hold 24-bit colour", "-o name.png"}, {"closed without applying"}, false,
         {"still.gif", "Retouched/still_retouched.gif"}, {}},
        // Read by its signature, but its result's name names no format.
        {"a photo without an extension", {"noext"}, 3, {},
         {"could not retouch noext", "noext_retouched names no image format", "-o name.png"}, {}, true, {"noext"},
         {}},
        {"a photo too small to retouch", {"-o", "t.png", "tiny.png"}, 3, {},
         {"could not retouch tiny.png: the photo is too small", "1 x 1 pixels"}, {}, true, {"tiny.png", "t.png"},
         {}},
        // Read from the header without FreeImage, whose header reading of
        // these formats also walks their EXIF blocks.
        {"a JPEG too small to retouch", {"-o", "t.png", "tiny.jpg"}, 3, {},
         {"the photo is too small", "3 x 2 pixels"}, {}, true, {"tiny.jpg", "t.png"}, {}},
        {"a WebP too small to retouch", {"-o", "t.png", "tiny.webp"}, 3, {},
         {"the photo is too small", "3 x 2 pixels"}, {}, true, {"tiny.webp", "t.png"}, {}},
        {"a PSD too small to retouch", {"-o", "t.png", "tiny.psd"}, 3, {},
         {"the photo is too small", "3 x 2 pixels"}, {}, true, {"tiny.psd", "t.png"}, {}},
        {"a folder in place of a photo", {"ro"}, 3, {}, {"ro is a folder, not a photo", "ro/*"}, {}, true,
         {"ro/plain.png", "ro/Retouched"}, {}},
        // `velk *` again in a folder of photos: its results folder is no photo
        // to fail on, nor one whose results to retouch.
        {"the results folder among the photos", {"Retouched/", "plain.png"}, 0, {"0 of 2 written, 2 skipped, 0 failed"},
         {"skipping Retouched/: it is a folder of results", "skipping plain.png"}, {"Retouched/*"}, false,
         {"plain.png", "Retouched/plain_retouched.png"}, {}},
        // One such path among the photos fails alone: the run goes on.
        {"a photo behind a loop of links", {"loop-a.png", "plain.png"}, 3, {"0 of 2 written, 1 skipped, 1 failed"},
         {"velk: cannot open loop-a.png: Too many levels of symbolic links", "skipping plain.png"}, {"terminate"},
         false, {"plain.png"}, {}},
        {"a photo name too long", {tooLong, "plain.png"}, 3, {"0 of 2 written, 1 skipped, 1 failed"},
         {"velk: cannot open " + tooLong + ": File name too long", "skipping plain.png"}, {"terminate"}, false,
         {"plain.png"}, {}},
        {"the editor on a photo behind a loop of links", {"--edit", "loop-a.png"}, 3, {},
         {"velk: cannot open loop-a.png: Too many levels of symbolic links"}, {"terminate"}, true, {}, {}},
        {"a file that is no image", {"-o", "j.png", "junk.png"}, 3, {},
         {"could not retouch junk.png: Error loading the image junk.png"}, {}, true, {"junk.png", "j.png"}, {}},
        {"no room for the Retouched folder", {"ro/plain.png"}, 3, {},
         {"Error creating newPath ro/Retouched", "-o"}, {}, true, {"ro/plain.png", "ro/Retouched"}, {}},
        {"an output format that cannot be written", {"-o", "c.xyz", "plain.png"}, 3, {},
         {"could not retouch plain.png: Image not saved", "xyz", "png"}, {}, true, {"plain.png", "c.xyz"}, {}},
        // Told before the run, as a format that cannot be written is.
        {"an output name too long", {"-o", tooLong, "plain.png"}, 3, {},
         {"could not retouch plain.png: Image not saved - the file name " + tooLong +
          " is 304 bytes long, more than the 255 a file name can have"},
         {"100%"}, true, {"plain.png"}, {}},
        {"a result's name too long at the default place", {nearLongest}, 3, {},
         {"Image not saved - the file name " + std::string(250, 'l') + "_retouched.png is 264 bytes long"}, {"100%"},
         true, {nearLongest}, {}},
        {"missing output folders are made", {"-o", "deep/er/x.png", "plain.png"}, 0, {"deep/er/x.png"}, {}, {},
         false, {"plain.png"}, {"deep/er/x.png"}},
        {"--mask with a JPEG output", {"--mask", "-o", "m.jpg", "plain.png"}, 0, {"m.jpg: no blemish found"},
         {"m.jpg keeps no mask; only PNG and TIFF"}, {}, false, {"plain.png"}, {"m.jpg"}},
        {"--mask with a PNG output", {"--mask", "-o", "m.png", "plain.png"}, 0, {"m.png"}, {}, {"keeps no mask"},
         false, {"plain.png"}, {"m.png"}},
    };
    for (const Case& c : cases)
        check(dir, c);
}

// In one run the engine's error text only grows, and a failed save replaces
// it: each failure still names its own reason, whatever failed before it,
// also once the earlier reasons fill more than a screenful, and when two
// photos in a row fail alike (the engine's text for the second is the same).
TEST(VelkCommand, EachFailureOfALongRunSaysItsOwnReason)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the OpenCL runtime is not run under ThreadSanitizer";
#endif
    const std::string dir = velk_test::makeTempDir("velk");
    std::vector<std::string> arguments;
    for (int i = 0; i < 90; ++i) {
        const std::string name = std::string(180, 'j') + std::to_string(i) + ".png";
        velk_test::writeFile(dir + "/" + name, "not an image");
        arguments.push_back(name);
    }
    // Its result's place is a dangling link, which the saver refuses.
    writeSkin(dir + "/linked.png", 32, 32);
    fs::create_directories(dir + "/Retouched");
    fs::create_symlink(dir + "/elsewhere.png", dir + "/Retouched/linked_retouched.png");
    arguments.push_back("linked.png");
    velk_test::writeFile(dir + "/last.png", "not an image either");
    arguments.push_back("last.png");
    for (const std::string name : {"small1.png", "small2.png"}) {
        writeSkin(dir + "/" + name, 3, 3);
        arguments.push_back(name);
    }

    const velk_test::VelkRun run = velk_test::runVelk(dir, arguments);
    EXPECT_EQ(run.code, 3);
    for (int i = 0; i < 90; ++i) {
        const std::string name = std::string(180, 'j') + std::to_string(i) + ".png";
        EXPECT_NE(run.err.find("velk: could not retouch " + name + ": Error loading the image " + name + "\n"),
                  std::string::npos)
            << name;
    }
    EXPECT_NE(run.err.find("velk: could not retouch linked.png: Image not saved - Cannot write to "
                           "Retouched/linked_retouched.png: it is a symbolic link"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("velk: could not retouch last.png: Error loading the image last.png\n"), std::string::npos)
        << run.err;
    for (const std::string name : {"small1.png", "small2.png"})
        EXPECT_NE(run.err.find("velk: could not retouch " + name + ": the photo is too small to retouch (3 x 3 pixels"),
                  std::string::npos)
            << run.err;
    EXPECT_NE(run.out.find("0 of 94 written, 0 skipped, 94 failed"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(dir + "/elsewhere.png"));
}

// With sensitivity 0 nothing is retouched: the result at the default place is
// the photo itself, its transparency and its 16 bits a channel included.
TEST(VelkCommand, AResultWithNothingRetouchedIsThePhoto)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the OpenCL runtime is not run under ThreadSanitizer";
#endif
    const std::string dir = velk_test::makeTempDir("velk");
    const int width = 37;
    const int height = 23;  // odd sizes, against the network's reductions
    auto value = [](int x, int y, int c) { return static_cast<WORD>((x * 1771 + y * 2903 + c * 9001) % 65536); };
    struct Case {
        const char* photo;
        FREE_IMAGE_TYPE type;
        unsigned bpp;
        bool alpha;
    };
    const Case cases[] = {
        {"cutout.png", FIT_BITMAP, 32, true},
        {"deep.png", FIT_RGB16, 48, false},
        {"deep-cutout.png", FIT_RGBA16, 64, true},
        {"deep-cutout.tif", FIT_RGBA16, 64, true},
        {"plain.tif", FIT_BITMAP, 24, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.photo);
        FIBITMAP* photo = FreeImage_AllocateT(c.type, width, height, static_cast<int>(c.bpp));
        ASSERT_NE(photo, nullptr);
        for (int y = 0; y < height; ++y) {
            BYTE* row = FreeImage_GetScanLine(photo, y);
            for (int x = 0; x < width; ++x)
                for (int ch = 0; ch < (c.alpha ? 4 : 3); ++ch) {
                    const WORD v = value(x, y, ch);
                    if (c.type == FIT_BITMAP) {
                        const int at[4] = {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE, FI_RGBA_ALPHA};
                        row[x * c.bpp / 8 + at[ch]] = static_cast<BYTE>(v >> 8);
                    } else {
                        reinterpret_cast<WORD*>(row)[x * (c.alpha ? 4 : 3) + ch] = v;
                    }
                }
        }
        const std::string path = dir + "/" + c.photo;
        ASSERT_TRUE(FreeImage_Save(FreeImage_GetFIFFromFilename(c.photo), photo, path.c_str(), 0));
        const velk_test::VelkRun run = velk_test::runVelk(dir, {"-s", "0", c.photo});
        ASSERT_EQ(run.code, 0) << run.err;
        std::string result = c.photo;
        result.insert(result.rfind('.'), "_retouched");
        FIBITMAP* written = FreeImage_Load(FreeImage_GetFIFFromFilename(c.photo), (dir + "/Retouched/" + result).c_str(), 0);
        ASSERT_NE(written, nullptr) << run.err;
        // The result's channel ch at (x, y), rows bottom-up, on the 16-bit scale.
        const FREE_IMAGE_TYPE type = FreeImage_GetImageType(written);
        const unsigned bpp = FreeImage_GetBPP(written);
        auto got = [&](int x, int y, int ch) -> int {
            const BYTE* row = FreeImage_GetScanLine(written, y);
            const unsigned channels = type == FIT_BITMAP ? bpp / 8 : type == FIT_RGBA16 ? 4 : 3;
            if (ch == 3 && channels == 3)
                return 65535;
            if (type == FIT_BITMAP) {
                const int at[4] = {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE, FI_RGBA_ALPHA};
                return row[x * channels + at[ch]] * 257;
            }
            return reinterpret_cast<const WORD*>(row)[x * channels + ch];
        };
        int wrong = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    const int stored = value(x, y, ch);
                    const int want = ch == 3 && !c.alpha ? 65535 : c.type == FIT_BITMAP ? (stored >> 8) * 257 : stored;
                    // The saver's truncation may take one 16-bit step off a colour.
                    const int slack = ch == 3 ? 0 : 1;
                    if (std::abs(got(x, y, ch) - want) > slack && wrong++ < 3)
                        ADD_FAILURE() << x << "," << y << " channel " << ch << ": " << got(x, y, ch) << " for " << want;
                }
        FreeImage_Unload(written);
        FreeImage_Unload(photo);
    }
}

// Settings are checked before anything runs: each wrong one names its key and
// nothing is written.
TEST(VelkCommand, RefusesSettingsItCannotHonour)
{
    const std::string dir = velk_test::makeTempDir("velk");
    writeSkin(dir + "/plain.png", 8, 8);
    const std::pair<const char*, const char*> refused[] = {
        {"{\"Alpha1\":\"high\"}", "\"Alpha1\" needs a number from 0 to 1"},
        {"{\"Alpha1\":1.5}", "\"Alpha1\" needs a number from 0 to 1"},
        {"{\"Alpha2\":-0.1}", "\"Alpha2\" needs a number from 0 to 1"},
        {"{\"Alpha2\":true}", "\"Alpha2\" needs a number from 0 to 1"},
        {"{\"Scale\":7}", "\"Scale\" needs a whole number from -1 to 3"},
        {"{\"Scale\":1.5}", "\"Scale\" needs a whole number from -1 to 3"},
        {"{\"Scale\":18446744073709551615}", "\"Scale\" needs a whole number from -1 to 3"},
        {"{\"Layer\":2}", "\"Layer\" needs 0, 1, true or false"},
        {"{\"alpha1\":0.5}", "unknown key \"alpha1\""},
        {"5", "needs a JSON object"},
        {"-1", "needs a JSON object"},
        {"[1,2]", "needs a JSON object"},
        {"", "not JSON"},
        {"{\"Alpha1\":", "not JSON"},
    };
    for (const auto& [json, message] : refused) {
        SCOPED_TRACE(json);
        const velk_test::VelkRun run = velk_test::runVelk(dir, {"--settings", json, "-o", "out.png", "plain.png"});
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(dir + "/out.png"));
    }

    // A wrong command line says what is wrong in one line and points to --help.
    const std::vector<std::vector<std::string>> wrongLines = {
        {"-s", "abc", "plain.png"}, {"-s", "150", "plain.png"}, {"-o", "a.png", "plain.png", "plain.png"},
        {"-o", "", "plain.png"}};
    for (const auto& arguments : wrongLines) {
        SCOPED_TRACE(arguments[1]);
        const velk_test::VelkRun run = velk_test::runVelk(dir, arguments);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err.rfind("velk: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("Try 'velk --help' for the options."), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
        EXPECT_FALSE(fs::exists(dir + "/a.png"));
    }
}

// The README's table of velk's options lists exactly the options of --help.
TEST(VelkCommand, ReadmeListsTheOptionsOfHelp)
{
    const velk_test::VelkRun help = velk_test::runVelk(velk_test::makeTempDir("velk"), {"--help"});
    ASSERT_EQ(help.code, 0);
    const std::regex option("(^|[ ,`|])(--?[a-z][a-z-]*)");
    auto optionsIn = [&](const std::string& text) {
        std::set<std::string> names;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
            names.insert((*it)[2]);
        return names;
    };
    // --help: the option column of the "options:" list.
    std::set<std::string> fromHelp;
    const std::string helpOptions = help.out.substr(help.out.find("options:"));
    for (size_t at = 0; at < helpOptions.size();) {
        const size_t end = helpOptions.find('\n', at);
        const std::string line = helpOptions.substr(at, end - at);
        if (line.rfind("  -", 0) == 0 || line.rfind("      --", 0) == 0)
            for (const std::string& name : optionsIn(line.substr(0, 26)))
                fromHelp.insert(name);
        at = end == std::string::npos ? helpOptions.size() : end + 1;
    }
    // README: the first column of the option table under "Retouch a photo".
    const std::string readme = velk_test::readFile(velk_test::sourceDir() + "/README.md");
    const size_t section = readme.find("| option | meaning |");
    ASSERT_NE(section, std::string::npos);
    std::set<std::string> fromReadme;
    for (size_t at = readme.find('\n', section) + 1; at < readme.size() && readme[at] == '|';) {
        const size_t end = readme.find('\n', at);
        const std::string row = readme.substr(at, end - at);
        const std::string first = row.substr(0, row.find('|', 1));
        for (const std::string& name : optionsIn(first))
            fromReadme.insert(name);
        at = end + 1;
    }
    fromReadme.erase("---");
    EXPECT_FALSE(fromHelp.empty());
    EXPECT_EQ(fromReadme, fromHelp);
    // What the keys of --settings and the Moles value mean is told in both.
    for (const char* text : {"Alpha1", "Alpha2", "Scale", "Layer", "-1", "95", "moles channel alone"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
        EXPECT_NE(readme.find(text), std::string::npos) << text;
    }
}

// Without a display neither window opens: velk says why and fails, as a
// window the user closed would not.
TEST(VelkCommand, WindowsWithoutADisplayFailAndSayWhy)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the OpenCL runtime is not run under ThreadSanitizer";
#endif
    const std::string dir = velk_test::makeTempDir("velk");
    writeSkin(dir + "/plain.png", 32, 32);
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--app"}, {"--app", "plain.png"}, {"--edit", "plain.png"}}) {
        SCOPED_TRACE(arguments.back());
        const velk_test::VelkRun run = velk_test::runVelk(dir, arguments, {"DISPLAY", "WAYLAND_DISPLAY"});
        EXPECT_EQ(run.code, 4) << run.err;
        EXPECT_NE(run.err.find("velk: The editor window cannot be opened: no display"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("closed without applying"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir + "/Retouched"));
    }
}

// Standard output holds the results' lines, which scripts keep: a line lost
// there (a full disk, a closed stream) is told and fails the run, where the
// run said nothing and exited as one that told everything. The results
// themselves are written.
TEST(VelkCommand, ResultLinesLostOnStandardOutputFailTheRun)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the OpenCL runtime is not run under ThreadSanitizer";
#endif
    const std::string dir = velk_test::makeTempDir("velk");
    writeSkin(dir + "/a.png", 32, 32);
    writeSkin(dir + "/b.png", 32, 32);
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        const char* reason;
    } cases[] = {
        {"a full disk", {velk_test::velkProgram(), "--overwrite", "a.png", "b.png"}, "No space left on device"},
        {"a closed stream",
         {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", velk_test::velkProgram(), "--overwrite", "a.png", "b.png"},
         "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir + "/Retouched");
        fs::remove(dir + "/velk.out");
        fs::remove(dir + "/velk.err");
        fs::create_symlink("/dev/full", dir + "/velk.out");
        const int code = velk_test::runIn(dir, c.arguments);
        const std::string err = velk_test::readFile(dir + "/velk.err");
        EXPECT_EQ(code, 3) << err;
        EXPECT_NE(err.find(std::string("velk: the results could not be written to standard output: ") + c.reason),
                  std::string::npos)
            << err;
        EXPECT_TRUE(fs::is_regular_file(dir + "/Retouched/a_retouched.png"));
        EXPECT_TRUE(fs::is_regular_file(dir + "/Retouched/b_retouched.png"));
    }
    fs::remove(dir + "/velk.out");
}
