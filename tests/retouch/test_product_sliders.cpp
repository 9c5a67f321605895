// The product's sliders drawn headless: an ImGui context without a backend,
// input set through ImGuiIO frame by frame.
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>

#include "retouch/PhotoCreator.h"

namespace {

class HeadlessFrames {
public:
    HeadlessFrames()
    {
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1000, 400);
        io.DeltaTime = 1.0f / 60.0f;
        io.IniFilename = nullptr;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~HeadlessFrames() { ImGui::DestroyContext(context); }

    // One frame with the mouse at `mouse`, button 0 held or not.
    void frame(ImVec2 mouse, bool down, const std::function<void()>& draw)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1000, 400));
        ImGui::Begin("header", nullptr, ImGuiWindowFlags_NoDecoration);
        draw();
        lastMin = ImGui::GetItemRectMin();
        lastMax = ImGui::GetItemRectMax();
        ImGui::End();
        ImGui::Render();
    }

    ImGuiContext* context;
    ImVec2 lastMin, lastMax;
};

}  // namespace

TEST(ProductSliders, SecondSliderOnlyWithAMolesChannelAndStartsFromTheHostsValue)
{
    HeadlessFrames frames;
    PhotoCreator creator(false);
    *creator.secondAlpha = 0.4f;  // "Alpha2" from a host
    creator.netOutputChannels = 1;
    int shown = 0;
    frames.frame(ImVec2(-1, -1), false, [&] { shown = creator.PutSecondSlider(); });
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(creator.molesValue, 0.0f);  // nothing drawn

    creator.netOutputChannels = 2;
    frames.frame(ImVec2(-1, -1), false, [&] { creator.PutSecondSlider(); });
    EXPECT_FLOAT_EQ(creator.molesValue, 40.0f);
    EXPECT_EQ(*creator.secondAlpha, 0.4f);
    EXPECT_FALSE(creator.secondSliderDragging);
}

TEST(ProductSliders, DraggingTheSecondSliderSetsTheStrengthAndAsksForARerun)
{
    HeadlessFrames frames;
    PhotoCreator creator(false);
    creator.netOutputChannels = 2;
    creator.runningThreads.store(1);  // a worker run is active: the slider must not force one
    frames.frame(ImVec2(-1, -1), false, [&] { creator.PutSecondSlider(); });
    const ImVec2 min = frames.lastMin, max = frames.lastMax;
    ASSERT_GT(max.x, min.x);
    const ImVec2 right(max.x - 2, (min.y + max.y) / 2);

    frames.frame(right, true, [&] { creator.PutSecondSlider(); });
    frames.frame(right, true, [&] { creator.PutSecondSlider(); });
    EXPECT_TRUE(creator.secondSliderDragging);
    EXPECT_GT(*creator.secondAlpha, 0.9f);
    EXPECT_EQ(creator.rerunRequested, 1);

    creator.rerunRequested = 0;
    frames.frame(right, false, [&] { creator.PutSecondSlider(); });
    frames.frame(right, false, [&] { creator.PutSecondSlider(); });
    EXPECT_FALSE(creator.secondSliderDragging);
    EXPECT_EQ(creator.rerunRequested, 1);  // the release brings the full repair
    creator.runningThreads.store(0);
}

TEST(ProductSliders, DoubleClickOnTheSecondSliderKeepsTheDefaultWhileTheButtonIsHeld)
{
    HeadlessFrames frames;
    PhotoCreator creator(false);
    creator.netOutputChannels = 2;
    *creator.secondAlpha = 0.4f;
    frames.frame(ImVec2(-1, -1), false, [&] { creator.PutSecondSlider(); });
    const ImVec2 min = frames.lastMin, max = frames.lastMax;
    ASSERT_GT(max.x, min.x);
    const ImVec2 right(max.x - 2, (min.y + max.y) / 2);

    // A hand's double-click: the second press stays down for a few frames.
    for (bool down : {false, true, false, true, true, true, true, false, false})
        frames.frame(right, down, [&] { creator.PutSecondSlider(); });
    EXPECT_FLOAT_EQ(creator.molesValue, creator.defaultAlpha[1] * 100.0f);
    EXPECT_FLOAT_EQ(*creator.secondAlpha, creator.defaultAlpha[1]);
    EXPECT_FALSE(creator.secondSliderDragging);
    EXPECT_EQ(creator.rerunRequested, 1);
}

