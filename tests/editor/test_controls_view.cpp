// The editor's smaller controls headless: the portrait-scale selector and
// when it asks for a restart, the default strength slider, the about toast
// and the window title.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "editor/imgui_compat.h"
#include "editor/mouse_buttons.h"
#include "engine/PhotoEngine.h"
#include "platform/settings.h"
#include "tests/editor/screen_engine.h"

namespace {

// Runs controls inside a plain window that holds them all.
class Controls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ImGui::ClearAllNotifications();
        setToReg(engine.settingsSection, "scaleFactor", "100");
    }
    void TearDown() override { ImGui::ClearAllNotifications(); }

    void frame(const std::function<void()>& controls)
    {
        ui.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(1000, 300));
            ImGui::Begin("Controls");
            controls();
            ImGui::End();
        });
    }
    bool selectorFrame()
    {
        bool changed = false;
        frame([&] { changed = engine.RadioFaceSize(); });
        return changed;
    }
    // Presses one of the three fixed scale buttons (1 close-up .. 3 full-length).
    void pressScale(int selection)
    {
        static const char* const ids[] = {"##closeup", "##halflength", "##fulllength"};
        ImGuiWindow* w = ImGui::FindWindowByName("Controls");
        ASSERT_NE(w, nullptr);
        const ImGuiID seed = ImHashStr(ids[selection - 1], 0, w->ID);
        void* texture = engine.iconScale[selection - 1];
        ImGui::ActivateItem(ImHashStr("#image", 0, ImHashData(&texture, sizeof(texture), seed)));
    }

    // One frame of the first slider with the clicks the buttons hold for it;
    // gives the slider's rectangle.
    ImRect firstSliderFrame(MouseButtons& buttons)
    {
        ImGuiIO& io = ImGui::GetIO();
        buttons.beforeNewFrame(io);
        ImGui::NewFrame();
        buttons.afterNewFrame(io);
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("##MainWindow");
        engine.PutFirstSlider(300);
        const ImRect slider = GImGui->LastItemData.Rect;
        ImGui::End();
        ImGui::Render();
        return slider;
    }

    ScreenEngine engine;
    HeadlessImGui ui{1000, 300};
};

TEST_F(Controls, AutomaticButtonIconFollowsTheFaceSize)
{
    const std::pair<float, int> cases[] = {
        {0.9f, 0},   {0.2501f, 0}, {0.25f, 1},  {0.15f, 1},
        {0.14f, 1},  // 0.14f is a little above 0.14 in double precision
        {0.1f, 2},   {0.0011f, 2}, {0.001f, 2}, {0.0009f, 3},
        {0.0f, 3},   {-1.0f, 3},   {std::numeric_limits<float>::quiet_NaN(), 3},
    };
    for (const auto& [faceSize, icon] : cases) {
        engine.predictedFaceSize = faceSize;
        EXPECT_EQ(engine.AutoScaleIcon(), icon) << faceSize;
    }
}

TEST_F(Controls, ScalePressRestartsOnlyWhenTheFactorOrRevisionChanges)
{
    // 600 x 600 at "scaleFactor" 400: close-up divides by 3, full-length by 1.
    setToReg(engine.settingsSection, "scaleFactor", "400");
    engine.imageHandler.image.allocate(600, 600, 3);
    EXPECT_TRUE(selectorFrame());  // the stored percentage is not 100
    EXPECT_FALSE(selectorFrame());
    EXPECT_EQ(engine.downscaleK, 1);

    struct Case {
        int press;
        bool changed;
        int factor;
    };
    const Case cases[] = {{1, true, 3}, {1, false, 3}, {3, true, 1}, {2, false, 1}, {1, true, 3}};
    for (const Case& c : cases) {
        pressScale(c.press);
        EXPECT_EQ(selectorFrame(), c.changed) << c.press;
        EXPECT_EQ(*engine.resolutionSelector, c.press);
        EXPECT_EQ(engine.downscaleK, c.factor);
    }
    EXPECT_EQ(engine.previousResolution, 2);

    // A revision chosen with the digit keys since the model was loaded makes
    // any press a restart, once.
    engine.modelRevision = 3;
    pressScale(2);
    EXPECT_TRUE(selectorFrame());
    EXPECT_FALSE(selectorFrame());  // no press, nothing changed
}

