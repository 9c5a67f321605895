// The editor window under a private X server: frames, pixels read back from
// the frame, textures from other threads, the colour space of the view,
// closing, drops and cursors.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <lcms2.h>
#include <lodepng.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/PhotoEngine.h"
#include "platform/resources.h"
#include "tests/window/xvfb_display.h"
#include "window/Window.h"
#include "window/shell.h"

using namespace window_shell;

namespace {

// A small window and one hand picture; the closed hand is missing.
std::vector<unsigned char> testResources(const char* name, const char* type)
{
    const std::string key = std::string(name) + "." + type;
    std::string text;
    if (key == "KrelDialog.json")
        text = R"({"window": {"width": 320, "height": 240}})";
    else if (key == "MainMenu.json")
        text = R"({"menus": [{"label": "File", "items": [{"label": "Version", "action": "checkVersion"}]}]})";
    else if (key == "HandOpen144.png") {
        std::vector<unsigned char> png;
        lodepng::encode(png, std::vector<unsigned char>(16 * 16 * 4, 200), 16, 16);
        return png;
    }
    return {text.begin(), text.end()};
}

// An engine with an empty main window (the product's screens stay out of
// these tests; they draw in the frame hook instead).
class WindowTestEngine : public PhotoEngine {
public:
    int prepared = 0;
    int postRenders = 0;
    std::vector<std::string> opened;

    WindowTestEngine() { windowRunner = &editorWindowRunner(); }
    void LoadMainWindow(int, int) override {}
    // Fonts are added while preparing, as the product's resources do.
    void PrepareResources() override
    {
        ++prepared;
        ImFontConfig font;
        font.SizePixels = 26.0f;
        ImGui::GetIO().Fonts->AddFontDefault(&font);
    }
    void PostWindowRender() override { ++postRenders; }
    bool LoadMainTextureFromFile(std::string path) override
    {
        opened.push_back(path);
        return false;
    }
};

// Draws a texture as a picture at (x, y) of the window, w x h points.
void drawTexture(void* texture, float x, float y, float w, float h)
{
    ImGui::SetNextWindowPos(ImVec2(x, y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##picture", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::Image(texture, ImVec2(w, h));
    ImGui::End();
    ImGui::PopStyleVar(2);
}

struct Rgb {
    int r, g, b;
};

// A pixel of the back buffer, (x, y) from the top left.
Rgb readPixel(int x, int y, int height)
{
    unsigned char p[4] = {0, 0, 0, 0};
    glReadBuffer(GL_BACK);
    glReadPixels(x, height - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    return {p[0], p[1], p[2]};
}

std::vector<unsigned char> textureBytes(void* texture, int width, int height)
{
    std::vector<unsigned char> bytes(size_t(width) * height * 4);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<uintptr_t>(texture)));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return bytes;
}

void expectNear(Rgb got, Rgb want, int tolerance = 2)
{
    EXPECT_NEAR(got.r, want.r, tolerance);
    EXPECT_NEAR(got.g, want.g, tolerance);
    EXPECT_NEAR(got.b, want.b, tolerance);
}

class WindowShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        if (!velk_test::startXvfb(error))
            GTEST_SKIP() << error;
        setResourceReader(testResources);
        takeLogLines();
    }
    void TearDown() override
    {
        setFrameHooks({});
        setResourceReader(nullptr);
    }

    // Runs the window; `frame` is called before the screens of every frame
    // with the frame's number and ends the window by changing the exit state.
    void run(WindowTestEngine& engine, std::function<void(EditorWindow&, int)> frame,
             std::function<void(EditorWindow&, int, int, int)> after = nullptr)
    {
        FrameHooks hooks;
        hooks.beforeScreens = [frame](EditorWindow& w) { frame(w, w.frames); };
        if (after)
            hooks.afterRender = [after](EditorWindow& w, int width, int height) { after(w, w.frames, width, height); };
        setFrameHooks(hooks);
        TGUIWindow* part = &engine;
        editorWindowRunner().run(&part, true);
        EXPECT_EQ(activeWindow(), nullptr);
    }
};

