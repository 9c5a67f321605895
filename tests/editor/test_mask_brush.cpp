/*
 * Checks the mask brush of ViewEngine over a 200 by 100 photo. UpdateBrush dabs a point or drags a
 * stroke into brushMask, and the tests read pixels back with mask() and count pipeline re-runs
 * through updates. The mode comes from tool combined with the right mouse button in the ImGui IO,
 * so the fixture's HeadlessImGui must exist before any brush call. ToolColumn draws ToolsButtons
 * inside a real ImGui window on each frame and drives it with synthetic clicks and held keys. It
 * finds buttons by arithmetic from the column's recorded top, so one frame must run before
 * centreOf is used.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "editor/imgui_compat.h"
#include "editor/key_taps.h"
#include "tests/editor/headless_imgui.h"
#include "tests/editor/view_engine.h"

namespace {

using imgui_compat::Key;

class MaskBrush : public ::testing::Test {
protected:
    // Every test starts from a mid-grey photo with an all-zero mask; the 200 * 100 byte counts in
    // the memsets below depend on this size.
    void SetUp() override { engine.adoptPhoto(200, 100, 0); }

    HeadlessImGui ui;  // holds the mouse buttons the brush reads
    ViewEngine engine;
};

TEST_F(MaskBrush, DabFallsOffFromFullInsideHalfTheRadiusToNothingAtTheRim)
{
    engine.tool = 1;
    engine.brushRadius = 10;
    // A stroke that starts here (drag false) is a single dab centred on (50, 50).
    engine.UpdateBrush(50, 50, false);
    struct Case {
        int x, y;
        int expected;
    };
    // The expectations fit full strength out to half the radius and, beyond it, s = 255 * (radius
    // - d) / radius with d truncated, doubled and capped at 255: d = 8 gives 255 * 2 / 10 = 51,
    // then 102; d = 4 gives 153, doubled to 306, capped to 255.
    const Case cases[] = {
        {50, 50, 255}, {54, 50, 255}, {50, 46, 255},  // distance 4
        {55, 50, 254}, {53, 54, 254},                 // distance 5: s = 127, doubled
        {58, 50, 102},                                // distance 8: s = 51, doubled
        {57, 57, 50},                                 // distance 9.9 counts as 9
        {60, 50, 0},   {50, 40, 0},   {56, 58, 0},    // distance 10: s = 0
        {61, 50, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine.mask(c.x, c.y), c.expected) << "at " << c.x << "," << c.y;
    // One UpdateBrush call, one re-run.
    EXPECT_EQ(engine.updates, 1);
    EXPECT_TRUE(engine.allPreview);
}

TEST_F(MaskBrush, EraserTakesTheSameAmountAway)
{
    // The radius is left as set up; the values below are those of the radius-10 dab taken from
    // 255, e.g. 255 - 254 = 1 at distance 5 and 255 - 102 = 153 at distance 8.
    std::memset(engine.brushMask, 255, 200 * 100);
    engine.tool = 2;
    engine.UpdateBrush(50, 50, false);
    EXPECT_EQ(engine.mask(50, 50), 0);
    EXPECT_EQ(engine.mask(55, 50), 1);
    EXPECT_EQ(engine.mask(58, 50), 153);
    EXPECT_EQ(engine.mask(60, 50), 255);
}

TEST_F(MaskBrush, DragPaintsACapsuleWithRoundCaps)
{
    engine.tool = 1;
    engine.brushRadius = 4;
    engine.UpdateBrush(50, 50, false);
    // drag true continues the stroke from (50, 50), so the whole segment to (150, 50) is painted
    // as well as both end dabs.
    engine.UpdateBrush(150, 50, true);
    // At both ends and the middle, rows up to 3 away get paint and rows 4 away (y 46 and 54) get
    // none, since distance equal to the radius gives zero.
    for (int x : {50, 100, 150}) {
        for (int y = 47; y <= 53; ++y)
            EXPECT_GT(engine.mask(x, y), 0) << x << "," << y;
        EXPECT_EQ(engine.mask(x, 46), 0) << x;
        EXPECT_EQ(engine.mask(x, 54), 0) << x;
    }
    EXPECT_GT(engine.mask(47, 50), 0);
    EXPECT_GT(engine.mask(153, 50), 0);
    EXPECT_EQ(engine.mask(46, 50), 0);
    EXPECT_EQ(engine.mask(154, 50), 0);
    // (47, 49) is sqrt(10), about 3.16, from the end point; it truncates to 3, inside the round
    // cap.
    EXPECT_GT(engine.mask(47, 49), 0);   // inside the cap
    // (47, 47) is sqrt(18), about 4.24, from (50, 50); it truncates to 4, which gives zero.
    EXPECT_EQ(engine.mask(47, 47), 0);   // a square end would reach here
    EXPECT_EQ(engine.mask(153, 53), 0);
    EXPECT_EQ(engine.updates, 2);
}

TEST_F(MaskBrush, ANewStrokeDoesNotJoinTheLastOne)
{
    engine.tool = 1;
    engine.brushRadius = 3;
    engine.UpdateBrush(20, 20, false);
    // drag false begins a new stroke, so nothing joins the two dabs: (50, 20) lies 30 from each of
    // them.
    engine.UpdateBrush(80, 20, false);
    EXPECT_GT(engine.mask(20, 20), 0);
    EXPECT_GT(engine.mask(80, 20), 0);
    EXPECT_EQ(engine.mask(50, 20), 0);
}

TEST_F(MaskBrush, BoundsBeyondTheImageAreClamped)
{
    engine.tool = 1;
    engine.brushRadius = 100;
    // A radius of 100 reaches beyond every edge, so the dab's bounds must be clamped to the image.
    engine.UpdateBrush(0, 0, false);
    engine.UpdateBrush(199, 99, true);
    EXPECT_EQ(engine.mask(0, 0), 255);
    EXPECT_EQ(engine.mask(199, 99), 255);
    EXPECT_EQ(engine.mask(100, 50), 255);
    // (199, 0) is |199 * 99| / sqrt(199^2 + 99^2), about 88.6, from the segment; this truncates to
    // 88, so s = 255 * 12 / 100 = 30, doubled to 60.
    EXPECT_EQ(engine.mask(199, 0), 60);  // 88.6 from the path: s = 30, doubled

    std::memset(engine.brushMask, 0, 200 * 100);
    engine.updates = 0;
    // All three calls stay more than 100 from the image, so nothing is painted, yet each call
    // still counts a re-run.
    engine.UpdateBrush(-500, -500, false);
    engine.UpdateBrush(-400, 5000, true);
    engine.UpdateBrush(3000, 50, false);
    for (int i = 0; i < 200 * 100; ++i)
        ASSERT_EQ(engine.brushMask[i], 0) << i;
    EXPECT_EQ(engine.updates, 3);  // still re-run
}

TEST_F(MaskBrush, TheSamePointAgainInAStrokeDoesNothingButANewStrokeThereStillPaints)
{
    engine.tool = 1;
    engine.UpdateBrush(30, 30, false);
    // A drag to the point the stroke already ended at neither paints nor re-runs.
    engine.UpdateBrush(30, 30, true);  // the pointer resting
    EXPECT_EQ(engine.updates, 1);

    // A click, a right-click that erases it and a click again on one spot:
    // the last click paints once more.
    ImGuiIO& io = ImGui::GetIO();
    // The right button flips the brush tool to erasing, even on a new stroke at the same spot.
    io.MouseDown[ImGuiMouseButton_Right] = true;
    engine.UpdateBrush(30, 30, false);
    EXPECT_EQ(engine.mask(30, 30), 0);
    io.MouseDown[ImGuiMouseButton_Right] = false;
    // The left-button click starts a new stroke, so it paints again even though (30, 30) was the
    // last point.
    engine.UpdateBrush(30, 30, false);
    EXPECT_EQ(engine.mask(30, 30), 255);
    EXPECT_EQ(engine.mask(35, 30), 254);
    EXPECT_EQ(engine.updates, 3);
}

TEST_F(MaskBrush, OtherButtonMidStrokeStartsAtThePointerAndThenAlternates)
{
    // A full mask keeps brush passes invisible, so only eraser passes leave marks to check.
    std::memset(engine.brushMask, 255, 200 * 100);
    engine.tool = 1;
    engine.brushRadius = 3;
    ImGuiIO& io = ImGui::GetIO();
    io.MouseDown[ImGuiMouseButton_Right] = true;  // an earlier eraser stroke ends at (20, 80)
    // This is the eraser's last point, (20, 80), from an earlier stroke.
    engine.UpdateBrush(20, 80, false);
    io.MouseDown[ImGuiMouseButton_Right] = false;
    engine.UpdateBrush(150, 20, false);  // a brush stroke
    engine.UpdateBrush(160, 20, true);
    io.MouseDown[ImGuiMouseButton_Right] = true;  // the eraser joins this stroke
    // The right button pressed mid-stroke switches to erasing; the eraser starts at the pointer
    // (170, 20), and (95, 50), the midpoint between (20, 80) and (170, 20), must stay full.
    engine.UpdateBrush(170, 20, true);
    EXPECT_EQ(engine.mask(170, 20), 0);
    EXPECT_EQ(engine.mask(95, 50), 255) << "no line from where the eraser ended before";
    // (160, 20) is 10 from the erased dab at radius 3; it stays full, so the eraser did not draw
    // from the brush's last point either.
    EXPECT_EQ(engine.mask(160, 20), 255);
    // Within the stroke each mode goes on from its own last point.
    io.MouseDown[ImGuiMouseButton_Right] = false;
    // The brush goes on from its own last point (160); on a full mask this shows nothing.
    engine.UpdateBrush(180, 20, true);
    io.MouseDown[ImGuiMouseButton_Right] = true;
    // The eraser goes on from 170, its own last point, so the segment to 190 clears 180.
    engine.UpdateBrush(190, 20, true);
    EXPECT_EQ(engine.mask(180, 20), 0) << "the eraser's segment from 170 to 190";

    // A new stroke that starts on the brush's last point is a new stroke for
    // both modes.
    std::memset(engine.brushMask, 255, 200 * 100);
    io.MouseDown[ImGuiMouseButton_Right] = false;
    // This starts a new stroke on the brush's last point.
    engine.UpdateBrush(180, 20, false);
    io.MouseDown[ImGuiMouseButton_Right] = true;
    // (145, 55) is the midpoint between the eraser's old end (190, 20) and (100, 90); it must stay
    // full.
    engine.UpdateBrush(100, 90, true);
    EXPECT_EQ(engine.mask(100, 90), 0);
    EXPECT_EQ(engine.mask(145, 55), 255) << "no line from where the eraser ended before";
    io.MouseDown[ImGuiMouseButton_Right] = false;
}

TEST_F(MaskBrush, ToolAndRightButtonChooseTheMode)
{
    struct Case {
        int tool;
        bool right;
        int change;  // +1 adds, -1 removes, 0 nothing
    };
    const Case cases[] = {
        {1, false, +1}, {1, true, -1}, {2, false, -1}, {2, true, +1}, {0, true, -1}, {0, false, 0},
    };
    int x = 10;
    for (const Case& c : cases) {
        // Mid-range 128 lets both an increase and a decrease show at the centre.
        std::memset(engine.brushMask, 128, 200 * 100);
        engine.tool = c.tool;
        // The button state is written directly into the IO, which UpdateBrush reads.
        ImGui::GetIO().MouseDown[ImGuiMouseButton_Right] = c.right;
        const int before = engine.updates;
        engine.UpdateBrush(x, 50, false);
        const int m = engine.mask(x, 50);
        // The sign of the change against 128 gives +1, -1 or 0.
        const int change = m > 128 ? 1 : m < 128 ? -1 : 0;
        EXPECT_EQ(change, c.change) << "tool " << c.tool << " right " << c.right;
        // The tool 0 case without the right button changes nothing but still re-runs.
        EXPECT_EQ(engine.updates, before + 1);
        x += 30;
    }
}

// The tool column in a window of its own at the top left.
class ToolColumn : public MaskBrush {
protected:
    // The optional input callback runs before the frame so it can feed the IO that frame reads.
    void frame(const std::function<void()>& input = {})
    {
        ImGuiIO& io = ImGui::GetIO();
        if (input)
            input();
        ui.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(200, 500));
            ImGui::Begin("##MainWindow", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove);
            // This records the column's top-left position, which is the origin for centreOf.
            buttonTop = ImGui::GetCursorScreenPos();
            engine.ToolsButtons();
            ImGui::End();
        });
        (void)io;
    }
    // Centre of the n-th widget of the column (buttons 28 points high).
    ImVec2 centreOf(int n, bool sliderAbove = false) const
    {
        const float spacing = ImGui::GetStyle().ItemSpacing.y;
        // For example, n = 2 gives top + 2 * (28 + spacing) + 14, the middle of the third button.
        float y = buttonTop.y + n * (28.0f + spacing) + 14.0f;
        if (sliderAbove)
            y += 100.0f + spacing;
        return ImVec2(buttonTop.x + 14.0f, y);
    }
    // There are two still frames so hover settles on the widget, then a press frame, then a
    // release frame. Ctrl is held only on the release frame.
    void click(ImVec2 at, bool ctrl = false)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        frame();
        frame();
        io.MouseDown[0] = true;
        frame();
        io.KeyCtrl = ctrl;
        io.MouseDown[0] = false;
        frame();
        io.KeyCtrl = false;
    }
    // The key stays down for the given number of frames and Ctrl is cleared afterwards; one more
    // frame then runs with the key up.
    void hold(Key key, int frames, bool ctrl = false)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = ctrl;
        io.KeysDown[key] = true;
        for (int i = 0; i < frames; ++i)
            frame();
        io.KeysDown[key] = false;
        io.KeyCtrl = false;
        frame();
    }

    ImVec2 buttonTop;
};

TEST_F(ToolColumn, KeysChooseTheToolAndCtrlFillsOrClears)
{
    frame();
    struct Case {
        Key key;
        bool ctrl;
        int tool;
        int maskAfter;  // -1: left as it was (77)
    };
    const Case cases[] = {
        {imgui_compat::KeyB, false, 1, -1}, {imgui_compat::KeyE, false, 2, -1}, {imgui_compat::KeyZ, false, 0, -1},
        {imgui_compat::KeyB, true, 1, 255}, {imgui_compat::KeyE, true, 2, 0},
    };
    for (const Case& c : cases) {
        // 77 marks a mask the key must leave alone.
        std::memset(engine.brushMask, 77, 200 * 100);
        engine.updates = 0;
        hold(c.key, 3, c.ctrl);
        EXPECT_EQ(engine.tool, c.tool) << c.key;
        // Three held frames mean three re-runs.
        EXPECT_EQ(engine.updates, 3) << c.key;  // a re-run each frame the key is held
        const int expected = c.maskAfter < 0 ? 77 : c.maskAfter;
        EXPECT_EQ(engine.mask(0, 0), expected) << c.key;
        EXPECT_EQ(engine.mask(199, 99), expected) << c.key;
    }
    EXPECT_TRUE(engine.allPreview);
}

TEST_F(ToolColumn, AKeyTappedWithinOneFrameStillChoosesTheTool)
{
    // The window's events of one slow frame, all of them queued before the
    // next: each change of a key still gets a frame of its own.
    constexpr int kRightCtrl = 345;
    struct Event {
        int key;
        bool down;
    };
    struct Case {
        const char* what;
        std::vector<Event> events;
        int tool;
        int maskAfter;  // -1: left as it was (77)
    };
    const Case cases[] = {
        {"B", {{imgui_compat::KeyB, true}, {imgui_compat::KeyB, false}}, 1, -1},
        {"E", {{imgui_compat::KeyE, true}, {imgui_compat::KeyE, false}}, 2, -1},
        {"Z after B", {{imgui_compat::KeyB, true}, {imgui_compat::KeyB, false}, {imgui_compat::KeyZ, true},
                       {imgui_compat::KeyZ, false}}, 0, -1},
        {"Ctrl + E",
         {{imgui_compat::KeyLeftCtrl, true}, {imgui_compat::KeyE, true}, {imgui_compat::KeyE, false},
          {imgui_compat::KeyLeftCtrl, false}}, 2, 0},
        {"right Ctrl + B",
         {{kRightCtrl, true}, {imgui_compat::KeyB, true}, {imgui_compat::KeyB, false}, {kRightCtrl, false}}, 1, 255},
        {"Ctrl + E, Ctrl let go first",
         {{imgui_compat::KeyLeftCtrl, true}, {imgui_compat::KeyE, true}, {imgui_compat::KeyLeftCtrl, false},
          {imgui_compat::KeyE, false}}, 2, 0},
    };
    frame();
    for (const Case& c : cases) {
        // A fresh KeyTaps for each case, so queued events do not carry over.
        KeyTaps keys;
        // The tool starts at a different value from the expected one, so the change is observable.
        engine.tool = c.tool == 1 ? 2 : 1;
        std::memset(engine.brushMask, 77, 200 * 100);
        for (const Event& e : c.events)
            keys.event(e.key, e.down);
        // Four frames give each of up to four queued events a frame of its own.
        for (int i = 0; i < 4; ++i)
            frame([&] { keys.beforeNewFrame(ImGui::GetIO()); });
        EXPECT_EQ(engine.tool, c.tool) << c.what;
        EXPECT_EQ(engine.mask(100, 50), c.maskAfter < 0 ? 77 : c.maskAfter) << c.what;
        EXPECT_FALSE(ImGui::GetIO().KeyCtrl) << c.what;  // let go in the end
    }
}

TEST_F(ToolColumn, ButtonsWorkWithoutIconsCtrlClickFillsAndInvertTwiceRestores)
{
    frame();
    // A Ctrl-click on the brush button fills the whole mask.
    click(centreOf(1), true);  // brush, Ctrl
    EXPECT_EQ(engine.tool, 1);
    EXPECT_EQ(engine.mask(123, 45), 255);

    click(centreOf(2), true);  // eraser, Ctrl
    EXPECT_EQ(engine.tool, 2);
    EXPECT_EQ(engine.mask(123, 45), 0);

    for (int i = 0; i < 200 * 100; ++i)
        engine.brushMask[i] = static_cast<unsigned char>(i * 7);
    const std::vector<unsigned char> before(engine.brushMask, engine.brushMask + 200 * 100);
    engine.updates = 0;
    click(centreOf(3, true));  // invert, below the size slider
    EXPECT_EQ(engine.mask(3, 0), 255 - 21);
    // Inverting re-runs exactly once.
    EXPECT_EQ(engine.updates, 1);
    click(centreOf(3, true));
    // A second invert must restore every byte.
    EXPECT_EQ(std::vector<unsigned char>(engine.brushMask, engine.brushMask + 200 * 100), before);

    click(centreOf(0));  // pan and zoom
    EXPECT_EQ(engine.tool, 0);
}

TEST_F(ToolColumn, ADabWhereTheLastStrokeEndedPaintsOnAMaskMadeAnew)
{
    // A new photo, a cleared or an inverted mask take a dab where the last
    // stroke ended.
    const std::function<void()> remakes[] = {
        [&] {
            engine.ClearImageData();  // as every road does before a new photo
            engine.adoptPhoto(200, 100, 0);
        },
        [&] { click(centreOf(2), true); },    // eraser, Ctrl: clears the mask
        [&] { click(centreOf(3, true)); },    // invert, below the size slider
    };
    frame();
    for (size_t i = 0; i < std::size(remakes); ++i) {
        std::memset(engine.brushMask, 0, 200 * 100);
        engine.tool = 1;
        engine.UpdateBrush(60, 60, false);
        // Two separate strokes; the second leaves (30, 30) as the last point.
        engine.UpdateBrush(30, 30, false);  // the last point is (30, 30)
        ASSERT_EQ(engine.mask(30, 30), 255);
        remakes[i]();
        ASSERT_EQ(engine.mask(30, 30), 0) << i;
        engine.tool = 1;
        const int updates = engine.updates;
        // After the remake, a new stroke at the same last point must paint and re-run, unlike a
        // pointer resting within one stroke.
        engine.UpdateBrush(30, 30, false);
        EXPECT_EQ(engine.mask(30, 30), 255) << i;
        EXPECT_EQ(engine.updates, updates + 1) << i;
    }
}

TEST_F(ToolColumn, AStrokeGoingOnAfterTheMaskIsFilledStartsAtThePointer)
{
    // Ctrl + B while the right button erases with the brush: the stroke goes
    // on from the pointer, not from a forgotten point at the corner.
    frame();
    std::memset(engine.brushMask, 255, 200 * 100);
    engine.tool = 1;
    engine.brushRadius = 3;
    ImGui::GetIO().MouseDown[ImGuiMouseButton_Right] = true;
    // The right button with the brush tool erases from 150 to 160 on a full mask.
    engine.UpdateBrush(150, 50, false);
    engine.UpdateBrush(160, 50, true);
    // Ctrl+B held for one frame fills the mask again while the right button stays down.
    hold(imgui_compat::KeyB, 1, true);
    ASSERT_EQ(engine.mask(160, 50), 255);
    engine.UpdateBrush(170, 50, true);
    ImGui::GetIO().MouseDown[ImGuiMouseButton_Right] = false;
    EXPECT_EQ(engine.mask(170, 50), 0);
    // (85, 25) is the midpoint between the corner (0, 0) and (170, 50).
    EXPECT_EQ(engine.mask(85, 25), 255) << "no line from the corner";
}

TEST_F(ToolColumn, BracketsStepTheRadiusWithinOneToAHundred)
{
    engine.tool = 1;
    frame();
    struct Case {
        int start;
        Key key;
        int frames;
        int expected;
    };
    // One step per held frame, clamped: 99 + 3 stops at 100, 2 - 3 stops at 1, and 10 + 5 gives
    // 15.
    const Case cases[] = {
        {99, imgui_compat::KeyRightBracket, 3, 100},
        {2, imgui_compat::KeyLeftBracket, 3, 1},
        {10, imgui_compat::KeyRightBracket, 5, 15},
    };
    for (const Case& c : cases) {
        engine.brushRadius = c.start;
        hold(c.key, c.frames);
        EXPECT_EQ(engine.brushRadius, c.expected) << c.start;
    }
    // With tool 0, brackets leave the radius unchanged.
    engine.tool = 0;  // the size is only for brush and eraser
    engine.brushRadius = 10;
    hold(imgui_compat::KeyRightBracket, 3);
    EXPECT_EQ(engine.brushRadius, 10);
}

TEST_F(ToolColumn, BatchListLeavesOnlyPanAndZoom)
{
    // With batchState at 2, Ctrl+B neither picks the brush nor fills the mask.
    engine.batchState = 2;
    frame();
    hold(imgui_compat::KeyB, 2, true);
    EXPECT_EQ(engine.tool, 0);
    EXPECT_EQ(engine.mask(0, 0), 0);
    hold(imgui_compat::KeyZ, 1);
    // The B hold caused no re-runs; the single re-run comes from the one frame Z was held.
    EXPECT_EQ(engine.updates, 1);
}

}  // namespace
