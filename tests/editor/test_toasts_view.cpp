#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "editor/toasts_view.h"
#include "engine/PhotoEngine.h"
#include "tests/editor/headless_imgui.h"

namespace {

using namespace std::chrono;

// Toasts are stamped by a clock the test moves.
std::atomic<long long> clockMs{0};
ToastClock::time_point testClock() { return ToastClock::time_point{} + milliseconds(clockMs.load()); }

class ToastsView : public ::testing::Test {
protected:
    void SetUp() override
    {
        ImGui::ClearAllNotifications();
        clockMs = 100000;
        toasts::setClock(&testClock);
    }
    void TearDown() override
    {
        toasts::setClock(nullptr);
        ImGui::ClearAllNotifications();
    }
    void frameAt(long long ms)
    {
        clockMs = ms;
        ui.frame([] { ImGui::RenderNotifications(800, 600); });
    }
    static std::string name(int i) { return "##TOAST" + std::to_string(i); }

    HeadlessImGui ui;
    PhotoEngine engine;
};

TEST_F(ToastsView, TwoExpiringInOneFrameAreBothRemoved)
{
    engine.SetToast(1000, "first", "");
    engine.SetToast(100, "second", "");
    engine.SetToast(100, "third", "");
    engine.SetToast(1000, "fourth", "Title");
    frameAt(100000 + 200);
    EXPECT_EQ(ImGui::notifications().size(), 4u);
    frameAt(100000 + 500);  // 500 > 100 + 300 for the two short ones
    const auto left = ImGui::notifications().snapshot();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_STREQ(left[0].content, "first");
    EXPECT_STREQ(left[1].content, "fourth");
    ImGuiWindow* lowest = HeadlessImGui::drawn(name(0).c_str());
    ImGuiWindow* above = HeadlessImGui::drawn(name(1).c_str());
    ASSERT_TRUE(lowest && above);
    EXPECT_FALSE(HeadlessImGui::drawn(name(2).c_str()));
    EXPECT_LT(above->Pos.y + above->Size.y, lowest->Pos.y);  // stacked upwards
    EXPECT_NEAR(lowest->Pos.y + lowest->Size.y, 600 - 29 - 20, 1.0f);

    frameAt(100000 + 1301);
    EXPECT_EQ(ImGui::notifications().size(), 0u);
}

TEST_F(ToastsView, NoDismissTimeGoesAfterItsFades)
{
    engine.SetToast(0, "brief", "");
    frameAt(100000 + 300);
    EXPECT_EQ(ImGui::notifications().size(), 1u);
    frameAt(100000 + 301);
    EXPECT_EQ(ImGui::notifications().size(), 0u);
}

TEST_F(ToastsView, ClickRemovesTheToast)
{
    engine.SetToast(kErrorToastMs, "must be read", "Error");
    engine.SetToast(kErrorToastMs, "stays", "");
    for (int i = 0; i < 3; ++i)
        frameAt(100000 + 500 + i);
    ImGuiWindow* toast = HeadlessImGui::drawn(name(0).c_str());
    ASSERT_NE(toast, nullptr);
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 padding = ImGui::GetStyle().WindowPadding;
    io.MousePos = ImVec2(toast->Pos.x + padding.x + 3.0f, toast->Pos.y + padding.y + 3.0f);
    frameAt(100000 + 510);  // hover settles on the toast
    io.MouseDown[0] = true;
    frameAt(100000 + 520);
    io.MouseDown[0] = false;
    const auto left = ImGui::notifications().snapshot();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_STREQ(left[0].content, "stays");
}

// A batch run says "No blemishes found" once per photo without any. The
// same words stack as one toast, which lasts as long as the newest of them;
// the list keeps each (hosts print what a run said), and a click on the toast
// takes them all away.
TEST_F(ToastsView, IdenticalToastsShowAsOne)
{
    const char* kNone = "Retouching error: No blemishes found.";
    for (int photo = 0; photo < 14; ++photo) {
        clockMs = 100000 + photo * 1000;
        engine.SetToast(20000, kNone, "");
    }
    engine.SetToast(20000, "Saved /tmp/a.jpg", "");
    frameAt(100000 + 13 * 1000 + 200);
    frameAt(100000 + 13 * 1000 + 210);  // the toasts have fitted their texts
    EXPECT_EQ(ImGui::notifications().size(), 15u);
    ImGuiWindow* lowest = HeadlessImGui::drawn(name(0).c_str());
    ImGuiWindow* above = HeadlessImGui::drawn(name(1).c_str());
    ASSERT_TRUE(lowest && above);
    EXPECT_FALSE(HeadlessImGui::drawn(name(2).c_str()));
    EXPECT_NEAR(lowest->Pos.y + lowest->Size.y, 600 - 29 - 20, 1.0f);

    // The first photo's toast has gone; the newest's still shows, in place.
    frameAt(100000 + 25000);
    EXPECT_EQ(ImGui::notifications().size(), 10u);
    lowest = HeadlessImGui::drawn(name(0).c_str());
    ASSERT_TRUE(lowest);
    EXPECT_NEAR(lowest->Pos.y + lowest->Size.y, 600 - 29 - 20, 1.0f);

    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 padding = ImGui::GetStyle().WindowPadding;
    io.MousePos = ImVec2(lowest->Pos.x + padding.x + 3.0f, lowest->Pos.y + padding.y + 3.0f);
    frameAt(100000 + 25010);
    io.MouseDown[0] = true;
    frameAt(100000 + 25020);
    io.MouseDown[0] = false;
    const auto left = ImGui::notifications().snapshot();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_STREQ(left[0].content, "Saved /tmp/a.jpg");
}

// A worker reports while the window draws frames; ThreadSanitizer watches the list.
TEST_F(ToastsView, WorkerAddsWhileFramesRun)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 300; ++i)
            engine.SetToast(60000, "No blemishes found " + std::to_string(i), "");
        done = true;
    });
    int frames = 0;
    while (!done.load() || frames < 5) {
        frameAt(100000 + 200 + frames);
        ++frames;
    }
    worker.join();
    frameAt(100000 + 500);
    EXPECT_EQ(ImGui::notifications().size(), 300u);
    EXPECT_TRUE(HeadlessImGui::drawn(name(299).c_str()));
}

}  // namespace