TEST_F(WindowShell, FramesDrawTheClearColourAndAPhotoAndEndWithTheEngine)
{
    WindowTestEngine engine;
    void* photo = nullptr;
    std::vector<float> blue = {0.2f, 0.6f, 1.0f, 1.0f};
    Rgb background{}, picture{};
    int framesSeen = 0;
    float fontSize = 0;
    ImTextureID fontTexture = nullptr;
    run(
        engine,
        [&](EditorWindow&, int frame) {
            fontSize = ImGui::GetFontSize();
            fontTexture = ImGui::GetIO().Fonts->TexID;
            if (frame == 0)
                engine.LoadTextureFromBytesLocal(blue.data(), &photo, 1, 1);
            drawTexture(photo, 10, 10, 60, 60);
            if (frame == 3)
                engine.exitState = kExitApplied;
        },
        [&](EditorWindow&, int frame, int width, int height) {
            framesSeen = frame + 1;
            background = readPixel(width - 2, height - 2, height);
            picture = readPixel(40, 40, height);
        });
    EXPECT_EQ(engine.prepared, 1);
    // The font added while preparing is in the font texture the frames use.
    EXPECT_EQ(fontSize, 26.0f);
    EXPECT_NE(fontTexture, nullptr);
    EXPECT_EQ(framesSeen, 4);
    // The frame whose LoadWindow ended the window still ran PostWindowRender.
    EXPECT_EQ(engine.postRenders, 4);
    expectNear(background, {26, 26, 26}, 1);
    expectNear(picture, {51, 153, 255});
    EXPECT_NE(engine.metalDevice, nullptr);
    EXPECT_NE(engine.fileDialog, nullptr);
    // Textures outlive the window: the photo is still there and can go.
    engine.textureManager.AddTextureToRelease(photo);
}

TEST_F(WindowShell, TextureBytesEveryComponentUpToTheLastPixel)
{
    WindowTestEngine engine;
    const float nan = std::nanf("");
    // 3 x 3 pixels; the last pixel holds the odd cases.
    std::vector<float> rgba(9 * 4, 0.25f);
    const float last[4] = {-0.3f, 1.7f, 0.5f, nan};
    std::copy(last, last + 4, rgba.end() - 4);
    rgba[0] = 1.0f;
    rgba[1] = 0.999f;
    std::vector<unsigned char> read;
    void* texture = nullptr;
    run(engine, [&](EditorWindow&, int frame) {
        engine.LoadTextureFromBytesLocal(rgba.data(), &texture, 3, 3);
        read = textureBytes(texture, 3, 3);
        engine.exitState = kExitApplied;
    });
    ASSERT_EQ(read.size(), 36u);
    EXPECT_EQ(read[0], 255);
    EXPECT_EQ(read[1], 254);
    EXPECT_EQ(read[2], 63);
    EXPECT_EQ(std::vector<unsigned char>(read.end() - 4, read.end()),
              (std::vector<unsigned char>{0, 255, 127, 0}));
}

TEST_F(WindowShell, TexturesMadeOnAnotherThreadDrawAndTheOldOneIsQueued)
{
    WindowTestEngine engine;
    std::vector<float> green = {0.0f, 0.8f, 0.0f, 1.0f};
    std::vector<float> red = {1.0f, 0.0f, 0.0f, 1.0f};
    Rgb seen{};
    void* first = nullptr;
    bool firstQueued = false;
    run(
        engine,
        [&](EditorWindow&, int frame) {
            if (frame == 0) {
                std::thread([&] { engine.LoadTextureFromBytesLocal(red.data(), engine.processedTexture, 1, 1); }).join();
                first = engine.processedTexture.load();
                std::thread([&] { engine.LoadTextureFromBytesLocal(green.data(), engine.processedTexture, 1, 1); }).join();
                firstQueued = engine.textureManager.isQueued(first);
            }
            drawTexture(engine.processedTexture.load(), 0, 0, 50, 50);
            if (frame == 2)
                engine.exitState = kExitApplied;
        },
        [&](EditorWindow&, int, int, int height) { seen = readPixel(25, 25, height); });
    EXPECT_NE(first, nullptr);
    EXPECT_TRUE(firstQueued);
    expectNear(seen, {0, 204, 0});
}

// A linear-light profile with sRGB's primaries: linear 0.5 is sRGB ~188.
std::vector<unsigned char> linearLightProfile()
{
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<unsigned char> icc(size);
    cmsSaveProfileToMem(profile, icc.data(), &size);
    cmsCloseProfile(profile);
    cmsFreeToneCurve(linear);
    return icc;
}

