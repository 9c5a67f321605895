// The frame root headless: how Apply, Enter and Cancel end or keep the
// window, the pacing of an armed saver, the deferred actions, pending errors
// and the zoom buttons.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "editor/imgui_compat.h"
#include "engine/PhotoEngine.h"
#include "tests/editor/screen_engine.h"

namespace {

const char* kMinus = " \xE2\x80\x93 ";

class FrameRoot : public ::testing::Test {
protected:
    void SetUp() override { ImGui::ClearAllNotifications(); }
    void TearDown() override { ImGui::ClearAllNotifications(); }

    ScreenEngine engine;
    EditorFrames window{engine};
};

TEST_F(FrameRoot, ApplyAndCancelEndOrKeepTheWindow)
{
    enum Action { Enter, ApplyButton, CancelButton };
    struct Case {
        const char* name;
        bool standalone;
        int running;
        Action action;
        uint32_t exitState;
        bool stays;
    };
    const Case cases[] = {
        {"Enter, no run", false, 0, Enter, kExitApplied, false},
        {"Enter during a run", false, 1, Enter, kExitApplyPending, true},
        {"Apply, no run", false, 0, ApplyButton, kExitApplied, false},
        {"Apply during a run", false, 1, ApplyButton, kExitApplyPending, true},
        {"Cancel, plug-in", false, 0, CancelButton, kExitClosed, false},
        {"Cancel, standalone", true, 0, CancelButton, kExitRunning, true},
    };
    for (const Case& c : cases) {
        ScreenEngine e;
        EditorFrames w(e);
        e.standalone = c.standalone;
        e.loadPhoto();
        ASSERT_TRUE(w.frame()) << c.name;
        e.runningThreads.store(c.running);
        bool open = false;
        if (c.action == Enter) {
            open = w.frameWithKey(imgui_compat::KeyEnter);
        } else {
            EditorFrames::press(c.action == ApplyButton ? " Apply " : " Cancel ");
            open = w.frame();
        }
        EXPECT_EQ(e.exitState.load(), c.exitState) << c.name;
        EXPECT_EQ(open, c.stays) << c.name;
        if (c.action == CancelButton) {
            EXPECT_EQ(e.cancelCalls, 1) << c.name;
        }
        if (c.standalone) {
            EXPECT_FALSE(e.IsImageLoaded()) << c.name;  // Cancel cleared the photo
        }
        e.runningThreads.store(0);
    }
}

// In the "Not happy?" dialog Enter does not apply the edit behind it.
TEST_F(FrameRoot, EnterInADialogDoesNotApply)
{
    engine.loadPhoto();
    ASSERT_TRUE(window.frame());
    EditorFrames::press(" Not happy? ");
    ASSERT_TRUE(window.frame());
    ASSERT_TRUE(window.frame());
    ASSERT_TRUE(EditorFrames::popupOpen(" Not happy? "));
    EXPECT_TRUE(window.frameWithKey(imgui_compat::KeyEnter));
    EXPECT_EQ(engine.exitState.load(), kExitRunning);
}

// Ctrl + click makes the strength slider a text field. The keys typed there
// are the field's: Enter takes the typed value and the editor stays, digits
// are the value and choose no model revision.
TEST_F(FrameRoot, KeysTypedIntoASliderAreNoShortcuts)
{
    engine.loadPhoto();
    engine.firstSliderLabel = "Sensitivity";
    engine.modelRevision = 1;
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Enter] = imgui_compat::KeyEnter;
    ASSERT_TRUE(window.frame());
    // The field as Ctrl + click (or the keyboard's input key) opens it.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    g.NavNextActivateId = ImGui::FindWindowByName("##MainWindow")->GetIDNoKeepAlive("##alpha");
    g.NavNextActivateFlags = ImGuiActivateFlags_PreferInput;
    ASSERT_TRUE(window.frame());
    ASSERT_TRUE(window.frame());
    ASSERT_TRUE(io.WantTextInput);

    for (const char digit : {'4', '0'}) {
        io.AddInputCharacter(digit);
        EXPECT_TRUE(window.frameWithKey(imgui_compat::KeyDigit0 + (digit - '0')));
    }
    EXPECT_EQ(engine.modelRevision, 1);
    EXPECT_TRUE(ImGui::notifications().snapshot().empty());  // no "Switch model to"

    EXPECT_TRUE(window.frameWithKey(imgui_compat::KeyEnter));
    EXPECT_EQ(engine.exitState.load(), kExitRunning);
    EXPECT_TRUE(window.frame());
    EXPECT_FLOAT_EQ(*engine.alpha, 0.4f);

