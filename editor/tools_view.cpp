// The tool column (pan and zoom, brush, eraser, brush size, invert) and the
// soft round brush that paints the retouching mask along the pointer's path.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "editor/imgui_compat.h"
#include "engine/PhotoEngine.h"

namespace {

constexpr int kToolPan = 0;
constexpr int kToolBrush = 1;
constexpr int kToolEraser = 2;
constexpr int kMinRadius = 1;
constexpr int kMaxRadius = 100;

const ImVec4 colorActive(1.0f, 1.0f, 1.0f, 0.3f);
const ImVec4 colorDeactive(0.0f, 0.0f, 0.0f, 0.0f);
const ImVec4 iconTint(1.0f, 1.0f, 1.0f, 1.0f);

// What one stroke step does to the mask.
enum class BrushMode { None, Add, Remove };

bool rightButtonDown() { return ImGui::GetCurrentContext() && ImGui::IsMouseDown(ImGuiMouseButton_Right); }

// The right button swaps brush and eraser and makes the pan tool erase.
BrushMode modeOf(int tool, bool rightButton)
{
    if (rightButton)
        return tool == kToolEraser ? BrushMode::Add : BrushMode::Remove;
    if (tool == kToolBrush)
        return BrushMode::Add;
    if (tool == kToolEraser)
        return BrushMode::Remove;
    return BrushMode::None;
}

bool toolButton(const char* id, void* icon, bool active, const char* tooltip)
{
    const bool pressed = imgui_compat::ImageButton(id, icon, ImVec2(24.0f, 24.0f), ImVec2(0, 0), ImVec2(1, 1),
                                                   active ? colorActive : colorDeactive, iconTint, 2);
    if (tooltip && ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", tooltip);
    return pressed;
}

// Keys that act only while the editor window (not a popup over it) has focus.
bool editorFocused()
{
    return ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows | ImGuiFocusedFlags_NoPopupHierarchy);
}

struct Segment {
    int64_t x, y;    // the new point b
    int64_t dx, dy;  // from b to the previous point a
    int64_t lengthSquared;
};

// Squared distance from (px, py) to the segment, with the projection in
// fixed point of 8 fractional bits.
int64_t distanceSquared(const Segment& s, int64_t px, int64_t py)
{
    int64_t nx = s.x, ny = s.y;
    if (s.lengthSquared != 0) {
        const int64_t t = ((px - s.x) * s.dx * 256 + (py - s.y) * s.dy * 256) / s.lengthSquared;
        if (t > 256) {
            nx = s.x + s.dx;
            ny = s.y + s.dy;
        } else if (t >= 0) {
            nx = s.x + t * s.dx / 256;
            ny = s.y + t * s.dy / 256;
        }
    }
    return (px - nx) * (px - nx) + (py - ny) * (py - ny);
}

// Full strength inside half the radius, fading linearly to 0 at the rim.
int strengthAt(int64_t d2, float radius)
{
    const float root = static_cast<float>(static_cast<int64_t>(std::sqrt(static_cast<double>(d2))));
    const int s = static_cast<int>(255.0f - root * 255.0f / radius);
    return s > 0 ? std::min(2 * s, 255) : 0;
}

int clampIndex(float value, int size)
{
    // Bounds far outside the image are clamped before the conversion.
    const float limited = std::clamp(value, -1.0f, static_cast<float>(size));
    return std::clamp(static_cast<int>(limited), 0, size - 1);
}

// Paints the capsule of `radius` around the segment from (x, y) to a.
void paintSegment(unsigned char* mask, int width, int height, int x, int y, int ax, int ay, float radius,
                  BrushMode mode)
{
    if (!mask || width <= 0 || height <= 0)
        return;
    const int x0 = clampIndex(static_cast<float>(std::min(ax, x)) - radius, width);
    const int x1 = clampIndex(static_cast<float>(std::max(ax, x)) + radius, width);
    const int y0 = clampIndex(static_cast<float>(std::min(ay, y)) - radius, height);
    const int y1 = clampIndex(static_cast<float>(std::max(ay, y)) + radius, height);
    const Segment s{x, y, int64_t(ax) - x, int64_t(ay) - y,
                    (int64_t(ax) - x) * (int64_t(ax) - x) + (int64_t(ay) - y) * (int64_t(ay) - y)};
    const int64_t reach = static_cast<int64_t>(radius * radius);
    for (int py = y0; py <= y1; ++py) {
        unsigned char* row = mask + static_cast<size_t>(py) * static_cast<size_t>(width);
        for (int px = x0; px <= x1; ++px) {
            const int64_t d2 = distanceSquared(s, px, py);
            if (d2 > reach)
                continue;
            const int strength = strengthAt(d2, radius);
            if (strength <= 0)
                continue;
            const int m = row[px];
            row[px] = static_cast<unsigned char>(mode == BrushMode::Add ? std::min(m + strength, 255)
                                                                        : std::max(m - strength, 0));
        }
    }
}

}  // namespace

