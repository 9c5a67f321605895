#include <gtest/gtest.h>

#include <FreeImage.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "editor/imgui_compat.h"
#include "tests/editor/headless_imgui.h"
#include "tests/editor/view_engine.h"
#include "tests/support/temp_home.h"

namespace {

struct Cursor {
    int kind;
    float size;
};
std::vector<Cursor> cursors;
void recordCursor(int kind, bool, float size) { cursors.push_back({kind, size}); }

struct Stroke {
    int x, y;
    bool continued;
};

// Records the strokes the view hands on instead of painting them.
class StrokeEngine : public ViewEngine {
public:
    void UpdateBrush(int x, int y, bool continued) override { strokes.push_back({x, y, continued}); }
    std::vector<Stroke> strokes;
};

// The view as the editor screen places it: in the root window, below a
// header, with a free area of 1200 x 700 points.
class ImageView : public ::testing::Test {
protected:
    static constexpr float kTop = 100.0f;
    static constexpr int kWidth = 1200;
    static constexpr int kHeight = 848;  // 700 free below kTop, less the bottom 48

    ImageView() : ui(1300.0f, 900.0f) {}
    void SetUp() override
    {
        cursors.clear();
        setCursorHandler(&recordCursor);
        engine.displayWidth = 3000;
        engine.displayHeight = 2000;
    }
    void TearDown() override { setCursorHandler(nullptr); }

    void frame()
    {
        ui.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("##MainWindow", nullptr,
                         ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                             ImGuiWindowFlags_NoBringToFrontOnFocus);
            ImGui::SetCursorPosY(kTop);
            engine.ShowImages(width, height);
            ImGui::End();
        });
    }
    void frames(int n)
    {
        for (int i = 0; i < n; ++i)
            frame();
    }
    // The pointer at a point of the view, relative to the image's corner.
    void pointAt(float x, float y) { ImGui::GetIO().MousePos = ImVec2(engine.imageOrigin[0] + x, engine.imageOrigin[1] + y); }
    void settle()
    {
        for (int i = 0; i < 200 && engine.currentZoom != engine.targetZoom; ++i)
            frame();
        frame();
    }
    static ImGuiWindow* view()
    {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
            if (std::strstr(window->Name, "/Images_"))
                return window;
        return nullptr;
    }
    // The photo point in the middle of the image view.
    ImagePoint viewCentre()
    {
        ImGuiWindow* v = view();
        return engine.WindowToImage(v->Pos.x + v->Size.x / 2.0f - engine.imageOrigin[0],
                                    v->Pos.y + v->Size.y / 2.0f - engine.imageOrigin[1]);
    }

    HeadlessImGui ui;
    StrokeEngine engine;
    int width = kWidth, height = kHeight;  // what the editor screen gives the view
};

TEST_F(ImageView, FitsTheDisplayImageAndDrawsAtTheSquareOfTheZoom)
{
    frame();
    EXPECT_FLOAT_EQ(engine.fitScale, 0.35f);  // min(1200 / 3000, 700 / 2000)
    EXPECT_EQ(engine.drawnSize[0], 1050);
    EXPECT_EQ(engine.drawnSize[1], 700);
    EXPECT_FLOAT_EQ(engine.imageOrigin[0], 1200 / 2.0f - 1050 / 2.0f + 26);
    EXPECT_FLOAT_EQ(engine.imageOrigin[1], kTop);

    engine.targetZoom = 2.0f;
    settle();
    EXPECT_EQ(engine.currentZoom, 2.0f);
    EXPECT_EQ(engine.drawnSize[0], 4 * 1050);
    EXPECT_EQ(engine.drawnSize[1], 4 * 700);
    ASSERT_NE(view(), nullptr);
    EXPECT_FLOAT_EQ(view()->Size.x, kWidth - 26);  // the view stops at the window's width
}

TEST_F(ImageView, ShortImageIsCentredVertically)
{
    engine.displayWidth = 3000;
    engine.displayHeight = 1000;  // fitScale 0.4, drawn 1200 x 400 in 700
    frame();
    EXPECT_FLOAT_EQ(engine.imageOrigin[1], kTop + 150);
}