TEST_F(Controls, ScalePressAfterTheModelLoadedKeepsTheNetworkResult)
{
    // The state a successful load leaves: the stored revision in use, the
    // model no longer pending. Pressing the selected scale again, or another
    // with the same factor, must not run the network again.
    engine.imageHandler.image.allocate(600, 600, 3);
    engine.PhotoEngine::LoadModel(engine.modelSystem, true);  // no networks here: reads the revision only
    engine.modelPending = 0;
    ASSERT_EQ(engine.revisionInUse, engine.modelRevision);
    selectorFrame();
    for (int press : {1, 1, 2, 3}) {
        pressScale(press);
        EXPECT_FALSE(selectorFrame()) << press;
    }
    // The digit keys choose another revision: the next press restarts.
    ImGui::GetIO().KeysDown[imgui_compat::KeyDigit0 + 4] = true;
    selectorFrame();
    ImGui::GetIO().KeysDown[imgui_compat::KeyDigit0 + 4] = false;
    pressScale(3);
    EXPECT_TRUE(selectorFrame());
}

TEST_F(Controls, ScaleButtonKeepingTheFactorDoesNotRestart)
{
    engine.loadPhoto();
    selectorFrame();
    pressScale(1);
    EXPECT_FALSE(selectorFrame());
    EXPECT_EQ(*engine.resolutionSelector, 1);
    EXPECT_EQ(engine.downscaleK, 1);
}

TEST_F(Controls, ScaleFactorChangedInTheSettingsRestartsTheEditor)
{
    engine.loadPhoto();
    EditorFrames window(engine);
    window.frame();
    window.frame();
    EXPECT_TRUE(engine.loadModelForced.empty());
    setToReg(engine.settingsSection, "scaleFactor", "150");
    window.frame();
    EXPECT_EQ(engine.loadModelForced, std::vector<bool>{true});
    window.frame();
    EXPECT_EQ(engine.loadModelForced.size(), 1u);
}

TEST_F(Controls, DigitKeySwitchesTheModelRevision)
{
    engine.modelRevision = 1;
    ImGui::GetIO().KeysDown[imgui_compat::KeyDigit0 + 3] = true;
    selectorFrame();
    ImGui::GetIO().KeysDown[imgui_compat::KeyDigit0 + 3] = false;
    selectorFrame();
    EXPECT_EQ(engine.modelRevision, 3);
    EXPECT_EQ(getFromReg(engine.settingsSection, "modelrevision", ""), "3");
    const auto shown = ImGui::notifications().snapshot();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_STREQ(shown[0].content, "Switch model to 3");
}

TEST_F(Controls, SelectorHiddenWithoutTheFeature)
{
    engine.usesResolution = 0;
    setToReg(engine.settingsSection, "scaleFactor", "150");
    bool changed = true;
    frame([&] { changed = engine.ShowResolutionSelector(); });
    EXPECT_FALSE(changed);
}

// The first click re-runs the pipeline on the window's thread; the rest of
// the double-click arrives while that frame lasts. The reset must follow
// whatever the frame cost.
TEST_F(Controls, DoubleClickDuringASlowFrameRestoresTheDefaultStrength)
{
    engine.firstSliderLabel = "Sensitivity";
    engine.defaultAlpha[0] = 0.35f;
    *engine.alpha = 0.8f;
    engine.sliderValue = 80.0f;
    ImRect slider;
    MouseButtons buttons;
    ImGuiIO& io = ImGui::GetIO();
    auto sliderFrame = [&] { slider = firstSliderFrame(buttons); };
    sliderFrame();
    const ImVec2 at(slider.Min.x + 0.2f * slider.GetWidth(), slider.GetCenter().y);
    io.MousePos = at;
    sliderFrame();
    buttons.event(0, true, 10.0, at.x, at.y);
    sliderFrame();  // the click: the slider jumps to the pointer, the frame is slow
    EXPECT_LT(engine.sliderValue, 35.0f);
    buttons.event(0, false, 10.08, at.x, at.y);
    buttons.event(0, true, 10.16, at.x, at.y);
    buttons.event(0, false, 10.22, at.x, at.y);
    for (int i = 0; i < 4; ++i)
        sliderFrame();
    EXPECT_FLOAT_EQ(engine.sliderValue, 35.0f);
    EXPECT_FLOAT_EQ(*engine.alpha, 0.35f);

    // Two clicks further apart than the double-click time are two clicks,
    // however few frames lie between them.
    buttons.event(0, true, 20.0, at.x, at.y);
    buttons.event(0, false, 20.05, at.x, at.y);
    buttons.event(0, true, 20.6, at.x, at.y);
    buttons.event(0, false, 20.65, at.x, at.y);
    for (int i = 0; i < 5; ++i)
        sliderFrame();
    EXPECT_LT(engine.sliderValue, 35.0f);
}