void PhotoEngine::ToolsButtons()
{
    const size_t maskSize = brushMask ? imageHandler.image.pixelCount() : 0;

    if (toolButton("##PanZoom", iconZoom, tool == kToolPan, "Pan & Zoom") ||
        imgui_compat::IsKeyDown(imgui_compat::KeyZ)) {
        tool = kToolPan;
        UpdateImage(true, nullptr, false);
    }
    if (batchState != 0)
        return;

    if (toolButton("##Brush", iconBrush, tool == kToolBrush, "Brush (Ctrl + click to fill mask)") ||
        (imgui_compat::IsKeyDown(imgui_compat::KeyB) && editorFocused())) {
        tool = kToolBrush;
        if (ImGui::GetIO().KeyCtrl && maskSize) {
            std::memset(brushMask, 255, maskSize);
            ForgetBrushPoints();
        }
        UpdateImage(true, nullptr, false);
    }
    if (toolButton("##Eraser", iconEraser, tool == kToolEraser, "Eraser (Ctrl + click to erase mask)") ||
        (imgui_compat::IsKeyDown(imgui_compat::KeyE) && editorFocused())) {
        tool = kToolEraser;
        if (ImGui::GetIO().KeyCtrl && maskSize) {
            std::memset(brushMask, 0, maskSize);
            ForgetBrushPoints();
        }
        UpdateImage(true, nullptr, false);
    }

    if (tool == kToolBrush || tool == kToolEraser) {
        ImGui::VSliderInt("##BrushSize", ImVec2(28.0f, 100.0f), &brushRadius, kMinRadius, kMaxRadius, "%d");
        if (imgui_compat::IsKeyDown(imgui_compat::KeyRightBracket))
            brushRadius = std::min(brushRadius + 1, kMaxRadius);
        if (imgui_compat::IsKeyDown(imgui_compat::KeyLeftBracket))
            brushRadius = std::max(brushRadius - 1, kMinRadius);
    }

    if (toolButton("##Invert", iconSwap, false, "Invert mask")) {
        for (size_t i = 0; i < maskSize; ++i)
            brushMask[i] = static_cast<unsigned char>(255 - brushMask[i]);
        ForgetBrushPoints();
        UpdateImage(true, nullptr, false);
    }
}

void PhotoEngine::RightButtons(int, int) {}

void PhotoEngine::UpdateBrush(int x, int y, bool continueStroke)
{
    const BrushMode mode = modeOf(tool, rightButtonDown());
    if (mode != BrushMode::None) {
        const int index = mode == BrushMode::Add ? 0 : 1;
        float* last = brushLastPos[index];
        if (!continueStroke)
            brushModeInStroke[0] = brushModeInStroke[1] = false;
        // A pointer resting in a stroke adds nothing more; a new stroke where
        // the last one of its mode ended (a click, a right-click to erase and
        // a click again on one spot) paints.
        if (brushModeInStroke[index] && last[0] == static_cast<float>(x) && last[1] == static_cast<float>(y))
            return;
        // A mode joins its segment to its own last point only within one
        // stroke: the other button pressed mid-stroke starts at the pointer,
        // not where that mode ended before.
        if (!continueStroke || !brushModeInStroke[index]) {
            last[0] = static_cast<float>(x);
            last[1] = static_cast<float>(y);
        }
        brushModeInStroke[index] = true;
        const image_template<float>& photo = imageHandler.image;
        paintSegment(brushMask, photo.empty() ? 0 : photo.width, photo.empty() ? 0 : photo.height, x, y,
                     static_cast<int>(last[0]), static_cast<int>(last[1]), static_cast<float>(brushRadius), mode);
        last[0] = static_cast<float>(x);
        last[1] = static_cast<float>(y);
    }
    UpdateImage(true, nullptr, false);
}