TEST_F(ImageView, PhotoOnePixelAcrossIsDrawnAPointAcrossAndStrokesStayOnIt)
{
    struct Case {
        int photoWidth, photoHeight;
        int drawnWidth, drawnHeight;
    };
    // Shown at 1 x 3000 (3000 x 1) and fitted at 700 / 3000 (0.4): less
    // than a point across.
    const Case cases[] = {{1, 4000, 1, 700}, {4000, 1, 1200, 1}};
    for (const Case& c : cases) {
        engine.adoptPhoto(c.photoWidth, c.photoHeight);
        engine.tool = 1;
        engine.strokes.clear();
        frame();
        EXPECT_EQ(engine.drawnSize[0], c.drawnWidth) << c.photoWidth;
        EXPECT_EQ(engine.drawnSize[1], c.drawnHeight) << c.photoWidth;
        pointAt(0.5f, 0.5f);
        ImGui::GetIO().MouseDown[0] = true;
        frames(2);
        ImGui::GetIO().MouseDown[0] = false;
        frame();
        ASSERT_FALSE(engine.strokes.empty()) << c.photoWidth;
        EXPECT_LT(engine.strokes[0].x, c.photoWidth);
        EXPECT_LT(engine.strokes[0].y, c.photoHeight);
    }
}

TEST_F(ImageView, ZoomTargetStaysWithinOneToThree)
{
    struct Case {
        float start;
        float wheel;
        bool ctrlC;
        float expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {1.0f, 3.0f, false, 1.1f},  {1.0f, -30.0f, false, 1.0f}, {2.9f, 30.0f, false, 3.0f},
        {nan, 0.0f, false, 1.0f},   {5.0f, 0.0f, false, 3.0f},   {2.5f, 0.0f, true, 1.0f},
    };
    frame();
    pointAt(500, 300);
    frame();
    ImGuiIO& io = ImGui::GetIO();
    for (const Case& c : cases) {
        engine.targetZoom = c.start;
        engine.currentZoom = std::isnan(c.start) ? 1.0f : std::fmin(std::fmax(c.start, 1.0f), 3.0f);
        io.MouseWheel = c.wheel;
        io.KeysDown[imgui_compat::KeyLeftCtrl] = c.ctrlC;
        io.KeysDown[imgui_compat::KeyC] = c.ctrlC;
        frame();
        io.KeysDown[imgui_compat::KeyLeftCtrl] = io.KeysDown[imgui_compat::KeyC] = false;
        EXPECT_NEAR(engine.targetZoom, c.expected, 1e-5) << c.start << " " << c.wheel;
    }

    // The wheel counts only over the view; Ctrl with keypad * and - acts anywhere.
    engine.targetZoom = engine.currentZoom = 1.5f;
    io.MousePos = ImVec2(5, 5);
    io.MouseWheel = 3.0f;
    frame();
    EXPECT_FLOAT_EQ(engine.targetZoom, 1.5f);
    io.KeysDown[imgui_compat::KeyLeftCtrl] = true;
    io.KeysDown[imgui_compat::KeyKeypadMultiply] = true;
    frames(3);
    EXPECT_NEAR(engine.targetZoom, 1.55f, 1e-5);
    io.KeysDown[imgui_compat::KeyKeypadMultiply] = false;
    io.KeysDown[imgui_compat::KeyKeypadSubtract] = true;
    frame();
    EXPECT_NEAR(engine.targetZoom, 1.5f + 0.05f - 0.5f / 30, 1e-5);
    io.KeysDown[imgui_compat::KeyKeypadSubtract] = io.KeysDown[imgui_compat::KeyLeftCtrl] = false;
}