    // Typing over, Enter is the Apply shortcut again.
    EXPECT_FALSE(window.frameWithKey(imgui_compat::KeyEnter));
    EXPECT_EQ(engine.exitState.load(), kExitApplied);
}

TEST_F(FrameRoot, ApplyWaitingForARunEndsWithTheRun)
{
    struct Case {
        const char* name;
        bool networkResult;
        uint32_t exitState;
        bool stays;
    };
    const Case cases[] = {
        {"run brought its result", true, kExitApplied, false},
        {"run failed", false, kExitRunning, true},
    };
    for (const Case& c : cases) {
        ScreenEngine e;
        EditorFrames w(e);
        e.loadPhoto();
        w.frame();
        // A run in flight, with its progress popup up.
        e.runningThreads.store(1);
        e.isProcessing.store(true);
        w.frame();
        ASSERT_TRUE(w.frameWithKey(imgui_compat::KeyEnter)) << c.name;
        ASSERT_EQ(e.exitState.load(), kExitApplyPending) << c.name;
        EXPECT_TRUE(w.frame()) << c.name;
        EXPECT_TRUE(EditorFrames::popupOpen("ProgressApply")) << c.name;
        // Enter again while waiting changes nothing.
        EXPECT_TRUE(w.frameWithKey(imgui_compat::KeyEnter)) << c.name;
        EXPECT_EQ(e.exitState.load(), kExitApplyPending) << c.name;

        e.netOutputReady.store(c.networkResult);
        e.runningThreads.store(0);
        e.isProcessing.store(false);
        EXPECT_EQ(w.frame(), c.stays) << c.name;
        EXPECT_EQ(e.exitState.load(), c.exitState) << c.name;
        if (c.stays) {
            w.frame();
            w.frame();
            EXPECT_FALSE(EditorFrames::popupOpen("ProgressApply")) << c.name;
        }
    }
}

TEST_F(FrameRoot, WindowEndsOnAnyOtherExitState)
{
    engine.loadPhoto();
    engine.isProcessing.store(true);
    engine.exitState.store(kExitFatal);
    EXPECT_FALSE(window.frame());
    EXPECT_FALSE(engine.isProcessing.load());
}

TEST_F(FrameRoot, ArmedSaverWaitsForTheNextMultipleOfSixty)
{
    struct Case {
        int armedAt;
        int framesBefore;  // frames without a save after arming
        int firstAt;       // counter at the first save
    };
    const Case cases[] = {{61, 59, 120}, {250, 6, 0}, {60, 0, 60}, {0, 0, 0}};
    for (const Case& c : cases) {
        ScreenEngine e;
        EditorFrames w(e);
        e.frameCounter = static_cast<uint8_t>(c.armedAt);
        e.savePending = 1;
        for (int i = 0; i < c.framesBefore; ++i)
            w.frame();
        EXPECT_TRUE(e.saveFrames.empty()) << c.armedAt;
        w.frame();
        w.frame();
        w.frame();
        EXPECT_EQ(e.saveFrames, std::vector<int>(3, c.firstAt)) << c.armedAt;
        e.savePending = 0;
        w.frame();
        EXPECT_EQ(e.frameCounter, static_cast<uint8_t>(c.firstAt + 1)) << c.armedAt;
    }
}

// " Save ", then a new scale before the saver's frame: the saver waits for
// the run that started, whose result it writes, and goes on once it ends.
TEST_F(FrameRoot, ArmedSaverWaitsForTheRunInFlight)
{
    engine.frameCounter = 0;
    engine.savePending = 1;
    engine.runningThreads.store(1);
    for (int i = 0; i < 130; ++i)
        window.frame();
    EXPECT_TRUE(engine.saveFrames.empty());
    engine.runningThreads.store(0);
    for (int i = 0; i < 60 && engine.saveFrames.empty(); ++i)
        window.frame();
    EXPECT_EQ(engine.saveFrames.size(), 1u);
    engine.savePending = 0;
}

TEST_F(FrameRoot, SelectImageOpensTheDialogAfterTheFrame)
{
    window.frame();
    EditorFrames::press("  Select Image  ");
    window.ui.frame([&] {
        engine.LoadWindow(EditorFrames::kWidth, EditorFrames::kHeight);
        EXPECT_EQ(engine.deferredAction, 3u);
        EXPECT_EQ(engine.addImagesCalls, 0);
    });
    engine.PostWindowRender();
    EXPECT_EQ(engine.addImagesCalls, 1);
    EXPECT_EQ(engine.deferredAction, 0u);
}

