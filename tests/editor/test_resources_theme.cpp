// The theme and the resources of a bundle that has none of the editor's
// pictures and no font (this test program's own Resources folder).
#include <gtest/gtest.h>

#include "engine/PhotoEngine.h"
#include "platform/resources.h"
#include "tests/editor/headless_imgui.h"
#include "tests/engine/engine_fakes.h"

namespace {

TEST(ResourcesTheme, ThemeOverTheDarkStyle)
{
    HeadlessImGui ui;
    ImGui::StyleColorsDark();
    // The separator colour is captured before PrepareResources so the end of the test can show
    // that slots the theme does not name are left as they were.
    const ImVec4 separator = ImGui::GetStyle().Colors[ImGuiCol_Separator];
    PhotoEngine engine;
    // PrepareResources applies the theme over the dark style just set.
    engine.PrepareResources();

    const ImGuiStyle& style = ImGui::GetStyle();
    for (float rounding : {style.WindowRounding, style.ChildRounding, style.FrameRounding,
                           style.GrabRounding, style.PopupRounding, style.ScrollbarRounding})
        EXPECT_EQ(rounding, 4.0f);
    struct Case {
        ImGuiCol slot;
        float grey;
        float alpha;
    };
    // Each listed slot is a grey, with red, green and blue all equal to grey, plus its alpha. The
    // values 105/255 and 165/255 are byte levels expressed as fractions.
    const Case cases[] = {
        {ImGuiCol_Text, 0.9f, 1.0f},          {ImGuiCol_TextDisabled, 105.0f / 255, 1.0f},
        {ImGuiCol_WindowBg, 0.1f, 1.0f},      {ImGuiCol_PopupBg, 0.1f, 0.95f},
        {ImGuiCol_FrameBg, 0.2f, 0.7f},       {ImGuiCol_FrameBgHovered, 0.25f, 0.5f},
        {ImGuiCol_TitleBgCollapsed, 0.2f, 0.1f}, {ImGuiCol_ScrollbarGrabHovered, 0.25f, 0.95f},
        {ImGuiCol_SliderGrab, 0.9f, 0.7f},    {ImGuiCol_SliderGrabActive, 0.9f, 0.8f},
        {ImGuiCol_Button, 0.25f, 0.8f},       {ImGuiCol_ButtonActive, 0.25f, 0.1f},
        {ImGuiCol_HeaderActive, 0.25f, 1.0f}, {ImGuiCol_ResizeGripHovered, 0.25f, 1.0f},
        {ImGuiCol_PlotHistogramHovered, 0.25f, 1.0f},
        {ImGuiCol_TableHeaderBg, 165.0f / 255, 1.0f}, {ImGuiCol_TextSelectedBg, 0.9f, 0.3f},
    };
    for (const Case& c : cases) {
        const ImVec4 colour = style.Colors[c.slot];
        EXPECT_FLOAT_EQ(colour.x, c.grey) << ImGui::GetStyleColorName(c.slot);
        EXPECT_FLOAT_EQ(colour.y, c.grey) << ImGui::GetStyleColorName(c.slot);
        EXPECT_FLOAT_EQ(colour.z, c.grey) << ImGui::GetStyleColorName(c.slot);
        EXPECT_FLOAT_EQ(colour.w, c.alpha) << ImGui::GetStyleColorName(c.slot);
    }
    const ImVec4 kept = style.Colors[ImGuiCol_Separator];  // not in the theme
    EXPECT_EQ(kept.x, separator.x);
    EXPECT_EQ(kept.w, separator.w);
}

TEST(ResourcesTheme, BundleWithoutFontOrPicturesStillOpens)
{
    // The test bundle must lack both the font and the header picture, so the rest of the test
    // exercises the fallback path.
    ASSERT_EQ(getLibPath("Quicksand-Regular", "ttf"), nullptr);
    ASSERT_EQ(getLibPath("header", "png"), nullptr);
    HeadlessImGui ui;
    FakeTextureDevice device;
    PhotoEngine engine;
    engine.metalDevice = &device;
    // This is ImGui's built-in font, the only one present before PrepareResources.
    ImFont* defaultFont = ImGui::GetIO().Fonts->Fonts[0];
    engine.PrepareResources();
    // No font is added and no default is chosen, so ImGui keeps its own.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 1);
    EXPECT_EQ(ImGui::GetIO().FontDefault, nullptr);
    // With no pictures found, nothing is uploaded and the textures stay null.
    EXPECT_TRUE(device.textures.empty());
    EXPECT_EQ(engine.headerTexture, nullptr);
    EXPECT_EQ(engine.iconScale[3], nullptr);
    // A frame must still draw with the built-in font.
    ui.frame([&] {
        EXPECT_EQ(ImGui::GetFont(), defaultFont);
        ImGui::Begin("Window");
        ImGui::TextUnformatted("Default font");
        ImGui::End();
    });
    engine.metalDevice = nullptr;
}

}  // namespace