TEST_F(WindowShell, DocumentProfileIsTheViewsColourSpace)
{
    const std::vector<unsigned char> icc = linearLightProfile();

    // Also for a photo opened from the strip of a batch list that waits.
    for (const uint32_t batchState : {0u, 2u}) {
        WindowTestEngine engine;
        engine.batchState = batchState;
        engine.imageHandler.iccProfileData = new unsigned char[icc.size()];
        std::copy(icc.begin(), icc.end(), engine.imageHandler.iccProfileData);
        engine.imageHandler.iccProfileSize = static_cast<uint32_t>(icc.size());
        engine.imageHandler.iccChanged = 1;
        std::vector<float> grey = {0.5f, 0.5f, 0.5f, 0.5f};
        std::vector<unsigned char> inProfile, inSrgb;
        void* texture = nullptr;
        run(engine, [&](EditorWindow&, int frame) {
            engine.LoadTextureFromBytesLocal(grey.data(), &texture, 1, 1);
            inProfile = textureBytes(texture, 1, 1);
            // A new document in the middle of a frame (a dropped file): its
            // profile, of size 0 here, which is sRGB, holds for the next texture.
            engine.imageHandler.iccProfileSize = 0;
            engine.imageHandler.iccChanged = 1;
            engine.LoadTextureFromBytesLocal(grey.data(), &texture, 1, 1);
            inSrgb = textureBytes(texture, 1, 1);
            engine.exitState = kExitApplied;
        });
        ASSERT_EQ(inProfile.size(), 4u) << batchState;
        EXPECT_NEAR(inProfile[0], 188, 2) << batchState;
        EXPECT_NEAR(inProfile[2], 188, 2) << batchState;
        EXPECT_EQ(inProfile[3], 127) << batchState;  // alpha is not a colour
        EXPECT_EQ(inSrgb, (std::vector<unsigned char>{127, 127, 127, 127})) << batchState;
        EXPECT_EQ(engine.imageHandler.iccChanged, 0) << batchState;
    }
}

// A thumbnail shows its own file's colours, whichever photo is open: one
// without a profile is sRGB even beside a photo in the linear-light space,
// one with the linear-light profile is converted by it beside an sRGB photo.
TEST_F(WindowShell, ThumbnailsAreInTheirOwnFilesColourSpace)
{
    const std::vector<unsigned char> icc = linearLightProfile();
    char folder[] = "/tmp/velk-thumb-profile-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::vector<unsigned char> grey(4 * 4 * 4, 127);
    const std::string plain = std::string(folder) + "/plain.png";
    ASSERT_EQ(lodepng::encode(plain, grey, 4, 4), 0u);
    const std::string linear = std::string(folder) + "/linear.png";
    {
        lodepng::State state;
        state.info_png.color.colortype = LCT_RGBA;
        ASSERT_EQ(lodepng_set_icc(&state.info_png, "linear", icc.data(), static_cast<unsigned>(icc.size())), 0u);
        std::vector<unsigned char> png;
        ASSERT_EQ(lodepng::encode(png, grey, 4, 4, state), 0u);
        ASSERT_EQ(lodepng::save_file(png, linear), 0u);
    }
    struct Case {
        const char* photo;  // the open photo's profile
        std::string file;
        int red;            // the thumbnail's first byte
    };
    const Case cases[] = {{"linear", plain, 127}, {"sRGB", linear, 188}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.photo);
        WindowTestEngine engine;
        engine.standalone = 1;
        if (std::string(c.photo) == "linear") {
            engine.imageHandler.iccProfileData = new unsigned char[icc.size()];
            std::copy(icc.begin(), icc.end(), engine.imageHandler.iccProfileData);
            engine.imageHandler.iccProfileSize = static_cast<uint32_t>(icc.size());
        }
        engine.imageHandler.iccChanged = 1;
        std::vector<unsigned char> bytes, view;
        run(engine, [&](EditorWindow&, int) {
            // The photo's own texture is in the photo's colour space.
            std::vector<float> half = {0.5f, 0.5f, 0.5f, 0.5f};
            void* photo = nullptr;
            engine.LoadTextureFromBytesLocal(half.data(), &photo, 1, 1);
            view = textureBytes(photo, 1, 1);
            engine.textureManager.AddTextureToRelease(photo);
            BatchImage item;
            item.path = c.file;
            ASSERT_TRUE(engine.LoadBatchTextureFromFile(&item));
            bytes = textureBytes(item.texture, item.width, item.height);
            engine.textureManager.AddTextureToRelease(item.texture);
            engine.exitState = kExitApplied;
        });
        ASSERT_EQ(view.size(), 4u);
        EXPECT_NEAR(view[0], c.red == 127 ? 188 : 127, 2);
        ASSERT_EQ(bytes.size(), 4u * 4 * 4);
        EXPECT_NEAR(bytes[0], c.red, 2);
        EXPECT_NEAR(bytes[2], c.red, 2);
        EXPECT_EQ(bytes[3], 127);
    }
    std::filesystem::remove_all(folder);
}

