// The window shell's parts that need no display: cursor pictures, layout
// files, menu actions, drops and the file chooser's patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <lodepng.h>

#include "engine/PhotoEngine.h"
#include "tests/support/temp_home.h"
#include "window/shell.h"

using namespace window_shell;

namespace {

// Turns a text into the byte vector that the layout parsers read, so each JSON case can be written
// inline.
std::vector<unsigned char> bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

// A table of brush size against the picture's square side and hot spot; a size of zero, below zero
// or NaN gives an empty picture of width 0.
TEST(CursorPicture, CircleGeometryBySize)
{
    struct Case {
        float size;
        int side, hotX, hotY;
    };
    // For example, size 40 gives a 41 x 41 square whose hot spot is (19, 22), and size 1 still
    // gives a 5 x 5 square.
    const Case cases[] = {{40, 41, 19, 22}, {10, 14, 5, 8}, {1, 5, 1, 4}};
    for (const Case& c : cases) {
        const CursorPicture picture = drawCircleCursor(c.size);
        ASSERT_EQ(picture.width, c.side) << c.size;
        EXPECT_EQ(picture.height, c.side);
        EXPECT_EQ(picture.hotX, c.hotX);
        EXPECT_EQ(picture.hotY, c.hotY);
        // The pixels are RGBA, four bytes each, row after row, so a 41-pixel side holds 41 * 41 *
        // 4 = 6724 bytes.
        EXPECT_EQ(picture.rgba.size(), size_t(c.side) * c.side * 4);
    }
    // NaN is tested apart from the negative size because it fails every comparison, so a check of
    // the form "size <= 0" does not catch it.
    for (float none : {0.0f, -5.0f, std::nanf("")})
        EXPECT_EQ(drawCircleCursor(none).width, 0) << none;
}

TEST(CursorPicture, SizeFortyIsAWhiteRingOfDiameter36AroundTheHotSpot)
{
    // The centre below is the middle of the box: (1 + 37) / 2 = 19 and (4 + 40) / 2 = 22; the
    // radius 18 is half the diameter 36.
    const CursorPicture picture = drawCircleCursor(40);
    ASSERT_EQ(picture.width, 41);
    // The circle's box is (1, 4) to (37, 40); its centre is the hot spot.
    const float centreX = 19.0f, centreY = 22.0f, radius = 18.0f;
    int ring = 0;
    for (int y = 0; y < 41; ++y) {
        for (int x = 0; x < 41; ++x) {
            // The pixel (x, y) starts at byte (y * 41 + x) * 4, and byte 3 of it is the alpha.
            const unsigned char* p = &picture.rgba[(size_t(y) * 41 + x) * 4];
            // Fully transparent pixels are off the ring; every pixel that is drawn must be pure
            // white.
            if (p[3] == 0)
                continue;
            ++ring;
            EXPECT_EQ(p[0], 255);
            EXPECT_EQ(p[1], 255);
            EXPECT_EQ(p[2], 255);
            // The distance is measured from the pixel's centre, hence the 0.5, and it must lie
            // within one pixel of the radius.
            const float distance = std::hypot(x + 0.5f - centreX, y + 0.5f - centreY);
            EXPECT_LT(std::fabs(distance - radius), 1.0f) << x << "," << y;
        }
    }
    // Requiring more than 100 drawn pixels keeps a picture with nothing drawn from passing the
    // loop above.
    EXPECT_GT(ring, 100);
    // Top, bottom, left and right of the circle are drawn.
    auto alpha = [&](int x, int y) { return picture.rgba[(size_t(y) * 41 + x) * 4 + 3]; };
    // (18, 4) and (18, 39) are the top and bottom rows of the box, (1, 21) and (36, 21) its left
    // and right columns; the centre (19, 22) stays transparent.
    EXPECT_GT(alpha(18, 4), 100);
    EXPECT_GT(alpha(18, 39), 100);
    EXPECT_GT(alpha(1, 21), 100);
    EXPECT_GT(alpha(36, 21), 100);
    EXPECT_EQ(alpha(19, 22), 0);
}

// The bundle's hand pictures are 144 pixels; as cursors they would cover a face.
TEST(CursorPicture, HandsAreMadeAtTheDisplaysCursorSize)
{
    struct Case {
        const char* setting;
        float scale;
        int side;
    };
    // An unset setting gives 32 times the scale; an empty one gives 32 * 1.5 = 48; "48" is taken
    // as it stands; "24x" and "100000" are refused and fall back to 32.
    const Case cases[] = {{nullptr, 1.0f, 32}, {nullptr, 2.0f, 64}, {"", 1.5f, 48},
                          {"48", 1.0f, 48},    {"24x", 1.0f, 32},   {"100000", 1.0f, 32}};
    for (const Case& c : cases)
        EXPECT_EQ(handCursorSide(c.setting, c.scale), c.side) << (c.setting ? c.setting : "unset") << " " << c.scale;

    // Each hand picture is decoded to 8-bit RGBA, scaled to a 32-pixel square, and its hot spot
    // must be the middle, (16, 16).
    for (const char* name : {"HandOpen144.png", "HandClosed144.png"}) {
        const std::string png = velk_test::readFile(velk_test::sourceDir() + "/resources/" + name);
        std::vector<unsigned char> rgba;
        unsigned width = 0, height = 0;
        // lodepng returns 0 when the decode succeeds.
        ASSERT_EQ(lodepng::decode(rgba, width, height, std::vector<unsigned char>(png.begin(), png.end()), LCT_RGBA, 8), 0u)
            << name;
        ASSERT_GT(width, 100u) << name;
        const CursorPicture cursor = scaleCursorPicture(rgba, static_cast<int>(width), static_cast<int>(height), 32);
        EXPECT_EQ(cursor.width, 32) << name;
        EXPECT_EQ(cursor.height, 32) << name;
        EXPECT_EQ(cursor.hotX, 16) << name;
        EXPECT_EQ(cursor.hotY, 16) << name;
        ASSERT_EQ(cursor.rgba.size(), 32u * 32u * 4u) << name;
        // The hand keeps its share of the square: the mean alpha of the
        // picture, which shows a thin stroke lost or a blurred blot.
        const auto meanAlpha = [](const std::vector<unsigned char>& pixels) {
            double sum = 0;
            for (size_t i = 3; i < pixels.size(); i += 4)
                sum += pixels[i];
            // The sum of the alphas is divided by the pixel count, which is the byte count over 4.
            return sum / static_cast<double>(pixels.size() / 4);
        };
        // The tolerance is 10% of the source's mean alpha.
        EXPECT_NEAR(meanAlpha(cursor.rgba), meanAlpha(rgba), 0.1 * meanAlpha(rgba)) << name;
    }
    // An empty source gives an empty cursor, not a picture of the requested side.
    EXPECT_EQ(scaleCursorPicture({}, 0, 0, 32).width, 0);
}

TEST(LayoutFiles, MainMenu)
{
    // The item without a label and the bare number 7 are dropped, so the first menu keeps two
    // items; of the last two menus only one is kept, and it has no items.
    const auto menus = parseMainMenu(bytes(R"({"menus": [
        {"label": "Velk", "items": [{"label": "Check version", "action": "checkVersion"},
                                   {"action": "noLabel"}, 7,
                                   {"label": "Use GPU 2", "action": "switchToGPU1"}]},
        {"items": []},
        {"label": "Empty"}]})"));
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_EQ(menus[0].label, "Velk");
    ASSERT_EQ(menus[0].items.size(), 2u);
    EXPECT_EQ(menus[0].items[0].action, "checkVersion");
    EXPECT_EQ(menus[0].items[1].label, "Use GPU 2");
    EXPECT_TRUE(menus[1].items.empty());
    // An empty text, a cut-off object, a top-level array and a "menus" that is not an array all
    // give an empty menu list.
    for (const char* bad : {"", "{", "[]", R"({"menus": 3})"})
        EXPECT_TRUE(parseMainMenu(bytes(bad)).empty()) << bad;
}

