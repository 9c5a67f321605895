/*
 * Tests resource lookup through the bundle_probe shared object, which is copied into a bundle made
 * in a temporary folder and loaded through a symlink outside it, so lookups must resolve to the
 * real file's bundle. The fixture's SetUp builds that layout and resolves the probe's exported
 * functions before each test; TearDown unloads the probe. The file also checks that the test
 * program itself finds no resources, the UTF8toUTF16 conversion table, and how the message box
 * maps button sets and chosen indices to selections, with and without a presenter.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// A bundle laid out as the build makes it, holding the stand-in plug-in, and
// the stand-in loaded through a symbolic link that lives outside the bundle.
class BundleViaLink : public ::testing::Test {
protected:
    using LoadFn = long (*)(const char*, const char*, char*, long);
    using PathFn = const char* (*)();
    using LibPathFn = const char* (*)(const char*, const char*);

    // The copy comes from the build folder, so the probe library must be built before these tests
    // run.
    void SetUp() override
    {
        root = velk_test::makeTempDir("bundle");
        const fs::path contents = fs::path(root) / "Probe.plugin" / "Contents";
        fs::create_directories(contents / "Linux");
        fs::create_directories(contents / "Resources");
        realLibrary = (contents / "Linux" / "probe.so").string();
        fs::copy_file(velk_test::buildDir() + "/tests/platform/bundle_probe.so", realLibrary);
        velk_test::writeFile((contents / "Resources" / "Velk.cnn").string(), "model bytes");
        velk_test::writeFile((contents / "Resources" / "empty.txt").string(), "");
        const fs::path elsewhere = fs::path(root) / "elsewhere";
        fs::create_directories(elsewhere);
        // A resource beside the link must not be found: the bundle is the real file's.
        fs::create_directories(elsewhere.parent_path() / "Resources");
        velk_test::writeFile((elsewhere.parent_path() / "Resources" / "decoy.txt").string(), "x");
        link = (elsewhere / "linked.so").string();
        fs::create_symlink(realLibrary, link);

        // RTLD_NOW resolves every symbol at load time, so an unresolved one fails here rather than
        // at a later call; the probe functions are reached only through dlsym.
        handle = ::dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        load = reinterpret_cast<LoadFn>(::dlsym(handle, "probeLoadResource"));
        execPath = reinterpret_cast<PathFn>(::dlsym(handle, "probeExecPath"));
        libPath = reinterpret_cast<LibPathFn>(::dlsym(handle, "probeLibPath"));
        ASSERT_TRUE(load && execPath && libPath);
    }
    void TearDown() override
    {
        if (handle)
            ::dlclose(handle);
    }

    // The probe returns -1 when the resource exceeds the 256-byte buffer and 0 when it is missing
    // or empty. Each of these reads as an empty string, and the optional length lets a test tell
    // the cases apart.
    std::string read(const char* name, const char* type, long* length = nullptr)
    {
        std::vector<char> buffer(256);
        const long n = load(name, type, buffer.data(), static_cast<long>(buffer.size()));
        if (length)
            *length = n;
        return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
    }

    std::string root, realLibrary, link;
    void* handle = nullptr;
    LoadFn load = nullptr;
    PathFn execPath = nullptr;
    LibPathFn libPath = nullptr;
};

TEST_F(BundleViaLink, FindsResourcesBesideTheRealFile)
{
    // Both sides are canonical, so the executable path must name the real library, not the link it
    // was loaded through.
    EXPECT_EQ(std::string(execPath()), fs::canonical(realLibrary).string());
    EXPECT_EQ(read("Velk", "cnn"), "model bytes");
    const std::string path = libPath("Velk", "cnn");
    EXPECT_EQ(velk_test::readFile(path), "model bytes");
}

TEST_F(BundleViaLink, MissingAndEmptyResourcesGiveNoBytes)
{
    // n starts at -2 so the checks show that read() stored the probe's 0 rather than a leftover
    // value.
    long n = -2;
    EXPECT_EQ(read("nothing", "cnn", &n), "");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(read("empty", "txt", &n), "");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(read("decoy", "txt", &n), "");
    EXPECT_EQ(libPath("nothing", "cnn"), nullptr);
}

// The test program is not inside a bundle: nothing is found, and the pointer
// form leaves its arguments as they were.
TEST(Resources, PointerFormLeavesArgumentsOnFailure)
{
    unsigned char marker = 7;
    unsigned char* data = &marker;
    size_t size = 42;
    loadResource("no-such-resource", "cnn", data, size);
    EXPECT_EQ(data, &marker);
    EXPECT_EQ(size, 42u);
    EXPECT_TRUE(loadResource("no-such-resource", "cnn").empty());
}

TEST_F(BundleViaLink, PointerFormCopiesOrLeavesAlone)
{
    using PointerFn = long (*)(const char*, const char*, char*, long);
    auto pointerForm = reinterpret_cast<PointerFn>(::dlsym(handle, "probeLoadResourcePointer"));
    ASSERT_NE(pointerForm, nullptr);
    char buffer[64] = {};
    // 11 is the length of "model bytes".
    EXPECT_EQ(pointerForm("Velk", "cnn", buffer, sizeof buffer), 11);
    EXPECT_EQ(std::string(buffer, 11), "model bytes");
    EXPECT_EQ(pointerForm("nothing", "cnn", buffer, sizeof buffer), -1);
    // An empty resource counts as found: the call changed data or size, so the probe returns the
    // size 0 rather than -1.
    EXPECT_EQ(pointerForm("empty", "txt", buffer, sizeof buffer), 0);
}

struct Utf8Case {
    const char* label;
    std::string text;
    unsigned capacity;
    bool result;
    std::vector<unsigned short> written;  // empty: nothing written
};

TEST(UTF8toUTF16, Table)
{
    // capacity counts UTF-16 units including the terminator; "Hallo" needs 6, so with 5 nothing is
    // written. Each invalid sequence becomes one '?' and makes the result false, while the rest is
    // still converted. U+1F600 becomes the pair 0xD83D, 0xDE00: 0x1F600 - 0x10000 = 0xF600, so
    // high is 0xD800 + 0x3D and low is 0xDC00 + 0x200.
    const std::vector<Utf8Case> cases = {
        {"five ASCII, capacity 5", "Hallo", 5, false, {}},
        {"five ASCII, capacity 6", "Hallo", 6, true, {'H', 'a', 'l', 'l', 'o', 0}},
        {"empty text", "", 1, true, {0}},
        {"two-byte form", "\xC3\xA9", 2, true, {0xE9, 0}},
        {"three-byte form", "\xE2\x82\xAC", 2, true, {0x20AC, 0}},
        {"four-byte form as a pair", "\xF0\x9F\x98\x80", 3, true, {0xD83D, 0xDE00, 0}},
        {"pair needs two units", "\xF0\x9F\x98\x80", 2, false, {}},
        {"overlong slash", "a\xC0\xAF", 3, false, {'a', '?', 0}},
        {"overlong three-byte NUL", "\xE0\x80\x80", 2, false, {'?', 0}},
        {"encoded surrogate", "\xED\xA0\x80", 2, false, {'?', 0}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 2, false, {'?', 0}},
        {"stray continuation", "\x80z", 3, false, {'?', 'z', 0}},
        {"cut sequence at the end", "z\xE2\x82", 3, false, {'z', '?', 0}},
        {"largest code point", "\xF4\x8F\xBF\xBF", 3, true, {0xDBFF, 0xDFFF, 0}},
    };
    for (const auto& c : cases) {
        // 0xAAAA marks units the call did not write, so an untouched buffer shows at out[0].
        std::vector<unsigned short> out(8, 0xAAAA);
        EXPECT_EQ(UTF8toUTF16(c.text.c_str(), out.data(), c.capacity), c.result) << c.label;
        if (c.written.empty()) {
            EXPECT_EQ(out[0], 0xAAAA) << c.label;
        } else {
            EXPECT_EQ(std::vector<unsigned short>(out.begin(), out.begin() + c.written.size()),
                      c.written)
                << c.label;
        }
    }
}

TEST(MessageBox, ButtonSetsAndSelections)
{
    using boxer::Buttons;
    using boxer::Selection;
    EXPECT_EQ(boxer::buttonLabels(Buttons::YesNo), (std::vector<std::string>{"Yes", "No"}));
    // An unknown button set, here 9, gets a single OK label, but its selections are None.
    EXPECT_EQ(boxer::buttonLabels(static_cast<Buttons>(9)), (std::vector<std::string>{"OK"}));
    EXPECT_EQ(boxer::selectionFor(Buttons::YesNo, 1), Selection::No);
    EXPECT_EQ(boxer::selectionFor(Buttons::OKCancel, 1), Selection::Cancel);
    EXPECT_EQ(boxer::selectionFor(Buttons::Quit, 0), Selection::Quit);
    EXPECT_EQ(boxer::selectionFor(static_cast<Buttons>(9), 0), Selection::None);
    EXPECT_EQ(boxer::selectionFor(Buttons::OK, -1), Selection::None);
}

// Stands in for a display: it picks the second button when there is one, so show() must turn that
// index into a selection.
int pressSecond(const char*, const char*, boxer::Style, const std::vector<std::string>& buttons)
{
    return buttons.size() > 1 ? 1 : 0;
}

TEST(MessageBox, WithoutDisplayAnswersNone)
{
    boxer::setPresenter(nullptr);
    EXPECT_EQ(boxer::show("text", "title", boxer::Style::Question, boxer::Buttons::YesNo),
              boxer::Selection::None);
    boxer::setPresenter(&pressSecond);
    EXPECT_EQ(boxer::show("text", "title", boxer::Style::Question, boxer::Buttons::YesNo),
              boxer::Selection::No);
    EXPECT_EQ(boxer::show("text", "title", boxer::Style::Info, static_cast<boxer::Buttons>(9)),
              boxer::Selection::None);
    // The presenter is cleared again so later tests start without one.
    boxer::setPresenter(nullptr);
}

}  // namespace
