#include <gtest/gtest.h>

#include <string>

#include "engine/PhotoEngine.h"
#include "engine/Toasts.h"

namespace {

using namespace std::chrono;

TEST(ToastPhases, Table)
{
    ImGuiToast toast;
    toast.creationTime = ToastClock::time_point{} + seconds(100);
    struct Case {
        int dismissMs;
        int elapsedMs;
        toasts::Phase phase;
        float opacity;
    };
    using P = toasts::Phase;
    const Case cases[] = {
        {1000, 0, P::FadingIn, 0.0f},      {1000, 75, P::FadingIn, 0.4f},
        {1000, 150, P::FadingIn, 0.8f},    {1000, 151, P::Shown, 0.8f},
        {1000, 1150, P::Shown, 0.8f},      {1000, 1225, P::FadingOut, 0.4f},
        {1000, 1300, P::FadingOut, 0.0f},  {1000, 1301, P::Expired, 0.0f},
        // No dismiss time: fades in, fades out at once, gone after 300 ms.
        {0, 100, P::FadingIn, 0.8f * 100 / 150}, {0, 200, P::FadingOut, 0.8f * 100 / 150},
        {0, 300, P::FadingOut, 0.0f},      {0, 301, P::Expired, 0.0f},
    };
    for (const Case& c : cases) {
        toast.dismissTime = c.dismissMs;
        const auto look = toasts::lookAt(toast, toast.creationTime + milliseconds(c.elapsedMs));
        EXPECT_EQ(look.phase, c.phase) << c.dismissMs << " " << c.elapsedMs;
        EXPECT_NEAR(look.opacity, c.opacity, 1e-5) << c.dismissMs << " " << c.elapsedMs;
    }
    // Whole milliseconds: 150.9 ms is still the fade-in.
    toast.dismissTime = 1000;
    EXPECT_EQ(toasts::lookAt(toast, toast.creationTime + microseconds(150900)).phase, P::FadingIn);
}

class SetToastTest : public ::testing::Test {
protected:
    void SetUp() override { ImGui::ClearAllNotifications(); }
    void TearDown() override { ImGui::ClearAllNotifications(); }
    ImGuiToast only()
    {
        const auto list = ImGui::notifications().snapshot();
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? ImGuiToast{} : list.front();
    }
    PhotoEngine engine;
};

TEST_F(SetToastTest, TextsArePlain)
{
    engine.SetToast(5000, "100% done: %s %d %n", nullptr);
    const ImGuiToast toast = only();
    EXPECT_STREQ(toast.content, "100% done: %s %d %n");
    EXPECT_STREQ(toast.title, "");
    EXPECT_EQ(toast.type, 0);
    EXPECT_EQ(toast.dismissTime, 5000);
}

TEST_F(SetToastTest, LongTextsAreCutOnCharacterBoundaries)
{
    engine.SetToast(1, std::string(3000, 'c'), std::string(5000, 't'));
    ImGuiToast toast = only();
    EXPECT_EQ(std::string(toast.title), std::string(4095, 't'));
    EXPECT_EQ(std::string(toast.content), std::string(3000, 'c'));
    ImGui::ClearAllNotifications();

    // 4094 ASCII bytes and a two-byte letter would need 4096: the letter goes whole.
    const std::string text = std::string(4094, 'a') + "\xC3\xA9" + "tail";
    engine.SetToast(1, text.c_str(), "");
    toast = only();
    EXPECT_EQ(std::string(toast.content), std::string(4094, 'a'));
}

TEST_F(SetToastTest, ClearEmptiesTheList)
{
    for (int i = 0; i < 3; ++i)
        engine.SetToast(1000, "x", "y");
    EXPECT_EQ(ImGui::notifications().size(), 3u);
    ImGui::ClearAllNotifications();
    EXPECT_EQ(ImGui::notifications().size(), 0u);
}

ToastClock::time_point fixedClock() { return ToastClock::time_point{} + hours(1); }

TEST_F(SetToastTest, StampedWithTheToastClock)
{
    toasts::setClock(&fixedClock);
    engine.SetToast(10, "x", "");
    toasts::setClock(nullptr);
    EXPECT_EQ(only().creationTime, fixedClock());
}

ToastClock::time_point movingNow;
ToastClock::time_point movingClock() { return movingNow; }

// Without a window nothing draws the list: a toast whose time is over goes
// when the next one comes, so runs without the editor do not pile them up.
TEST_F(SetToastTest, ExpiredToastsGoWhenTheNextComes)
{
    toasts::setClock(&movingClock);
    movingNow = ToastClock::time_point{} + hours(2);
    engine.SetToast(20000, "none found", "");
    movingNow += milliseconds(20300);
    engine.SetToast(20000, "still shown", "");
    EXPECT_EQ(ImGui::notifications().size(), 2u);
    movingNow += milliseconds(1);
    engine.SetToast(20000, "third", "");
    toasts::setClock(nullptr);
    const auto list = ImGui::notifications().snapshot();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0].content, "still shown");
    EXPECT_STREQ(list[1].content, "third");
}

// Error toasts stay for ten hours: a host without the window that fails on
// photo after photo keeps only the newest toasts, not every one of them;
// also once the older ones have left the list's storage (after twice as
// many), and for the drawing pass.
TEST_F(SetToastTest, OnlyTheNewestToastsAreKept)
{
    for (const size_t count : {toasts::kMaxToasts + 50, 3 * toasts::kMaxToasts + 7}) {
        SCOPED_TRACE(count);
        ImGui::ClearAllNotifications();
        for (size_t i = 0; i < count; ++i)
            engine.ErrorMessage("Retouching", "Error loading the image " + std::to_string(i) + ".jpg");
        const auto list = ImGui::notifications().snapshot();
        ASSERT_EQ(list.size(), toasts::kMaxToasts);
        EXPECT_EQ(ImGui::notifications().size(), toasts::kMaxToasts);
        const std::string oldest = "Error loading the image " + std::to_string(count - toasts::kMaxToasts) + ".jpg";
        EXPECT_STREQ(list.front().content, oldest.c_str());
        EXPECT_STREQ(list.back().content, ("Error loading the image " + std::to_string(count - 1) + ".jpg").c_str());
        ImGui::notifications().withLocked([&](std::vector<ImGuiToast>& drawn) {
            ASSERT_EQ(drawn.size(), toasts::kMaxToasts);
            EXPECT_STREQ(drawn.front().content, oldest.c_str());
        });
    }
}

}  // namespace