TEST_F(ImageView, EasingStepFollowsTheFrameTimeAndSnaps)
{
    struct Case {
        float dt;
        float current, target;
        float expected;
    };
    const Case cases[] = {
        {1.0f / 60, 1.0f, 2.0f, 1.025f},   {1.0f / 120, 1.0f, 2.0f, 1.025f},
        {1.0f / 30, 1.0f, 2.0f, 1.05f},    {1.0f / 60, 2.0f, 1.0f, 1.975f},
        {1.0f / 30, 1.95f, 2.0f, 2.0f},    {1.0f / 30, 1.948f, 2.0f, 1.998f},  // snaps within 0.0517
        {1.0f / 60, 1.976f, 2.0f, 2.0f},   {1.0f / 60, 1.97f, 2.0f, 1.995f},   // and within 0.0258
    };
    frame();
    for (const Case& c : cases) {
        ImGui::GetIO().DeltaTime = c.dt;
        engine.currentZoom = c.current;
        engine.targetZoom = c.target;
        frame();
        EXPECT_NEAR(engine.currentZoom, c.expected, 1e-5) << c.dt << " " << c.current;
    }
}

TEST_F(ImageView, ZoomKeepsTheImagePointUnderThePointer)
{
    engine.targetZoom = engine.currentZoom = 2.0f;
    frames(2);
    pointAt(700, 300);
    frames(2);
    // Pan somewhere inside the enlarged image first.
    ImGuiIO& io = ImGui::GetIO();
    io.MouseDown[0] = true;
    frame();
    pointAt(650, 260);
    frames(2);
    io.MouseDown[0] = false;
    frame();
    const ImVec2 mouse = io.MousePos;
    const auto underPointer = [&] {
        return engine.WindowToImage(mouse.x - engine.imageOrigin[0], mouse.y - engine.imageOrigin[1]);
    };
    const ImagePoint before = underPointer();
    ASSERT_GT(engine.viewScroll[0], 0.0f);

    io.DeltaTime = 0.5f;  // a slow frame: one easing step reaches the target
    engine.targetZoom = 2.7f;
    frame();
    io.DeltaTime = 1.0f / 60;
    frame();
    ASSERT_EQ(engine.currentZoom, 2.7f);
    const ImagePoint after = underPointer();
    const float d = engine.displayScale * engine.fitScale * 2.7f * 2.7f;  // points per image pixel
    EXPECT_NEAR(after.x, before.x, 1.0f / d);
    EXPECT_NEAR(after.y, before.y, 1.0f / d);
}

TEST_F(ImageView, ZoomFromTheFittedViewKeepsThePointedPhotoPointUnderThePointer)
{
    // While the image is narrower or lower than the view, the view widens
    // and the image's centring moves with every step of the zoom.
    struct Case {
        int displayWidth, displayHeight;
        float fx, fy;  // where the pointer is, as a fraction of the fitted image
    };
    const Case cases[] = {
        {3000, 2000, 0.9f, 0.9f},  // 1050 x 700 in a view that widens to 1174
        {3000, 2000, 0.2f, 0.6f},
        {3000, 1000, 0.5f, 0.7f},  // 1200 x 400, centred in the height of 700
    };
    ImGuiIO& io = ImGui::GetIO();
    for (const Case& c : cases) {
        engine.displayWidth = c.displayWidth;
        engine.displayHeight = c.displayHeight;
        engine.targetZoom = engine.currentZoom = 1.0f;
        frames(2);
        pointAt(c.fx * engine.drawnSize[0], c.fy * engine.drawnSize[1]);
        frames(2);
        const ImVec2 mouse = io.MousePos;
        const auto underPointer = [&] {
            return engine.WindowToImage(mouse.x - engine.imageOrigin[0], mouse.y - engine.imageOrigin[1]);
        };
        const ImagePoint before = underPointer();
        for (int notch = 0; notch < 70; ++notch) {  // the wheel, one notch at a time
            io.MouseWheel = 1.0f;
            frame();
            io.MouseWheel = 0.0f;
            settle();
        }
        ASSERT_EQ(engine.currentZoom, 3.0f);
        const ImagePoint after = underPointer();
        const float d = engine.displayScale * engine.fitScale * 9.0f;  // points per image pixel
        EXPECT_NEAR(after.x, before.x, 2.0f / d) << c.displayWidth << "x" << c.displayHeight << " " << c.fx;
        EXPECT_NEAR(after.y, before.y, 2.0f / d) << c.displayWidth << "x" << c.displayHeight << " " << c.fy;
    }
}