// A second click made on the slider while the first one's re-run held the
// frame, the pointer gone on to the photo since: the slider takes the second
// click where it was made.
TEST_F(Controls, ClicksHeldBackBySlowFramesActWhereTheyWereMade)
{
    engine.firstSliderLabel = "Sensitivity";
    *engine.alpha = 1.0f;
    engine.sliderValue = 100.0f;
    ImRect slider;
    MouseButtons buttons;
    ImGuiIO& io = ImGui::GetIO();
    auto sliderFrame = [&] { slider = firstSliderFrame(buttons); };
    sliderFrame();
    const auto on = [&](float fraction) {
        return ImVec2(slider.Min.x + fraction * slider.GetWidth(), slider.GetCenter().y);
    };
    const ImVec2 first = on(0.2f), second = on(0.7f);
    io.MousePos = first;
    sliderFrame();
    buttons.event(0, true, 10.0, first.x, first.y);
    sliderFrame();  // the first click, a slow frame
    EXPECT_NEAR(engine.sliderValue, 20.0f, 5.0f);
    buttons.event(0, false, 10.05, first.x, first.y);
    buttons.event(0, true, 10.1, second.x, second.y);
    buttons.event(0, false, 10.15, second.x, second.y);
    io.MousePos = ImVec2(900.0f, 250.0f);  // off the slider by the next frame
    for (int i = 0; i < 4; ++i)
        sliderFrame();
    EXPECT_NEAR(engine.sliderValue, 70.0f, 5.0f);
    EXPECT_NEAR(*engine.alpha, 0.7f, 0.05f);
}

TEST_F(Controls, DoubleClickRestoresTheDefaultStrength)
{
    engine.firstSliderLabel = "Sensitivity";
    engine.defaultAlpha[0] = 0.35f;
    *engine.alpha = 0.8f;
    engine.sliderValue = 80.0f;
    ImRect slider;
    auto sliderFrame = [&] {
        frame([&] {
            engine.PutFirstSlider(300);
            slider = GImGui->LastItemData.Rect;
        });
    };
    sliderFrame();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = slider.GetCenter();
    sliderFrame();
    for (bool down : {true, false, true, false}) {
        io.MouseDown[0] = down;
        sliderFrame();
    }
    EXPECT_FLOAT_EQ(engine.sliderValue, 35.0f);
    EXPECT_FLOAT_EQ(*engine.alpha, 0.35f);
    EXPECT_EQ(engine.rerunRequested, 1);
}

TEST_F(Controls, AboutReplacesTheToastsWithTheDiagnosticText)
{
    setToReg(engine.settingsSection, "DISABLE_GPU", "1");
    setToReg(engine.settingsSection, "ailayersFlags", "2");
    const std::string about = "No data\n\nModel memory: <0> (No data)\nGUI GPU disable <1>\n"
                              "GPU device index <2>\n";
    EXPECT_EQ(engine.GetAboutMessage(), about);

    engine.SetToast(5000, "earlier", "");
    engine.SetToast(5000, "earlier too", "");
    frame([&] { engine.RenderLoginDialog(); });
    EditorFrames::press("Controls", "  About  ");
    frame([&] { engine.RenderLoginDialog(); });
    const auto shown = ImGui::notifications().snapshot();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_STREQ(shown[0].title, "About this software");
    EXPECT_EQ(std::string(shown[0].content), "Morvalinde Velk v.1.019\nDevice used:\n" + about);
    EXPECT_EQ(shown[0].dismissTime, 60000);
}

TEST_F(Controls, TitleNamesTheFileBeingEdited)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "Morvalinde Velk v.1.019 "},
        {"/home/user/Photos/portrait 1.jpg", "Morvalinde Velk v.1.019 portrait 1.jpg"},
        {"plain.png", "Morvalinde Velk v.1.019 plain.png"},
    };
    for (const auto& [path, title] : cases) {
        engine.currentPath = path;
        EXPECT_EQ(engine.GetTitle(), title);
    }
}

}  // namespace