TEST(ProductSliders, FirstSliderWritesTheSensitivityWhileARerunIsPending)
{
    HeadlessFrames frames;
    PhotoCreator creator(false);
    creator.sliderValue = 100.0f;
    frames.frame(ImVec2(-1, -1), false, [&] { creator.PutFirstSlider(300); });
    EXPECT_EQ(creator.sliderDragging, 0);
    EXPECT_EQ(*creator.alpha, 1.0f);

    creator.sliderValue = 35.0f;
    creator.rerunRequested = 1;
    frames.frame(ImVec2(-1, -1), false, [&] { creator.PutFirstSlider(300); });
    EXPECT_FLOAT_EQ(*creator.alpha, 0.35f);
    EXPECT_EQ(creator.sliderDragging, 1);

    // Released: the editor's rerun has cleared the request; the slider is not
    // held, so the hold ends and one more rerun is asked for.
    creator.rerunRequested = 0;
    frames.frame(ImVec2(-1, -1), false, [&] { creator.PutFirstSlider(300); });
    EXPECT_EQ(creator.sliderDragging, 0);
    EXPECT_EQ(creator.rerunRequested, 1);

    creator.firstSliderLabel.clear();
    creator.rerunRequested = 0;
    creator.sliderValue = 10.0f;
    frames.frame(ImVec2(-1, -1), false, [&] { creator.PutFirstSlider(300); });
    EXPECT_FLOAT_EQ(*creator.alpha, 0.35f);  // no label, no slider
}

TEST(ProductSliders, HeaderReportsWhetherTheLineIsFull)
{
    HeadlessFrames frames;
    PhotoCreator creator(false);
    creator.netOutputChannels = 2;
    int full = -1;
    frames.frame(ImVec2(-1, -1), false, [&] { full = creator.PutToHeader(); });
    // The moles slider takes a fifth of the width, less than 1/4.5 of it.
    EXPECT_EQ(full, 0);
    frames.frame(ImVec2(-1, -1), false, [&] {
        ImGui::Button("##wide", ImVec2(400, 10));
        ImGui::SameLine();
        full = creator.PutToHeader();
    });
    EXPECT_EQ(full, 1);
}

// Ctrl + click turns a slider into a text field; what is typed there ends up
// within the slider's range like a drag, for both strengths.
TEST(ProductSliders, ValuesTypedIntoTheSlidersStayWithinTheirRange)
{
    struct Case {
        const char* typed;
        float strength;
    };
    const Case cases[] = {{"500", 1.0f}, {"-20", 0.0f}, {"40", 0.4f}};
    for (bool moles : {false, true}) {
        for (const Case& c : cases) {
            HeadlessFrames frames;
            PhotoCreator creator(false);
            creator.netOutputChannels = 2;
            creator.sliderValue = 100.0f;
            const auto draw = [&] {
                if (moles)
                    creator.PutSecondSlider();
                else
                    creator.PutFirstSlider(300);
            };
            frames.frame(ImVec2(-1, -1), false, draw);
            const ImVec2 on((frames.lastMin.x + frames.lastMax.x) / 2, (frames.lastMin.y + frames.lastMax.y) / 2);
            ImGuiIO& io = ImGui::GetIO();
            io.KeyCtrl = true;
            frames.frame(on, true, draw);
            io.KeyCtrl = false;
            frames.frame(on, false, draw);
            ASSERT_TRUE(io.WantTextInput) << c.typed;
            io.AddInputCharactersUTF8(c.typed);  // over the selected old value
            frames.frame(on, false, draw);
            // A click beside the field ends the typing.
            frames.frame(ImVec2(990, 390), true, draw);
            for (int i = 0; i < 3; ++i)
                frames.frame(ImVec2(990, 390), false, draw);
            const float strength = moles ? *creator.secondAlpha : *creator.alpha;
            EXPECT_FLOAT_EQ(strength, c.strength) << c.typed << (moles ? " moles" : " sensitivity");
        }
    }
}