TEST_F(FrameRoot, DeferredSavesRunAfterTheFrame)
{
    engine.deferredAction = 1;
    engine.PostWindowRender();
    engine.deferredAction = 2;
    engine.PostWindowRender();
    engine.PostWindowRender();  // nothing deferred any more
    ASSERT_EQ(engine.saves.size(), 2u);
    EXPECT_EQ(engine.saves[0].path, "");
    EXPECT_FALSE(engine.saves[0].saveAs);
    EXPECT_TRUE(engine.saves[1].saveAs);
    EXPECT_EQ(engine.deferredAction, 0u);
}

TEST_F(FrameRoot, WaitingBatchListStartsOrResumes)
{
    struct Case {
        uint32_t batchState;
        const char* button;
    };
    for (const Case& c : {Case{2, " Start Processing "}, Case{4, " Resume "}}) {
        ScreenEngine e;
        EditorFrames w(e);
        e.AddImageToListFiles("/nowhere/portrait.jpg");
        e.batchState = c.batchState;
        w.frame();
        EditorFrames::press(c.button);
        w.frame();
        EXPECT_EQ(e.startBatchingCalls, 1) << c.button;
    }
}

TEST_F(FrameRoot, ErrorOfABatchRunWaitsUntilTheRunStops)
{
    engine.ErrorMessage("Batch Error", "Failed to process image");
    ImGui::ClearAllNotifications();
    engine.errorFlag.store(1);
    engine.AddImageToListFiles("/nowhere/portrait.jpg");
    engine.batchState = 3;
    window.frame();
    window.frame();
    EXPECT_EQ(ImGui::notifications().size(), 0u);
    EXPECT_EQ(engine.errorFlag.load(), 1);

    engine.batchState = 4;
    window.frame();
    const auto shown = ImGui::notifications().snapshot();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_STREQ(shown[0].title, "Batch Error");
    EXPECT_STREQ(shown[0].content, "Failed to process image");
    EXPECT_EQ(shown[0].dismissTime, kErrorToastMs);
    EXPECT_EQ(engine.errorFlag.load(), 0);
    EXPECT_EQ(engine.GetErrorTitle(), "");  // the next error brings its own
    EXPECT_EQ(engine.GetErrorText(), "Failed to process image");  // hosts still read it
    window.frame();
    EXPECT_EQ(ImGui::notifications().size(), 1u);
}

TEST_F(FrameRoot, ZoomLabelAndButtons)
{
    const std::pair<float, const char*> labels[] = {
        {1.5f, "150%"}, {1.0f, "100%"}, {3.0f, "300%"}, {2.25f, "225%"}};
    for (const auto& [zoom, label] : labels) {
        engine.targetZoom = zoom;
        EXPECT_EQ(engine.ZoomLabel(), label);
    }

    engine.loadPhoto();
    engine.targetZoom = 1.0f;
    window.frame();
    EditorFrames::press(kMinus);
    window.frame();
    EXPECT_FLOAT_EQ(engine.targetZoom, 0.5f);  // the image view raises it back to 1
    engine.targetZoom = 2.0f;
    EditorFrames::press(" + ");
    window.frame();
    EXPECT_FLOAT_EQ(engine.targetZoom, 2.5f);
}

// Records where the bottom bar's pieces end up: the scale selector's last
// button, the " + " of the zoom controls (the item before " Not happy? ")
// and " Cancel " (the last item before the batch strip).
class BarEngine : public ScreenEngine {
public:
    bool RadioFaceSize() override
    {
        const bool changed = ScreenEngine::RadioFaceSize();
        selectorRight = GImGui->LastItemData.Rect.Max.x;
        return changed;
    }
    void ShowNotHappyButton() override
    {
        plusRight = GImGui->LastItemData.Rect.Max.x;
        notHappyLeft = ImGui::GetCursorScreenPos().x;
        ScreenEngine::ShowNotHappyButton();
    }
    void ShowBatchImages(int width, int bottom, int height) override
    {
        cancelRight = GImGui->LastItemData.Rect.Max.x;
        ScreenEngine::ShowBatchImages(width, bottom, height);
    }
    float selectorRight = -1, plusRight = -1, notHappyLeft = -1, cancelRight = -1;
};