TEST(LayoutFiles, WindowSizeAndLimits)
{
    WindowLayout layout;
    // A negative maxWidth is out of range and becomes 0, which means no limit.
    ASSERT_TRUE(parseWindowLayout(
        bytes(R"({"window": {"width": 900, "height": 700, "minWidth": 640, "minHeight": 480,
                             "maxWidth": -3, "resizable": false}})"),
        layout));
    EXPECT_EQ(layout.width, 900);
    EXPECT_EQ(layout.height, 700);
    EXPECT_EQ(layout.minWidth, 640);
    EXPECT_EQ(layout.minHeight, 480);
    EXPECT_EQ(layout.maxWidth, 0);  // out of range: no limit
    EXPECT_FALSE(layout.resizable);
    // A layout that fails to parse must be left as it was, so width 5 is checked after each bad
    // input.
    WindowLayout untouched;
    untouched.width = 5;
    for (const char* bad : {"", "{}", R"({"window": []})", "not json"}) {
        EXPECT_FALSE(parseWindowLayout(bytes(bad), untouched)) << bad;
        EXPECT_EQ(untouched.width, 5);
    }
}

// The bundle's own layout must hold a window, and its menus must name every action listed below.
TEST(LayoutFiles, TheBundlesFilesHoldAWindowAndTheMenuActions)
{
    const std::string root = velk_test::sourceDir();
    WindowLayout layout;
    ASSERT_TRUE(parseWindowLayout(bytes(velk_test::readFile(root + "/resources/KrelDialog.json")), layout));
    std::vector<std::string> actions;
    for (const Menu& menu : parseMainMenu(bytes(velk_test::readFile(root + "/resources/MainMenu.json"))))
        for (const MenuItem& item : menu.items)
            actions.push_back(item.action);
    for (const char* action : {"checkVersion", "switchToGPU", "switchToGPU1", "switchToGPU2", "disableGPU"})
        EXPECT_NE(std::find(actions.begin(), actions.end(), action), actions.end()) << action;
}

