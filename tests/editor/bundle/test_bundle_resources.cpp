// The editor's resources from a full bundle: the interface font with its
// glyph ranges, the header and every icon made into textures, and a second
// preparation of the same engine that loads nothing.
#include <gtest/gtest.h>

#include "engine/PhotoEngine.h"
#include "platform/resources.h"
#include "tests/editor/headless_imgui.h"
#include "tests/engine/engine_fakes.h"

namespace {

class BundleResources : public ::testing::Test {
protected:
    void SetUp() override { engine.metalDevice = &device; }
    void TearDown() override { engine.metalDevice = nullptr; }

    HeadlessImGui ui;
    FakeTextureDevice device;
    PhotoEngine engine;
};

TEST_F(BundleResources, PicturesBecomeTexturesOnce)
{
    engine.PrepareResources();
    void* const* fields[] = {&engine.headerTexture, &engine.iconSwap,     &engine.iconZoom,
                             &engine.iconBrush,     &engine.iconEraser,   &engine.iconDelete,
                             &engine.iconScale[0],  &engine.iconScale[1], &engine.iconScale[2],
                             &engine.iconScale[3]};
    for (void* const* field : fields)
        EXPECT_NE(*field, nullptr);
    ASSERT_EQ(device.textures.size(), 10u);
    EXPECT_EQ(device.made(engine.headerTexture).width, 758);
    EXPECT_EQ(device.made(engine.headerTexture).height, 185);

    const int fonts = ImGui::GetIO().Fonts->Fonts.Size;
    void* header = engine.headerTexture;
    engine.PrepareResources();
    EXPECT_EQ(device.textures.size(), 10u);
    EXPECT_EQ(engine.headerTexture, header);
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, fonts);
    EXPECT_EQ(engine.textureManager.queuedCount(), 0u);
}

TEST_F(BundleResources, InterfaceFontCoversItsRangesOnly)
{
    ASSERT_NE(getLibPath("Quicksand-Regular", "ttf"), nullptr);
    engine.PrepareResources();
    ImFont* font = ImGui::GetIO().FontDefault;
    ASSERT_NE(font, nullptr);
    EXPECT_NE(font, ImGui::GetIO().Fonts->Fonts[0]);  // not Dear ImGui's own
    EXPECT_FLOAT_EQ(font->FontSize, 22.0f);
    EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());

    struct Case {
        ImWchar character;
        bool drawn;
    };
    const Case cases[] = {
        {'A', true},
        {0x00E9, true},   // é, Latin-1
        {0x2013, true},   // en dash of the zoom button, general punctuation
        {0x0141, false},  // Ł: the font has it, the ranges leave it out
    };
    for (const Case& c : cases)
        EXPECT_EQ(font->FindGlyphNoFallback(c.character) != nullptr, c.drawn) << c.character;

    ui.frame([&] {
        EXPECT_EQ(ImGui::GetFont(), font);
        ImGui::Begin("Window");
        ImGui::TextUnformatted("Zoom \xE2\x80\x93 150%");
        ImGui::End();
    });
}

}  // namespace
