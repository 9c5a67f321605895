#include "editor/toasts_view.h"

#include <imgui.h>

#include <string>

namespace ImGui {

namespace {

constexpr ImGuiWindowFlags kToastFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
    ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;

// Draws one toast; true when it was clicked. Adds the toast's height to offset.
bool drawToast(const ImGuiToast& toast, int index, float opacity, int width, int height,
               float& offset)
{
    SetNextWindowBgAlpha(opacity);
    SetNextWindowPos(ImVec2(width / 2.0f + 20.0f, height - 29.0f - 20.0f - offset),
                     ImGuiCond_Always, ImVec2(0.5f, 1.0f));
    const std::string name = "##TOAST" + std::to_string(index);
    Begin(name.c_str(), nullptr, kToastFlags);
    PushTextWrapPos(width / 2.0f);
    bool clicked = false;
    const bool hasTitle = toast.title[0] != '\0';
    const bool hasContent = toast.content[0] != '\0';
    if (hasTitle) {
        TextUnformatted(toast.title);
        clicked |= IsItemClicked(ImGuiMouseButton_Left);
    }
    if (hasTitle && hasContent) {
        Dummy(ImVec2(0.0f, 5.0f));
        Separator();
    }
    if (hasContent) {
        TextUnformatted(toast.content);
        clicked |= IsItemClicked(ImGuiMouseButton_Left);
    }
    PopTextWrapPos();
    offset += GetWindowHeight() + 10.0f;
    End();
    return clicked;
}

}  // namespace

void RenderNotifications(int width, int height)
{
    RenderNotifications(width, height, toasts::now());
}

void RenderNotifications(int width, int height, ToastClock::time_point now)
{
    notifications().withLocked([&](std::vector<ImGuiToast>& list) {
        float offset = 0.0f;
        int index = 0;
        for (size_t i = 0; i < list.size();) {
            const toasts::Look look = toasts::lookAt(list[i], now);
            if (look.phase == toasts::Phase::Expired) {
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            const bool clicked = drawToast(list[i], index, look.opacity, width, height, offset);
            ++index;
            if (clicked)
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
        }
    });
}

}  // namespace ImGui