TEST_F(WindowShell, CloseButtonEndsTheWindowAndShowReportsClosed)
{
    WindowTestEngine engine;
    FrameHooks hooks;
    int frames = 0;
    hooks.beforeScreens = [&](EditorWindow& window) {
        frames = window.frames + 1;
        if (window.frames == 1)
            closeByUser(window);
        ASSERT_LT(window.frames, 50) << "the window did not end";
    };
    setFrameHooks(hooks);
    EXPECT_EQ(engine.Show(false, true), kExitClosed);
    // The close arrives before frame 1's screens, as between two frames:
    // frame 1 is the last, and its PostWindowRender still runs.
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(engine.postRenders, 2);
    EXPECT_EQ(activeWindow(), nullptr);
}

// " Save " and the close button before the saver ran, and the save fails:
// the window stays to say so, and the next close ends it.
TEST_F(WindowShell, ASaveThatFailsOnClosingKeepsTheWindowUntilTheNextClose)
{
    WindowTestEngine engine;
    engine.standalone = 1;
    FrameHooks hooks;
    int frames = 0;
    size_t toastsAfterFirstClose = 0;
    hooks.beforeScreens = [&](EditorWindow& window) {
        frames = window.frames + 1;
        if (window.frames == 1) {
            // Armed with no result to write: the saver fails at once.
            engine.savePath = "/nonexistent/photo.png";
            engine.saveStage = 0;
            engine.savePending = 1;
            closeByUser(window);
            toastsAfterFirstClose = ImGui::notifications().size();
        }
        if (window.frames == 4)
            closeByUser(window);
        ASSERT_LT(window.frames, 50) << "the window did not end";
    };
    setFrameHooks(hooks);
    EXPECT_EQ(engine.Show(false, true), kExitClosed);
    EXPECT_EQ(toastsAfterFirstClose, 1u);
    EXPECT_EQ(frames, 5);
    EXPECT_EQ(activeWindow(), nullptr);
}

TEST_F(WindowShell, DroppedFilesOpenOneOrGoToTheBatchList)
{
    WindowTestEngine engine;
    std::vector<std::vector<std::string>> openedAfter;
    size_t listedInHostEditor = 0;
    size_t refusalNotes = 0;
    run(engine, [&](EditorWindow& window, int) {
        const char* one[] = {"/photos/a.jpg"};
        const char* two[] = {"/photos/b.jpg", "/photos/c.jpg"};
        // A host's editor works on the host's photo alone: drops are refused
        // with a word why.
        ImGui::ClearAllNotifications();
        dropOnWindow(window, 1, one);
        dropOnWindow(window, 2, two);
        openedAfter.push_back(engine.opened);
        listedInHostEditor = engine.BatchItems().size();
        refusalNotes = ImGui::notifications().size();
        ImGui::ClearAllNotifications();
        engine.standalone = 1;
        dropOnWindow(window, 1, one);  // no batch list: opened
        openedAfter.push_back(engine.opened);
        dropOnWindow(window, 2, two);  // two files: the batch list
        openedAfter.push_back(engine.opened);
        engine.batchState = 2;
        dropOnWindow(window, 1, one);  // a list exists: added to it
        openedAfter.push_back(engine.opened);
        engine.exitState = kExitApplied;
    });
    ASSERT_EQ(openedAfter.size(), 4u);
    EXPECT_TRUE(openedAfter[0].empty());
    EXPECT_EQ(listedInHostEditor, 0u);
    EXPECT_EQ(refusalNotes, 2u);
    const std::vector<std::string> once = {"/photos/a.jpg"};
    EXPECT_EQ(openedAfter[1], once);
    EXPECT_EQ(openedAfter[2], once);
    EXPECT_EQ(openedAfter[3], once);
}