TEST_F(FrameRoot, BottomBarButtonsDoNotOverlapInANarrowWindow)
{
    struct Case {
        bool standalone;
        int width;
    };
    // 860 points in this font are about the window's smallest width (800)
    // in its own font.
    const Case cases[] = {{true, 860}, {true, 1280}, {false, 860}, {false, 1280}};
    for (const Case& c : cases) {
        BarEngine e;
        e.standalone = c.standalone;
        e.loadPhoto();
        HeadlessImGui ui(static_cast<float>(c.width), 600.0f);
        // About the size of the window's own font.
        ImGui::GetIO().FontGlobalScale = 1.3f;
        for (int i = 0; i < 3; ++i)
            ui.frame([&] { e.LoadWindow(c.width, 600); });
        const std::string what = (c.standalone ? "standalone, " : "plug-in, ") + std::to_string(c.width);
        ASSERT_GT(e.plusRight, 0.0f) << what;
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        const float zoomGroup = 36.0f + spacing + ImGui::CalcTextSize("100%").x + spacing + 36.0f;
        EXPECT_LE(e.selectorRight, e.plusRight - zoomGroup) << what;
        EXPECT_LT(e.plusRight, e.notHappyLeft) << what << ": \" + \" is under \" Not happy? \"";
        EXPECT_LE(e.cancelRight, static_cast<float>(c.width)) << what;
    }
}

TEST_F(FrameRoot, OriginalShownWhileSpaceIsDown)
{
    engine.loadPhoto();
    window.frame();
    EXPECT_FALSE(engine.showingOriginal);
    ImGui::GetIO().KeysDown[imgui_compat::KeySpace] = true;
    window.frame();
    EXPECT_TRUE(engine.showingOriginal);
    ImGui::GetIO().KeysDown[imgui_compat::KeySpace] = false;
    window.frame();
    EXPECT_FALSE(engine.showingOriginal);
}

// The window turns keyboard navigation on, with Space as its activation key;
// an arrow key leaves its focus on a button. Space must still only compare.
TEST_F(FrameRoot, SpaceOnlyComparesWhateverButtonTheKeyboardFocusIsOn)
{
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.KeyMap[ImGuiKey_Space] = imgui_compat::KeySpace;
    struct Case {
        const char* button;
        bool standalone;
    };
    const Case cases[] = {{" Apply ", false}, {" Cancel ", false}, {" Save ", true}, {" Cancel ", true}};
    for (const Case& c : cases) {
        ScreenEngine e;
        EditorFrames w(e);
        e.standalone = c.standalone;
        e.loadPhoto();
        ASSERT_TRUE(w.frame());
        ImGuiWindow* root = ImGui::FindWindowByName("##MainWindow");
        ImGui::SetFocusID(root->GetID(c.button), root);
        ImGui::GetCurrentContext()->NavDisableHighlight = false;  // as after an arrow key
        EXPECT_TRUE(w.frameWithKey(imgui_compat::KeySpace)) << c.button;
        EXPECT_TRUE(e.showingOriginal) << c.button;
        EXPECT_EQ(e.exitState.load(), kExitRunning) << c.button;
        EXPECT_EQ(e.cancelCalls, 0) << c.button;
        EXPECT_TRUE(e.saves.empty()) << c.button;
        EXPECT_TRUE(e.IsImageLoaded()) << c.button;
    }
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
}

// Enter is the Apply shortcut, and also the key with which keyboard
// navigation presses the button it has focused. Enter must only apply: with
// the focus on " Cancel " it did both, and the cancel won.
TEST_F(FrameRoot, EnterOnlyAppliesWhateverButtonTheKeyboardFocusIsOn)
{
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.KeyMap[ImGuiKey_Space] = imgui_compat::KeySpace;
    io.KeyMap[ImGuiKey_Enter] = imgui_compat::KeyEnter;
    for (const char* button : {" Cancel ", " Not happy? ", "Original"}) {
        ScreenEngine e;
        EditorFrames w(e);
        e.loadPhoto();
        ASSERT_TRUE(w.frame());
        ImGuiWindow* root = ImGui::FindWindowByName("##MainWindow");
        ImGui::SetFocusID(root->GetID(button), root);
        ImGui::GetCurrentContext()->NavDisableHighlight = false;  // as after an arrow key
        EXPECT_FALSE(w.frameWithKey(imgui_compat::KeyEnter)) << button;
        EXPECT_EQ(e.exitState.load(), kExitApplied) << button;
        EXPECT_EQ(e.cancelCalls, 0) << button;
        EXPECT_FALSE(EditorFrames::popupOpen(" Not happy? ")) << button;
    }
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
}