// The " + " and " - " buttons lie below the view: with the pointer off the
// view the zoom is about the view's centre, not toward the pointer.
TEST_F(ImageView, ZoomWithThePointerOffTheViewKeepsTheViewsCentre)
{
    struct Case {
        const char* where;
        float x, y;  // the pointer, in the root window
    };
    const Case cases[] = {
        {"below the view, on the zoom buttons", 650.0f, 880.0f},
        {"left of the view, on the tools", 10.0f, 300.0f},
        {"off the window", -1000.0f, -1000.0f},
    };
    ImGuiIO& io = ImGui::GetIO();
    for (const Case& c : cases) {
        engine.targetZoom = engine.currentZoom = 1.0f;
        engine.viewScroll[0] = engine.viewScroll[1] = 0.0f;
        settle();
        io.MousePos = ImVec2(c.x, c.y);
        frames(2);
        const ImagePoint before = viewCentre();
        engine.targetZoom = 2.0f;  // the " + " button
        settle();
        ASSERT_EQ(engine.currentZoom, 2.0f) << c.where;
        const ImagePoint after = viewCentre();
        const float d = engine.displayScale * engine.fitScale * 4.0f;  // points per image pixel
        EXPECT_NEAR(after.x, before.x, 2.0f / d) << c.where;
        EXPECT_NEAR(after.y, before.y, 2.0f / d) << c.where;
    }
}

// A window made larger or smaller (or the batch bar coming) changes the fit:
// a zoomed view goes on showing the photo point it had in its middle, also
// when the view is narrower than the window and widens with it.
TEST_F(ImageView, ANewFitKeepsThePhotoPointInTheMiddleOfTheView)
{
    struct Case {
        const char* what;
        float zoom;
        int width, height;
    };
    const Case cases[] = {
        {"a larger window", 2.0f, 1500, 1000},
        {"a smaller window", 2.0f, 900, 600},
        {"the batch bar", 3.0f, kWidth, kHeight - 250},
        {"a view narrower than the window", 1.05f, kWidth, kHeight + 100},
    };
    ImGuiIO& io = ImGui::GetIO();
    for (const Case& c : cases) {
        width = kWidth;
        height = kHeight;
        engine.targetZoom = engine.currentZoom = c.zoom;
        engine.viewScroll[0] = engine.viewScroll[1] = 0.0f;
        frames(2);
        // Pan well into the photo, off its middle.
        io.MousePos = ImVec2(1000.0f, 700.0f);
        io.MouseDown[2] = true;
        frame();
        io.MousePos = ImVec2(600.0f, 450.0f);
        frames(2);
        io.MouseDown[2] = false;
        io.MousePos = ImVec2(-1000.0f, -1000.0f);
        frames(2);
        const ImagePoint before = viewCentre();
        const float fit = engine.fitScale;

        width = c.width;
        height = c.height;
        frame();
        ASSERT_NE(engine.fitScale, fit) << c.what;
        const float d = engine.displayScale * engine.fitScale * c.zoom * c.zoom;  // points per image pixel
        for (int i = 0; i < 2; ++i, frame()) {  // from the first frame at the new size on
            const ImagePoint after = viewCentre();
            EXPECT_NEAR(after.x, before.x, 2.0f / d) << c.what << ", frame " << i;
            EXPECT_NEAR(after.y, before.y, 2.0f / d) << c.what << ", frame " << i;
        }
    }
}