// Photos listed before the window opens (given on the command line) have had
// their thumbnails made with no device to hold them: the open window gives
// them their textures.
TEST_F(WindowShell, ThumbnailsListedBeforeTheWindowGetTheirTextures)
{
    char folder[] = "/tmp/velk-thumbs-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::vector<std::string> photos;
    for (const char* name : {"a.png", "b.png"}) {
        photos.push_back(std::string(folder) + "/" + name);
        ASSERT_EQ(lodepng::encode(photos.back(), std::vector<unsigned char>(64 * 48 * 4, 180), 64, 48), 0u);
    }
    WindowTestEngine engine;
    engine.standalone = 1;
    engine.LoadMainImage(photos);
    if (engine.thumbnailThread.joinable())
        engine.thumbnailThread.join();
    ASSERT_EQ(engine.BatchCount(), 2u);
    for (const BatchImage& item : engine.BatchItems())
        ASSERT_EQ(item.texture, nullptr) << "no window, no device: no texture yet";
    size_t withTexture = 0;
    run(engine, [&](EditorWindow&, int frame) {
        withTexture = 0;
        for (const BatchImage& item : engine.BatchItems())
            withTexture += item.texture != nullptr;
        if (withTexture == 2 || frame > 600)
            engine.exitState = kExitApplied;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_EQ(withTexture, 2u);
    engine.ClearBatching();
    std::filesystem::remove_all(folder);
}

// A click made while a frame is slow (a re-run of the retouching on the
// window's thread) and the pointer moved on before the window reads its
// events: the frame of the press sees the pointer where the press was.
TEST_F(WindowShell, AButtonHeldBackByASlowFrameIsWhereThePointerWasThen)
{
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    WindowTestEngine engine;
    ImVec2 pressedAt(-1, -1);
    int pressFrame = -1;
    run(engine, [&](EditorWindow& window, int frame) {
        const ImGuiIO& io = ImGui::GetIO();
        if (frame == 2) {
            int x = 0, y = 0;
            glfwGetWindowPos(window.window, &x, &y);
            // The whole click and the move away land while this frame runs.
            const std::string click = "xdotool mousemove " + std::to_string(x + 100) + " " + std::to_string(y + 120) +
                                      " click 1 mousemove " + std::to_string(x + 400) + " " +
                                      std::to_string(y + 300) + " >/dev/null 2>&1";
            EXPECT_EQ(std::system(click.c_str()), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } else if (frame > 2 && pressFrame < 0 && io.MouseDown[0]) {
            pressFrame = frame;
            pressedAt = io.MousePos;
        }
        if (frame == 12)
            engine.exitState = kExitApplied;
    });
    ASSERT_GT(pressFrame, 2);
    EXPECT_NEAR(pressedAt.x, 100.0f, 1.0f);
    EXPECT_NEAR(pressedAt.y, 120.0f, 1.0f);
}

TEST_F(WindowShell, CursorsFollowTheImageViewOnlyInsideTheWindow)
{
    WindowTestEngine engine;
    std::vector<int> applied;
    bool brushMade = false, eraserMade = false;
    run(engine, [&](EditorWindow& window, int) {
        window.mouseInWindow = true;
        SetCursorMac(5, true, 40);
        brushMade = window.cursors[2] != nullptr;
        applied.push_back(window.appliedCursor);  // 5
        SetCursorMac(7, true, 40);
        SetCursorMac(-1, true, 40);
        applied.push_back(window.appliedCursor);  // still 5
        SetCursorMac(3, true, 0);
        applied.push_back(window.appliedCursor);  // open hand: 3
        SetCursorMac(4, true, 0);
        applied.push_back(window.appliedCursor);  // no closed-hand picture: 3
        window.mouseInWindow = false;
        SetCursorMac(6, true, 20);
        eraserMade = window.cursors[3] != nullptr;
        applied.push_back(window.appliedCursor);  // outside: 3
        window.mouseInWindow = true;
        engine.engineValid = 0;
        SetCursorMac(2, true, 0);
        applied.push_back(window.appliedCursor);  // not an engine: 3
        engine.engineValid = 1;
        SetCursorMac(0, true, 0);
        applied.push_back(window.appliedCursor);  // hidden: 0
        engine.exitState = kExitApplied;
    });
    EXPECT_EQ(applied, (std::vector<int>{5, 5, 3, 3, 3, 3, 0}));
    EXPECT_TRUE(brushMade);
    EXPECT_TRUE(eraserMade);
    const auto lines = takeLogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "image2 nil"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "image1 nil"), lines.end());
}

// The image view asks for the brush cursor in every frame; a brush too big
// for a cursor picture keeps the last circle and is logged once, not in
// every frame while the pointer rests on the photo or the zoom eases.
TEST_F(WindowShell, BrushTooBigForACursorIsLoggedOnce)
{
    WindowTestEngine engine;
    // Frame by frame: a circle, too big (resting, then easing), a circle
    // again, too big again.
    const float sizes[] = {40, 20000, 20000, 21000, 22000, 30, 20000};
    std::vector<GLFWcursor*> brush;
    run(engine, [&](EditorWindow& window, int frame) {
        window.mouseInWindow = true;
        SetCursorMac(5, true, sizes[frame]);
        brush.push_back(window.cursors[2]);
        if (frame == 6)
            engine.exitState = kExitApplied;
    });
    ASSERT_EQ(brush.size(), 7u);
    ASSERT_NE(brush[0], nullptr);
    EXPECT_EQ(brush[4], brush[0]);  // the last circle stays
    EXPECT_NE(brush[5], brush[0]);
    EXPECT_EQ(brush[6], brush[5]);
    const auto lines = takeLogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "image3 nil"), 2);
}