TEST_F(FrameRoot, ProgressPopupFollowsTheRun)
{
    engine.loadPhoto();
    engine.progressTitle = "Retouching";
    engine.statusText = "100% of %s done";  // shown as it is
    engine.isProcessing.store(true);
    window.frame();
    window.frame();
    EXPECT_TRUE(EditorFrames::popupOpen("Retouching###progress"));
    engine.progressTitle = "Saving";  // same popup, new title
    window.frame();
    EXPECT_TRUE(EditorFrames::popupOpen("Saving###progress"));
    engine.isProcessing.store(false);
    window.frame();
    window.frame();
    EXPECT_FALSE(EditorFrames::popupOpen("Saving###progress"));
}

// The progress popup was centred only when it appeared: once the window
// shrank during the run, its " Cancel " lay outside the window. It keeps to
// the centre and inside the window.
TEST_F(FrameRoot, ProgressPopupStaysInsideAShrinkingWindow)
{
    engine.loadPhoto();
    engine.progressTitle = "Retouching";
    engine.isProcessing.store(true);
    window.frame();
    window.frame();
    ImGuiIO& io = ImGui::GetIO();
    for (const ImVec2 size : {ImVec2(900.0f, 500.0f), ImVec2(800.0f, 300.0f)}) {
        io.DisplaySize = size;
        for (int i = 0; i < 3; ++i) {
            window.ui.frame([&] {
                engine.LoadWindow(static_cast<int>(size.x), static_cast<int>(size.y));
            });
        }
        const ImGuiWindow* popup = HeadlessImGui::drawn("Retouching###progress");
        ASSERT_TRUE(popup) << size.x;
        // " Cancel " ends the popup's one row.
        EXPECT_LE(popup->Pos.x + popup->Size.x, size.x) << size.x;
        EXPECT_GE(popup->Pos.y, 0.0f) << size.x;
        EXPECT_LE(popup->Pos.y + popup->Size.y, size.y) << size.x;
        EXPECT_NEAR(popup->Pos.x + popup->Size.x / 2.0f, size.x / 2.0f, 1.0f) << size.x;
    }
    io.DisplaySize = ImVec2(EditorFrames::kWidth, EditorFrames::kHeight);
}

// What the progress popup shows, read from what the last frame drew: the
// letters of its window (each glyph found by its place in the font atlas;
// blanks draw nothing, so the text comes without them) and how much of its
// 400-point bar is filled; -1 without the popup.
struct ProgressShown {
    std::string text;
    float fraction = -1.0f;
    bool says(std::string words) const
    {
        words.erase(std::remove(words.begin(), words.end(), ' '), words.end());
        return text.find(words) != std::string::npos;
    }
};

ProgressShown progressShown(EditorFrames& window)
{
    window.frame();
    ProgressShown shown;
    ImGuiWindow* popup = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active && (w->Flags & ImGuiWindowFlags_Modal) && std::string(w->Name).find("###progress") != std::string::npos)
            popup = w;
    if (!popup)
        return shown;
    std::map<std::pair<float, float>, char> glyphs;
    for (const ImFontGlyph& glyph : ImGui::GetFont()->Glyphs)
        if (glyph.Visible && glyph.Codepoint < 128)
            glyphs[{glyph.U0, glyph.V0}] = static_cast<char>(glyph.Codepoint);
    const ImU32 fill = ImGui::GetColorU32(ImGuiCol_PlotHistogram);
    float left = 1e9f, right = -1e9f;
    for (const ImDrawVert& v : popup->DrawList->VtxBuffer) {
        const auto glyph = glyphs.find({v.uv.x, v.uv.y});
        if (glyph != glyphs.end())
            shown.text += glyph->second;
        if (v.col == fill) {
            left = std::min(left, v.pos.x);
            right = std::max(right, v.pos.x);
        }
    }
    // The fill's anti-aliased fringe lies outside the solid vertices.
    shown.fraction = right > left ? (right - left + 1.0f) / 400.0f : 0.0f;
    return shown;
}