TEST_F(ImageView, PanMovesWithThePointerAndStopsAtTheEdges)
{
    engine.targetZoom = engine.currentZoom = 2.0f;
    frames(2);
    ImGuiIO& io = ImGui::GetIO();
    pointAt(600, 400);
    frames(2);
    io.MouseDown[2] = true;  // the middle button pans whatever the tool
    engine.tool = 1;
    frame();
    io.MousePos.x -= 40;
    io.MousePos.y -= 20;
    frames(2);
    EXPECT_FLOAT_EQ(engine.viewScroll[0], 40.0f);
    EXPECT_FLOAT_EQ(engine.viewScroll[1], 20.0f);
    EXPECT_EQ(cursors.back().kind, 4);
    EXPECT_TRUE(engine.strokes.empty());

    ImGuiWindow* window = view();
    ASSERT_NE(window, nullptr);
    for (int i = 0; i < 30; ++i) {  // far past the bottom right
        io.MousePos.x -= 300;
        io.MousePos.y -= 300;
        frame();
        io.MousePos.x += 300;  // back onto the view without moving the image
        io.MousePos.y += 300;
        io.MouseDown[2] = false;
        frame();
        io.MouseDown[2] = true;
        frame();
    }
    io.MouseDown[2] = false;
    frames(2);
    EXPECT_FLOAT_EQ(window->Scroll.x, window->ScrollMax.x);
    EXPECT_FLOAT_EQ(window->Scroll.y, window->ScrollMax.y);
    EXPECT_GT(window->ScrollMax.x, 0.0f);
}

TEST_F(ImageView, CursorFollowsToolAndButtons)
{
    engine.brushRadius = 20;
    engine.displayScale = 0.5f;
    struct Case {
        int tool;
        bool left, right;
        int batchState;
        int kind;
        bool paints;
    };
    const Case cases[] = {
        {0, false, false, 0, 3, false}, {0, true, false, 0, 4, false}, {0, false, true, 0, 6, true},
        {0, false, true, 2, 3, false},  {1, false, false, 0, 5, false}, {1, true, false, 0, 5, true},
        {1, false, true, 0, 6, true},   {2, false, false, 0, 6, false}, {2, true, false, 0, 6, true},
        {2, false, true, 0, 5, true},
    };
    frame();
    pointAt(300, 300);
    frame();
    ImGuiIO& io = ImGui::GetIO();
    for (const Case& c : cases) {
        engine.tool = c.tool;
        engine.batchState = c.batchState;
        engine.strokes.clear();
        io.MouseDown[0] = c.left;
        io.MouseDown[1] = c.right;
        frame();
        io.MouseDown[0] = io.MouseDown[1] = false;
        frame();
        ASSERT_GE(cursors.size(), 2u);
        const Cursor seen = cursors[cursors.size() - 2];
        EXPECT_EQ(seen.kind, c.kind) << c.tool << c.left << c.right << c.batchState;
        const float brushSize = 20 * 0.35f * 0.5f;  // radius, fit scale, zoom 1, display scale
        EXPECT_FLOAT_EQ(seen.size, c.kind >= 5 ? brushSize : 0.0f);
        EXPECT_EQ(engine.strokes.size(), c.paints ? 1u : 0u) << c.tool << c.left << c.right;
    }
    io.MousePos = ImVec2(5, 5);
    frame();
    EXPECT_EQ(cursors.back().kind, 2);
}

TEST_F(ImageView, StrokesArriveInImagePixelsAndContinueWhileThePointerPaintsOnTheImage)
{
    // A photo of 4800 x 2800 shown as 2400 x 1400 and fitted at 0.5: four
    // photo pixels to a point.
    engine.displayWidth = 2400;
    engine.displayHeight = 1400;
    engine.displayScale = 0.5f;
    engine.tool = 1;
    frame();
    ASSERT_FLOAT_EQ(engine.fitScale, 0.5f);
    ImGuiIO& io = ImGui::GetIO();
    pointAt(25, 50);
    frame();
    io.MouseDown[0] = true;
    frame();
    pointAt(30, 50);
    frame();
    // Off the image with the button held: the stroke goes on to where its
    // path crossed the top edge, at (7.9, 0), and the stroke coming back
    // starts anew where its path crossed that edge, at (11.4, 0), not joined
    // across the photo.
    io.MousePos = ImVec2(5, 5);
    frame();
    pointAt(40, 60);
    frame();
    io.MouseDown[0] = false;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    // A sweep off the right: the view, 1174 points wide, ends before the
    // image does.
    pointAt(1100, 350);
    frame();
    io.MouseDown[0] = true;
    frame();
    pointAt(1300, 350);
    frame();
    io.MouseDown[0] = false;
    frame();
    const std::vector<Stroke> expected = {{100, 200, false},  {120, 200, true}, {31, 0, true},
                                          {45, 0, false},     {160, 240, true}, {160, 240, false},
                                          {4400, 1400, false}, {4696, 1400, true}};
    ASSERT_EQ(engine.strokes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(engine.strokes[i].x, expected[i].x) << i;
        EXPECT_EQ(engine.strokes[i].y, expected[i].y) << i;
        EXPECT_EQ(engine.strokes[i].continued, expected[i].continued) << i;
    }
}