TEST_F(WindowShell, MessageBoxMarksItsStyle)
{
    // Informational blue, warning amber (a question too), critical red.
    const std::pair<boxer::Style, Rgb> cases[] = {{boxer::Style::Info, {66, 133, 244}},
                                                  {boxer::Style::Warning, {245, 166, 35}},
                                                  {boxer::Style::Question, {245, 166, 35}},
                                                  {boxer::Style::Error, {220, 53, 69}}};
    for (const auto& [style, colour] : cases) {
        SCOPED_TRACE(static_cast<int>(style));
        WindowTestEngine engine;
        Rgb mark{}, beside{};
        run(
            engine,
            [&](EditorWindow&, int frame) {
                drawAlert("Message", style, {"OK"});
                if (frame == 1)
                    engine.exitState = kExitApplied;
            },
            [&](EditorWindow&, int, int, int height) {
                // Low in the mark, off its glyph; and the box beside it.
                mark = readPixel(20, 36, height);
                beside = readPixel(8, 8, height);
            });
        expectNear(mark, colour);
        EXPECT_GT(std::abs(beside.r - colour.r) + std::abs(beside.g - colour.g) + std::abs(beside.b - colour.b), 60);
    }
}

TEST_F(WindowShell, NoWindowInTheLayoutOpensNothing)
{
    setResourceReader([](const char*, const char*) { return std::vector<unsigned char>(); });
    WindowTestEngine engine;
    bool framed = false;
    run(engine, [&](EditorWindow&, int) { framed = true; });
    EXPECT_FALSE(framed);
    EXPECT_EQ(engine.prepared, 0);
    EXPECT_EQ(engine.metalDevice, nullptr);
    // The host learns that no window opened, and why.
    EXPECT_TRUE(engine.windowUnavailable);
    EXPECT_NE(engine.GetErrorText().find("The editor window cannot be opened: the bundle's window layout "
                                         "KrelDialog.json is missing or holds no window."),
              std::string::npos)
        << engine.GetErrorText();
}

TEST(WindowWithoutDisplay, ShowReturnsWithAnErrorText)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            WindowTestEngine engine;
            const int state = engine.Show(false, true);
            const bool ok = state == kExitClosed &&
                            engine.GetErrorText().find("cannot be opened") != std::string::npos &&
                            engine.windowUnavailable && engine.metalDevice == nullptr;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

TEST(MessageBox, OffTheDisplayThreadItAnswersNoChoiceAtOnce)
{
    std::string error;
    if (!velk_test::startXvfb(error))
        GTEST_SKIP() << error;
    ASSERT_TRUE(editorDisplayAvailable(error)) << error;
    installEditorWindow();
    // Windows are made only on the display thread; a worker's message goes
    // to standard error.
    boxer::Selection answer = boxer::Selection::OK;
    std::thread([&] {
        answer = boxer::show("message", "title", boxer::Style::Info, boxer::Buttons::YesNo);
    }).join();
    EXPECT_EQ(answer, boxer::Selection::None);
    EXPECT_EQ(defaultWindowRunner(), &editorWindowRunner());
    boxer::setPresenter(nullptr);
    setDefaultWindowRunner(nullptr);
}