TEST(MenuActions, KnownActionsOnly)
{
    // runMenuAction reports true only for an action it knows; "quit" and an empty name are
    // refused.
    PhotoEngine engine;
    EXPECT_TRUE(runMenuAction(engine, "checkVersion"));
    EXPECT_FALSE(runMenuAction(engine, "quit"));
    EXPECT_FALSE(runMenuAction(engine, ""));
}

TEST(MenuActions, DeviceChoiceIsMarkedAndSaysItAppliesAtTheNextStart)
{
    PhotoEngine engine;
    engine.settingsSection = "Menu Test";
    // The content of the newest notification, or an empty string when there is none.
    const auto lastToast = [] {
        const auto toasts = ImGui::notifications().snapshot();
        return toasts.empty() ? std::string() : std::string(toasts.back().content);
    };
    // Notifications left by other tests are cleared so that only this test's toasts are read.
    ImGui::ClearAllNotifications();
    // A checked disableGPU item means OpenCL is in use: after the first disableGPU action it is
    // unchecked and the toast says OpenCL is not used.
    EXPECT_TRUE(menuItemChecked(engine, "switchToGPU"));  // device 1 until another is chosen
    EXPECT_FALSE(menuItemChecked(engine, "switchToGPU1"));
    EXPECT_TRUE(menuItemChecked(engine, "disableGPU"));
    EXPECT_FALSE(menuItemChecked(engine, "checkVersion"));

    // The action named switchToGPU1 chooses the device shown to the user as "Device 2", one above
    // the number in its name.
    ASSERT_TRUE(runMenuAction(engine, "switchToGPU1"));
    EXPECT_EQ(lastToast(), "Device 2 is used from the next start.");
    EXPECT_FALSE(menuItemChecked(engine, "switchToGPU"));
    EXPECT_TRUE(menuItemChecked(engine, "switchToGPU1"));
    // Choosing the device already chosen changes nothing and says so.
    runMenuAction(engine, "switchToGPU1");
    EXPECT_EQ(lastToast(), "Device 2 is already chosen.");

    runMenuAction(engine, "disableGPU");
    EXPECT_FALSE(menuItemChecked(engine, "disableGPU"));
    EXPECT_EQ(lastToast(), "OpenCL is not used from the next start.");
    runMenuAction(engine, "disableGPU");
    EXPECT_TRUE(menuItemChecked(engine, "disableGPU"));
    EXPECT_EQ(lastToast(), "OpenCL is used from the next start.");
    // Cleared again so that later tests start with no toasts.
    ImGui::ClearAllNotifications();
}