TEST_F(FrameRoot, ProgressPopupSaysWhatIsRetouchedAndHowFar)
{
    // One photo of the application's window, half way through its network pass.
    engine.standalone = 1;
    engine.loadPhoto();
    engine.currentPath = "/photos/portrait.jpg";
    engine.isProcessing.store(true);
    engine.progressFraction.store(0.5f);
    window.frame();
    window.frame();  // the popup opens, then takes its size
    ProgressShown shown = progressShown(window);
    EXPECT_TRUE(shown.says("Retouching portrait.jpg")) << shown.text;
    EXPECT_NEAR(shown.fraction, 0.5f, 0.01f);

    // A host's photo has no name; the saver's own text goes first.
    engine.currentPath.clear();
    shown = progressShown(window);
    EXPECT_TRUE(shown.says("Retouching the photo")) << shown.text;
    engine.statusText = "Saving.. ";
    engine.progressFraction.store(0.75f);
    shown = progressShown(window);
    EXPECT_TRUE(shown.says("Saving.. ")) << shown.text;
    EXPECT_FALSE(shown.says("Retouching")) << shown.text;
    EXPECT_NEAR(shown.fraction, 0.75f, 0.01f);
    engine.statusText.clear();
    engine.isProcessing.store(false);
    engine.imageHandler.image.release();

    // A batch run: its file and how many are left, also between two files
    // (no run active), and never the batch thread's saver text.
    for (const char* name : {"/photos/a.jpg", "/photos/b.jpg", "/photos/c.jpg"})
        engine.AddImageToListFiles(name);
    engine.batchState = 3;
    {
        std::lock_guard<std::mutex> lock(engine.batchMutex);
        engine.batchFileName = "b.jpg";
        engine.batchFileNumber = 2;
        engine.batchFilesLeft = 1;
    }
    engine.statusText = "Saving.. ";
    engine.progressFraction.store(0.25f);
    window.frame();
    window.frame();
    shown = progressShown(window);
    EXPECT_TRUE(shown.says("Retouching b.jpg (2 of 3, 1 left)")) << shown.text;
    EXPECT_FALSE(shown.says("Saving")) << shown.text;
    EXPECT_NEAR(shown.fraction, 0.25f, 0.01f);

    // The run over: the popup goes.
    engine.batchState = 2;
    engine.statusText.clear();
    window.frame();
    window.frame();
    EXPECT_EQ(progressShown(window).fraction, -1.0f);
}

// The batch thread loads, saves and clears the engine's image during a run:
// the window neither draws the editor nor drives the saver meanwhile.
TEST_F(FrameRoot, BatchRunKeepsTheWindowOffTheEnginesImage)
{
    engine.loadPhoto();
    engine.AddImageToListFiles("/nowhere/portrait.jpg");
    engine.batchState = 3;
    engine.savePending = 1;
    engine.frameCounter = 0;
    ImGui::GetIO().KeysDown[imgui_compat::KeySpace] = true;
    window.frame();
    window.frame();
    EXPECT_TRUE(engine.saveFrames.empty());
    EXPECT_FALSE(engine.showingOriginal) << "the editor screen was drawn";

    engine.batchState = 4;
    engine.savePending = 0;
    window.frame();
    ImGui::GetIO().KeysDown[imgui_compat::KeySpace] = false;
    EXPECT_TRUE(engine.showingOriginal);
}

TEST_F(FrameRoot, ScaleChangeDuringABatchRunAsksWhatToDo)
{
    engine.AddImageToListFiles("/nowhere/portrait.jpg");
    engine.batchState = 3;
    engine.resolutionChanged = 1;
    window.frame();
    window.frame();
    EXPECT_EQ(engine.batchState, 4u);
    EXPECT_EQ(engine.resolutionChanged, 0);
    EXPECT_TRUE(EditorFrames::popupOpen("Resolution Was Changed"));
}

// Between two files (or on a file its scale would not change) a new scale
// chosen in the popup asks all the same: the other files of the list are
// retouched at the scale chosen.
TEST_F(FrameRoot, AnotherScaleChosenDuringABatchRunAsksWhatToDo)
{
    engine.AddImageToListFiles("/nowhere/portrait.jpg");
    engine.batchState = 3;
    *engine.resolutionSelector = 0;
    window.frame();
    window.frame();
    ASSERT_TRUE(EditorFrames::popupOpen("Progress###progress"));
    ImGuiWindow* popup = ImGui::FindWindowByName("Progress###progress");
    void* texture = engine.iconScale[2];
    ImGui::ActivateItem(
        ImHashStr("#image", 0, ImHashData(&texture, sizeof(texture), ImHashStr("##fulllength", 0, popup->ID))));
    window.frame();
    window.frame();
    window.frame();
    EXPECT_EQ(*engine.resolutionSelector, 3);
    EXPECT_EQ(engine.batchState, 4u);
    EXPECT_TRUE(EditorFrames::popupOpen("Resolution Was Changed"));
    EXPECT_EQ(engine.previousResolution, 0);
}

