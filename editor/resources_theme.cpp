// The editor's look and pictures: the theme, the interface font, the header
// picture and the icons, loaded from the bundle before the first frame.
#include <imgui.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "editor/interface_font.h"
#include "engine/PhotoEngine.h"
#include "platform/resources.h"

namespace {

constexpr float kRounding = 4.0f;
constexpr float kFontPixels = 22.0f;

// Latin-1, Cyrillic, general punctuation, kana, CJK punctuation and
// ideographs, full-width forms and the replacement character.
const ImWchar kGlyphRanges[] = {
    0x0020, 0x00FF, 0x0400, 0x044F, 0x2000, 0x206F, 0x3000, 0x30FF, 0x31F0, 0x31FF,
    0xFF00, 0xFFEF, 0xFFFD, 0xFFFD, 0x4E00, 0x9FAF, 0,
};

ImVec4 grey(float level, float alpha) { return ImVec4(level, level, level, alpha); }

void applyTheme(ImGuiStyle& style)
{
    static const float text = 0.9f;
    static const float head = 0.25f;
    static const float area = 0.2f;
    static const float body = 0.1f;
    static const float pops = 165.0f / 255.0f;
    static const float averageGrey = 105.0f / 255.0f;

    style.WindowRounding = style.ChildRounding = style.FrameRounding = style.GrabRounding =
        style.PopupRounding = style.ScrollbarRounding = kRounding;

    struct Slot {
        ImGuiCol slot;
        float level;
        float alpha;
    };
    const Slot slots[] = {
        {ImGuiCol_Text, text, 1.0f},
        {ImGuiCol_TextDisabled, averageGrey, 1.0f},
        {ImGuiCol_WindowBg, body, 1.0f},
        {ImGuiCol_PopupBg, body, 0.95f},
        {ImGuiCol_Border, body, 1.0f},
        {ImGuiCol_BorderShadow, body, 1.0f},
        {ImGuiCol_FrameBg, area, 0.7f},
        {ImGuiCol_FrameBgHovered, head, 0.5f},
        {ImGuiCol_FrameBgActive, head, 0.5f},
        {ImGuiCol_TitleBg, body, 1.0f},
        {ImGuiCol_TitleBgActive, body, 1.0f},
        {ImGuiCol_TitleBgCollapsed, area, 0.1f},
        {ImGuiCol_MenuBarBg, area, 0.1f},
        {ImGuiCol_ScrollbarBg, area, 0.1f},
        {ImGuiCol_ScrollbarGrab, head, 0.9f},
        {ImGuiCol_ScrollbarGrabHovered, head, 0.95f},
        {ImGuiCol_ScrollbarGrabActive, head, 1.0f},
        {ImGuiCol_CheckMark, text, 1.0f},
        {ImGuiCol_SliderGrab, text, 0.7f},
        {ImGuiCol_SliderGrabActive, text, 0.8f},
        {ImGuiCol_Button, head, 0.8f},
        {ImGuiCol_ButtonHovered, head, 0.9f},
        {ImGuiCol_ButtonActive, head, 0.1f},
        {ImGuiCol_Header, head, 1.0f},
        {ImGuiCol_HeaderHovered, head, 1.0f},
        {ImGuiCol_HeaderActive, head, 1.0f},
        {ImGuiCol_ResizeGrip, head, 1.0f},
        {ImGuiCol_ResizeGripHovered, head, 1.0f},
        {ImGuiCol_ResizeGripActive, head, 1.0f},
        {ImGuiCol_PlotLines, text, 1.0f},
        {ImGuiCol_PlotLinesHovered, head, 1.0f},
        {ImGuiCol_PlotHistogram, text, 1.0f},
        {ImGuiCol_PlotHistogramHovered, head, 1.0f},
        {ImGuiCol_TableHeaderBg, pops, 1.0f},
        {ImGuiCol_TextSelectedBg, text, 0.3f},
    };
    for (const Slot& s : slots)
        style.Colors[s.slot] = grey(s.level, s.alpha);
}

uint32_t bigEndian32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint32_t tag(const char (&name)[5]) { return bigEndian32(reinterpret_cast<const unsigned char*>(name)); }

// Whether the bytes hold a whole font as the atlas's rasteriser reads it: a
// font header it knows, a table directory inside the file, every table inside
// the file, and the tables it needs. The rasteriser checks none of this: it
// stops the program on an unknown header and reads past the end of a cut file.
bool wholeFont(const unsigned char* data, size_t size)
{
    if (!data || size < 12)
        return false;
    size_t at = 0;
    if (bigEndian32(data) == tag("ttcf")) {  // a collection: its first font
        const uint32_t version = size >= 16 ? bigEndian32(data + 4) : 0;
        if (version != 0x00010000 && version != 0x00020000)
            return false;
        at = bigEndian32(data + 12);
        if (at > size - 12)
            return false;
    }
    const uint32_t kind = bigEndian32(data + at);
    if (kind != 0x00010000 && kind != tag("true") && kind != tag("typ1") && kind != tag("OTTO") &&
        kind != 0x31000000)
        return false;
    const size_t tables = size_t(data[at + 4]) << 8 | data[at + 5];
    if (tables > (size - at - 12) / 16)
        return false;
    bool cmap = false, head = false, hhea = false, hmtx = false, glyf = false, loca = false, cff = false;
    for (size_t i = 0; i < tables; ++i) {
        const unsigned char* record = data + at + 12 + 16 * i;
        const uint64_t offset = bigEndian32(record + 8);
        const uint64_t length = bigEndian32(record + 12);
        if (offset + length > size)
            return false;
        const uint32_t name = bigEndian32(record);
        cmap = cmap || name == tag("cmap");
        head = head || name == tag("head");
        hhea = hhea || name == tag("hhea");
        hmtx = hmtx || name == tag("hmtx");
        glyf = glyf || name == tag("glyf");
        loca = loca || name == tag("loca");
        cff = cff || name == tag("CFF ");
    }
    return cmap && head && hhea && hmtx && ((glyf && loca) || cff);
}

// The interface font, when the bundle has it; otherwise Dear ImGui's own
// font stays.
void loadInterfaceFont()
{
    unsigned char* bytes = nullptr;
    size_t size = 0;
    loadResource("Quicksand-Regular", "ttf", bytes, size);
    if (!bytes)
        return;
    addInterfaceFont(bytes, size);
    delete[] bytes;
}

}  // namespace