namespace {

// Records the photos the editor opens and gives every listed file a
// thumbnail, so that what a drop did can be read back.
class DropEngine : public PhotoEngine {
public:
    // The paths the editor was asked to open, in the order asked.
    std::vector<std::string> opened;
    bool LoadMainTextureFromFile(std::string path) override
    {
        opened.push_back(path);
        // Nothing is loaded; only the path is recorded.
        return false;
    }
    // Every listed file counts as having a thumbnail, without any texture being made.
    bool LoadBatchTextureFromFile(BatchImage*) override { return true; }
};

// The batch list's paths, in the order of the list.
std::vector<std::string> listedPaths(const PhotoEngine& engine)
{
    std::vector<std::string> paths;
    for (const BatchImage& item : engine.BatchItems())
        paths.push_back(item.path);
    return paths;
}

}  // namespace

TEST(Drops, TheApplicationOpensOneFileAndListsSeveral)
{
    const std::vector<std::string> one = {"/photos/a.jpg"};
    const std::vector<std::string> two = {"/photos/b.jpg", "/photos/c.jpg"};
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> drops;
        std::vector<std::string> opened, listed;
    };
    // Each case gives the drops in order, then the paths expected to be opened and the paths
    // expected in the list.
    const Case cases[] = {
        {"one file, no list: opened", {one}, one, {}},
        {"two files, no list: listed", {two}, {}, two},
        {"one file while a list exists: listed", {two, one}, {}, {two[0], two[1], one[0]}},
        {"the same file twice: listed once", {two, {two[0]}}, {}, two},
    };
    for (const Case& c : cases) {
        DropEngine engine;
        // Application mode; a DropEngine left as it is stays in plug-in mode, as the next test
        // shows.
        engine.standalone = 1;
        for (const std::vector<std::string>& drop : c.drops) {
            EXPECT_TRUE(dropFiles(engine, drop)) << c.what;
            // The thumbnail loader has started the list by the next drop.
            if (engine.BatchCount() > 0)
                engine.batchState = 2;
        }
        EXPECT_EQ(engine.opened, c.opened) << c.what;
        EXPECT_EQ(listedPaths(engine), c.listed) << c.what;
    }
}

TEST(Drops, TheHostsEditorSaysWhyItOpensNothing)
{
    // In plug-in mode each drop is refused with its own note: two drops give two toasts, and both
    // must name "velk --app".
    DropEngine engine;  // plug-in mode
    ImGui::ClearAllNotifications();
    EXPECT_FALSE(dropFiles(engine, {"/photos/a.jpg"}));
    EXPECT_FALSE(dropFiles(engine, {"/photos/b.jpg", "/photos/c.jpg"}));
    EXPECT_TRUE(engine.opened.empty());
    EXPECT_EQ(engine.BatchCount(), 0u);
    const auto toasts = ImGui::notifications().snapshot();
    ASSERT_EQ(toasts.size(), 2u);
    for (const ImGuiToast& toast : toasts) {
        const std::string text = toast.content;
        EXPECT_NE(text.find("not opened here"), std::string::npos) << text;
        EXPECT_NE(text.find("velk --app"), std::string::npos) << text;
    }
    ImGui::ClearAllNotifications();
}

// Each comma-separated extension becomes "*." followed by a bracket per character: a letter pairs
// its lower and upper case, a digit stays as it is, and any other character such as '*' is
// bracketed alone so that it is matched literally.
TEST(FileChooser, CaseBlindPatterns)
{
    EXPECT_EQ(dialogPatterns("bmp,png,tif,jpg,jpeg,tiff"),
              (std::vector<std::string>{"*.[bB][mM][pP]", "*.[pP][nN][gG]", "*.[tT][iI][fF]",
                                        "*.[jJ][pP][gG]", "*.[jJ][pP][eE][gG]",
                                        "*.[tT][iI][fF][fF]"}));
    // Spaces around entries are trimmed and empty entries are skipped, leaving only "x2".
    EXPECT_EQ(dialogPatterns(" , x2,,"), (std::vector<std::string>{"*.[xX]2"}));
    EXPECT_EQ(dialogPatterns("a*"), (std::vector<std::string>{"*.[aA][*]"}));
    EXPECT_TRUE(dialogPatterns("").empty());
}