// The window made smaller while the question is open: the question, which
// cannot be moved, stays inside it, all its answers too.
TEST_F(FrameRoot, TheScaleQuestionStaysInsideTheWindowWhenItShrinks)
{
    engine.AddImageToListFiles("/nowhere/portrait.jpg");
    engine.batchState = 3;
    engine.resolutionChanged = 1;
    for (int i = 0; i < 3; ++i)
        window.frame();
    ASSERT_TRUE(EditorFrames::popupOpen("Resolution Was Changed"));
    ImGui::GetIO().DisplaySize = ImVec2(500.0f, 400.0f);
    for (int i = 0; i < 2; ++i)
        window.ui.frame([&] { engine.LoadWindow(500, 400); });
    const ImGuiWindow* question = HeadlessImGui::drawn("Resolution Was Changed");
    ImGui::GetIO().DisplaySize = ImVec2(EditorFrames::kWidth, EditorFrames::kHeight);
    ASSERT_TRUE(question);
    EXPECT_GE(question->Pos.x, 0.0f);
    EXPECT_GE(question->Pos.y, 0.0f);
    EXPECT_LE(question->Pos.x + question->Size.x, 500.0f);
    EXPECT_LE(question->Pos.y + question->Size.y, 400.0f);
}

TEST_F(FrameRoot, CancellingTheScaleChangeOfABatchRunRestoresTheScale)
{
    // The frame in which full-length became close-up during the run.
    engine.AddImageToListFiles("/nowhere/portrait.jpg");
    engine.batchState = 3;
    engine.previousResolution = 3;
    *engine.resolutionSelector = 1;
    engine.resolutionChanged = 1;
    // The question stays a while on screen over the batch menu's selector.
    for (int i = 0; i < 3; ++i)
        window.frame();
    ASSERT_TRUE(EditorFrames::popupOpen("Resolution Was Changed"));
    EditorFrames::press("Resolution Was Changed", " Cancel the change ");
    window.frame();
    window.frame();
    EXPECT_EQ(*engine.resolutionSelector, 3);
    EXPECT_FALSE(EditorFrames::popupOpen("Resolution Was Changed"));

    // Later frames follow the selection again.
    *engine.resolutionSelector = 2;
    window.frame();
    EXPECT_EQ(engine.previousResolution, 2);
}

TEST_F(FrameRoot, ReloadRequestRestartsOnTheLoadedModel)
{
    engine.loadPhoto();
    engine.reloadRequested = 1;
    EXPECT_TRUE(window.frame());
    EXPECT_EQ(engine.reloadRequested, 0);
    EXPECT_EQ(engine.loadModelForced, std::vector<bool>{true});
    EXPECT_EQ(engine.exitState.load(), kExitRunning);
    engine.StopNetProcessing();
    EXPECT_FALSE(engine.isProcessing.load());  // the restarted run has ended
}

}  // namespace

TEST_F(FrameRoot, MakeMaskCheckboxAndTheProgressPopupsCancel)
{
    // A host's editor offers the mask as a checkbox beside the slider.
    engine.standalone = 0;
    engine.usesMask = 1;
    engine.maskLabel = "Make Mask";
    *engine.maskFlag = false;
    engine.loadPhoto();
    window.frame();
    EditorFrames::press("Make Mask");
    window.frame();
    window.frame();
    EXPECT_TRUE(*engine.maskFlag);

    // A run in flight shows its progress popup, whose Cancel stops it.
    engine.isProcessing.store(true);
    window.frame();
    window.frame();
    ASSERT_TRUE(EditorFrames::popupOpen("###progress"));
    EditorFrames::press("###progress", " Cancel ");
    window.frame();
    window.frame();
    EXPECT_EQ(engine.cancelCalls, 1);
    engine.isProcessing.store(false);
}

namespace {

// An engine whose networks load behind its window, each load held until the
// test lets it end (well or not); the photos it opens are only recorded.
class LoadingEngine : public ScreenEngine {
public:
    ~LoadingEngine() override
    {
        finish(true);
        WaitForNetworks();  // the loader calls this class's operations
    }

    void InitAILayers(ModelSystem) override {}
    bool LoadModelSystem(ModelSystem) override { return true; }
    bool LoadModel(ModelSystem, bool) override
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        gate.wait(lock, [this] { return released; });
        if (!succeeds)
            SetToast(kErrorToastMs, "Failed to load model Velk from resources", "Error");
        return succeeds;
    }
    bool LoadMainTextureFromFile(std::string path) override
    {
        opened.push_back(path);
        return false;
    }
    bool LoadBatchTextureFromFile(BatchImage*) override { return true; }

