// The editor's resources from a full bundle: the interface font with its
// glyph ranges, the header and every icon made into textures, and a second
// preparation of the same engine that loads nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "editor/interface_font.h"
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

// A damaged font file leaves Dear ImGui's own font and a built atlas, so the
// window still opens; a whole one becomes the default font.
TEST(InterfaceFont, ADamagedFileLeavesTheDefaultFont)
{
    const std::vector<unsigned char> font = loadResource("Quicksand-Regular", "ttf");
    ASSERT_GT(font.size(), 1000u);
    auto be16 = [](const unsigned char* p) { return size_t(p[0]) << 8 | p[1]; };
    auto be32 = [](const unsigned char* p) {
        return size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
    };
    // Every character map's platform made unknown: the directory is whole, but
    // the rasteriser finds no Unicode map.
    std::vector<unsigned char> noUnicodeMap = font;
    size_t tablesEnd = 0;  // the end of the table that ends last
    for (size_t i = 0; i < be16(font.data() + 4); ++i) {
        const unsigned char* record = font.data() + 12 + 16 * i;
        tablesEnd = std::max(tablesEnd, be32(record + 8) + be32(record + 12));
        if (std::string(reinterpret_cast<const char*>(record), 4) != "cmap")
            continue;
        const size_t cmap = be32(record + 8);
        for (size_t k = 0; k < be16(font.data() + cmap + 2); ++k)
            noUnicodeMap[cmap + 4 + 8 * k + 1] = 9;
    }
    ASSERT_NE(noUnicodeMap, font);
    std::vector<unsigned char> noise(3000);
    std::mt19937 random(7);
    for (unsigned char& byte : noise)
        byte = static_cast<unsigned char>(random());
    std::vector<unsigned char> badHeader = font;
    badHeader[0] = 'x';
    const struct {
        const char* what;
        std::vector<unsigned char> bytes;
        bool used;
    } cases[] = {
        {"whole", font, true},
        {"cut to 37 bytes", {font.begin(), font.begin() + 37}, false},
        {"cut in half", {font.begin(), font.begin() + std::ptrdiff_t(font.size() / 2)}, false},
        {"cut inside its last table", {font.begin(), font.begin() + std::ptrdiff_t(tablesEnd - 1)}, false},
        {"noise", noise, false},
        {"unknown header", badHeader, false},
        {"no Unicode map", noUnicodeMap, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeadlessImGui ui;
        EXPECT_EQ(addInterfaceFont(c.bytes.data(), c.bytes.size()), c.used);
        ImGuiIO& io = ImGui::GetIO();
        EXPECT_TRUE(io.Fonts->IsBuilt());
        EXPECT_EQ(io.Fonts->Fonts.Size, c.used ? 2 : 1);
        EXPECT_EQ(io.FontDefault != nullptr, c.used);
        ui.frame([] {
            ImGui::Begin("Window");
            ImGui::TextUnformatted("Text");
            ImGui::End();
        });
    }
}

}  // namespace