bool addInterfaceFont(const unsigned char* bytes, size_t size)
{
    if (!wholeFont(bytes, size) || size > static_cast<size_t>(INT_MAX))
        return false;
    // The atlas frees the font bytes with its own allocator.
    void* owned = IM_ALLOC(size);
    if (!owned)
        return false;
    std::memcpy(owned, bytes, size);

    ImGuiIO& io = ImGui::GetIO();
    ImFontConfig config;
    config.OversampleH = config.OversampleV = 1;
    config.PixelSnapH = true;
    config.FontBuilderFlags = 1;
    config.FontDataOwnedByAtlas = true;
    // This Dear ImGui has no rasteriser density: on a high-density display the
    // glyphs are rasterised at the framebuffer scale and drawn scaled back, so
    // the text keeps its size in points and stays sharp.
    const float density = io.DisplayFramebufferScale.x > 1.0f ? io.DisplayFramebufferScale.x : 1.0f;
    ImFont* font = io.Fonts->AddFontFromMemoryTTF(owned, static_cast<int>(size), kFontPixels * density,
                                                  &config, kGlyphRanges);
    if (!font)
        return false;
    if (!io.Fonts->Build()) {
        // A font the rasteriser cannot read after all (no Unicode character
        // map, say): the atlas cannot drop one font, so it starts again with
        // Dear ImGui's own, as without the file.
        io.Fonts->Clear();
        io.Fonts->AddFontDefault();
        io.Fonts->Build();
        return false;
    }
    io.FontDefault = font;
    io.FontGlobalScale = 1.0f / density;
    return true;
}

void PhotoEngine::PrepareResources()
{
    // The header marks the resources as loaded for this engine.
    if (headerTexture)
        return;
    applyTheme(ImGui::GetStyle());
    loadInterfaceFont();

    auto loadPicture = [this](const char* name, void*& field) {
        unsigned char* bytes = nullptr;
        size_t size = 0;
        loadResource(name, "png", bytes, size);
        if (!bytes)
            return;  // a missing picture leaves its field as it was
        LoadButtonIcon(bytes, size, &field);
        delete[] bytes;
    };
    loadPicture("header", headerTexture);
    loadPicture("swap", iconSwap);
    loadPicture("zoom", iconZoom);
    loadPicture("brush", iconBrush);
    loadPicture("eraser", iconEraser);
    loadPicture("delete", iconDelete);
    loadPicture("face1", iconScale[0]);
    loadPicture("face2", iconScale[1]);
    loadPicture("face3", iconScale[2]);
    loadPicture("noface", iconScale[3]);
}