    // Lets the load end and waits until it has.
    void finish(bool success)
    {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            succeeds = success;
            released = true;
        }
        gate.notify_all();
        while (NetworksLoading())
            std::this_thread::yield();
    }

    std::vector<std::string> opened;

private:
    std::mutex gateMutex;
    std::condition_variable gate;
    bool released = false;
    bool succeeds = true;
};

const ModelSystem kOpenCL = static_cast<ModelSystem>(3);

TEST(NetworksBehindTheWindow, TheWindowShowsTheLoadingAndOpensThePhotosAfterIt)
{
    ImGui::ClearAllNotifications();
    LoadingEngine engine;
    EditorFrames window(engine);
    engine.standalone = 1;
    engine.StartLoadingNetworks(kOpenCL);
    engine.LoadMainImage({"/photos/a.jpg"});  // given on the command line
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(window.frame());
    const ProgressShown shown = progressShown(window);
    EXPECT_TRUE(shown.says("Loading the retouching networks")) << shown.text;
    EXPECT_GE(shown.fraction, 0.0f);
    EXPECT_TRUE(engine.opened.empty()) << "opened before the networks were there";

    engine.finish(true);
    ASSERT_TRUE(window.frame());
    EXPECT_EQ(engine.opened, std::vector<std::string>{"/photos/a.jpg"});
    window.frame();
    window.frame();
    EXPECT_EQ(progressShown(window).fraction, -1.0f) << "the popup stayed";

    // A photo dropped meanwhile goes with the first: both to the batch list.
    LoadingEngine dropped;
    EditorFrames droppedWindow(dropped);
    dropped.standalone = 1;
    dropped.StartLoadingNetworks(kOpenCL);
    dropped.LoadMainImage({"/photos/a.jpg"});
    droppedWindow.frame();
    dropped.LoadImageFromFile("/photos/b.jpg");
    dropped.finish(true);
    droppedWindow.frame();
    EXPECT_TRUE(dropped.opened.empty());
    std::vector<std::string> listed;
    for (const BatchImage& item : dropped.BatchItems())
        listed.push_back(item.path);
    EXPECT_EQ(listed, (std::vector<std::string>{"/photos/a.jpg", "/photos/b.jpg"}));
}

// The OpenCL runtime's environment is set before the loader starts, on the
// thread that goes on to open the window: set on the loader while the
// window's display connection read the environment, it crashed the start.
TEST(NetworksBehindTheWindow, TheRuntimesEnvironmentIsSetBeforeTheLoaderStarts)
{
    if (std::getenv("POCL_WORK_GROUP_SPECIALIZATION"))
        GTEST_SKIP() << "set before this test";
    LoadingEngine engine;  // its loader makes no OpenCL call of its own
    engine.StartLoadingNetworks(kOpenCL);
    EXPECT_NE(std::getenv("POCL_WORK_GROUP_SPECIALIZATION"), nullptr);
    EXPECT_NE(std::getenv("POCL_CACHE_DIR"), nullptr);
    engine.finish(true);
}

TEST(NetworksBehindTheWindow, AFailedLoadEndsTheWindowAndKeepsWhatItSaid)
{
    ImGui::ClearAllNotifications();
    LoadingEngine engine;
    EditorFrames window(engine);
    bool photoOpened = false;
    engine.afterNetworksLoad = [&] { return photoOpened = true; };
    engine.StartLoadingNetworks(kOpenCL);
    ASSERT_TRUE(window.frame());
    engine.finish(false);
    EXPECT_FALSE(window.frame());
    EXPECT_EQ(engine.exitState.load(), uint32_t(kExitClosed));
    EXPECT_FALSE(photoOpened);
    EXPECT_FALSE(engine.WaitForNetworks());
    EXPECT_EQ(engine.networkLoadMessages, std::vector<std::string>{"Failed to load model Velk from resources"});
    ImGui::ClearAllNotifications();
}

TEST(NetworksBehindTheWindow, CancelWhileLoadingEndsAHostsEditor)
{
    LoadingEngine engine;
    EditorFrames window(engine);
    engine.StartLoadingNetworks(kOpenCL);
    window.frame();
    window.frame();
    EditorFrames::press("###progress", " Cancel ");
    EXPECT_FALSE(window.frame());
    EXPECT_EQ(engine.exitState.load(), uint32_t(kExitClosed));
    EXPECT_EQ(engine.cancelCalls, 0) << "nothing of a run to cancel";
}

}  // namespace