TEST_F(ImageView, DrawsTheOriginalWhileItIsShown)
{
    int original = 0, processed = 0;
    engine.originalTexture = &original;
    engine.processedTexture = &processed;
    const auto drawnTexture = [&] {
        ImGuiWindow* window = view();
        for (const ImDrawCmd& cmd : window->DrawList->CmdBuffer)
            if (cmd.ElemCount && cmd.TextureId != ImGui::GetIO().Fonts->TexID)
                return cmd.TextureId;
        return ImTextureID{};
    };
    frame();
    EXPECT_EQ(drawnTexture(), &processed);
    engine.showingOriginal = true;
    frame();
    EXPECT_EQ(drawnTexture(), &original);
    engine.originalTexture = nullptr;
    frame();
    EXPECT_EQ(drawnTexture(), ImTextureID{});  // a null texture draws nothing
    engine.processedTexture = nullptr;
}

TEST_F(ImageView, AltShiftArrowAtTheEndOfTheFolderShowsATextAndKeepsTheImage)
{
    engine.adoptPhoto(30, 20);
    engine.displayWidth = 3000;
    engine.displayHeight = 2000;
    const std::string folder = velk_test::makeTempDir("alone");
    engine.currentPath = folder + "/only.png";
    velk_test::writeFile(engine.currentPath, "");
    float* photo = engine.imageHandler.image.data;
    ImGuiIO& io = ImGui::GetIO();
    struct Case {
        int arrow;
        int batchState;
        uint8_t standalone;  // 0: a host's editor, which keeps its one photo
        const char* text;    // null: no toast
    };
    const Case cases[] = {
        {imgui_compat::KeyRightArrow, 0, 1, "End"},
        {imgui_compat::KeyLeftArrow, 0, 1, "Beginning"},
        {imgui_compat::KeyRightArrow, 2, 1, nullptr},
        {imgui_compat::KeyRightArrow, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        ImGui::ClearAllNotifications();
        engine.SetToast(60000, "earlier", "");
        engine.batchState = c.batchState;
        engine.standalone = c.standalone;
        io.KeysDown[imgui_compat::KeyLeftAlt] = io.KeysDown[imgui_compat::KeyLeftShift] = true;
        io.KeysDown[c.arrow] = true;
        frame();
        io.KeysDown[c.arrow] = false;
        frame();
        io.KeysDown[imgui_compat::KeyLeftAlt] = io.KeysDown[imgui_compat::KeyLeftShift] = false;
        const auto toasts = ImGui::notifications().snapshot();
        ASSERT_EQ(toasts.size(), 1u);
        if (c.text) {
            EXPECT_STREQ(toasts[0].content, c.text);
            EXPECT_STREQ(toasts[0].title, "");
            EXPECT_EQ(toasts[0].dismissTime, 3000);
        } else {
            EXPECT_STREQ(toasts[0].content, "earlier");
        }
        EXPECT_EQ(engine.imageHandler.image.data, photo);
    }
    ImGui::ClearAllNotifications();
}

TEST_F(ImageView, AltShiftArrowsStepToTheNeighbouringFileOfTheFolder)
{
    const std::string folder = velk_test::makeTempDir("photos");
    const auto writePng = [](const std::string& path, int w, int h) {
        FIBITMAP* bitmap = FreeImage_Allocate(w, h, 24);
        ASSERT_TRUE(bitmap && FreeImage_Save(FIF_PNG, bitmap, path.c_str(), 0)) << path;
        FreeImage_Unload(bitmap);
    };
    writePng(folder + "/a.png", 40, 30);
    writePng(folder + "/b.png", 60, 20);
    engine.standalone = 1;
    engine.LoadImageFromFile(folder + "/a.png");
    ASSERT_EQ(engine.imageHandler.image.width, 40);
    frame();
    ImGuiIO& io = ImGui::GetIO();
    const auto step = [&](int arrow) {
        engine.targetZoom = 2.0f;
        io.KeysDown[imgui_compat::KeyLeftAlt] = io.KeysDown[imgui_compat::KeyLeftShift] = true;
        io.KeysDown[arrow] = true;
        frame();
        io.KeysDown[arrow] = false;
        io.KeysDown[imgui_compat::KeyLeftAlt] = io.KeysDown[imgui_compat::KeyLeftShift] = false;
        frame();
    };
    step(imgui_compat::KeyRightArrow);
    EXPECT_EQ(engine.currentPath, folder + "/b.png");
    EXPECT_EQ(engine.imageHandler.image.width, 60);
    EXPECT_EQ(engine.targetZoom, 1.0f);  // a new image starts fitted
    step(imgui_compat::KeyLeftArrow);
    EXPECT_EQ(engine.currentPath, folder + "/a.png");
    EXPECT_EQ(engine.imageHandler.image.width, 40);
    EXPECT_EQ(ImGui::notifications().size(), 0u);
    // A host's editor keeps the photo it was given.
    engine.standalone = 0;
    step(imgui_compat::KeyRightArrow);
    EXPECT_EQ(engine.currentPath, folder + "/a.png");
    EXPECT_EQ(engine.imageHandler.image.width, 40);
    engine.StopNetProcessing();  // the new image's run, before the engine goes
}

// A file of the folder that does not open is named in a toast and passed
// over, both ways; with none after it the editor is left empty.
TEST_F(ImageView, AltShiftArrowsPassOverAFileThatDoesNotOpenAndSaySo)
{
    const std::string folder = velk_test::makeTempDir("broken");
    for (const auto& [name, width] : {std::pair{"a.png", 40}, std::pair{"c.png", 60}}) {
        FIBITMAP* bitmap = FreeImage_Allocate(width, 30, 24);
        ASSERT_TRUE(bitmap && FreeImage_Save(FIF_PNG, bitmap, (folder + "/" + name).c_str(), 0));
        FreeImage_Unload(bitmap);
    }
    velk_test::writeFile(folder + "/b.png", "not a picture");
    velk_test::writeFile(folder + "/d.png", "not a picture");
    engine.standalone = 1;
    engine.LoadImageFromFile(folder + "/a.png");
    ASSERT_EQ(engine.imageHandler.image.width, 40);
    frame();
    ImGuiIO& io = ImGui::GetIO();
    struct Case {
        int arrow;
        const char* opened;  // empty: the editor is left empty
        const char* failed;
    };
    const Case cases[] = {
        {imgui_compat::KeyRightArrow, "c.png", "b.png"},
        {imgui_compat::KeyLeftArrow, "a.png", "b.png"},
        {imgui_compat::KeyRightArrow, "c.png", "b.png"},
        {imgui_compat::KeyRightArrow, "", "d.png"},
    };
    for (const Case& c : cases) {
        ImGui::ClearAllNotifications();
        io.KeysDown[imgui_compat::KeyLeftAlt] = io.KeysDown[imgui_compat::KeyLeftShift] = true;
        io.KeysDown[c.arrow] = true;
        frame();
        io.KeysDown[c.arrow] = false;
        io.KeysDown[imgui_compat::KeyLeftAlt] = io.KeysDown[imgui_compat::KeyLeftShift] = false;
        frame();
        const std::string opened = *c.opened ? folder + "/" + c.opened : "";
        EXPECT_EQ(engine.currentPath, opened) << c.failed;
        EXPECT_EQ(engine.imageHandler.image.data != nullptr, *c.opened != '\0') << c.failed;
        const auto toasts = ImGui::notifications().snapshot();
        ASSERT_EQ(toasts.size(), 1u) << c.failed;
        EXPECT_EQ(std::string(toasts[0].content), "Failed to load image " + folder + "/" + c.failed);
    }
    ImGui::ClearAllNotifications();
    engine.StopNetProcessing();
}

}  // namespace
