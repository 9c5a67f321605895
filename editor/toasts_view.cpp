#include "editor/toasts_view.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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

bool sameText(const ImGuiToast& a, const ImGuiToast& b)
{
    return std::strcmp(a.title, b.title) == 0 && std::strcmp(a.content, b.content) == 0;
}

}  // namespace

void RenderNotifications(int width, int height)
{
    RenderNotifications(width, height, toasts::now());
}

void RenderNotifications(int width, int height, ToastClock::time_point now)
{
    notifications().withLocked([&](std::vector<ImGuiToast>& list) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const ImGuiToast& toast) {
                                      return toasts::lookAt(toast, now).phase == toasts::Phase::Expired;
                                  }),
                   list.end());
        // Toasts with the same title and text are drawn as one, in the place
        // of the oldest and as opaque as the most opaque of them: a batch
        // run tells each photo without blemishes in the same words, and
        // stacked, those covered the window. A click takes them all away.
        std::vector<bool> drawn(list.size(), false);
        std::vector<bool> clicked(list.size(), false);
        float offset = 0.0f;
        int index = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            if (drawn[i])
                continue;
            float opacity = 0.0f;
            for (size_t j = i; j < list.size(); ++j) {
                if (!drawn[j] && sameText(list[i], list[j])) {
                    drawn[j] = true;
                    opacity = std::max(opacity, toasts::lookAt(list[j], now).opacity);
                }
            }
            if (drawToast(list[i], index, opacity, width, height, offset)) {
                for (size_t j = i; j < list.size(); ++j)
                    clicked[j] = clicked[j] || sameText(list[i], list[j]);
            }
            ++index;
        }
        size_t kept = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            if (!clicked[i])
                list[kept++] = list[i];
        }
        list.resize(kept);
    });
}

}  // namespace ImGui
