// The screens against the Dear ImGui that Debian ships (1.86): the keys they
// ask for by name and image buttons with an id of their own, in the shape of
// the newer calls, so the screens read the same whichever release they meet.
#pragma once

#include <imgui.h>

namespace imgui_compat {

// Keys by name. 1.86 indexes ImGuiIO::KeysDown with the platform's own key
// codes; the window shell's GLFW backend stores GLFW's, which these are.
// Headless tests set io.KeysDown[key] with the same values.
enum Key : int {
    KeySpace = 32,
    KeyB = 66,
    KeyC = 67,
    KeyE = 69,
    KeyZ = 90,
    KeyLeftBracket = 91,
    KeyRightBracket = 93,
    KeyEnter = 257,
    KeyRightArrow = 262,
    KeyLeftArrow = 263,
    KeyKeypadMultiply = 332,
    KeyKeypadSubtract = 333,
    KeyKeypadEnter = 335,
    KeyLeftShift = 340,
    KeyLeftCtrl = 341,
    KeyLeftAlt = 342,
};

// The editor reads keys only as its shortcuts. While a text field takes the
// typing (a value typed into a slider after Ctrl + click) the keys are that
// text's: Enter there ends the typing, it does not apply the edit, and digits
// do not choose a model revision.
inline bool TypingText() { return ImGui::GetIO().WantTextInput; }

inline bool IsKeyDown(Key key) { return !TypingText() && ImGui::IsKeyDown(key); }
inline bool IsKeyPressed(Key key, bool repeat = true) { return !TypingText() && ImGui::IsKeyPressed(key, repeat); }

// An image button identified by `id` rather than by its texture, so buttons
// that share a texture (or have none yet) stay apart.
inline bool ImageButton(const char* id, ImTextureID texture, const ImVec2& size,
                        const ImVec2& uv0 = ImVec2(0, 0), const ImVec2& uv1 = ImVec2(1, 1),
                        const ImVec4& background = ImVec4(0, 0, 0, 0),
                        const ImVec4& tint = ImVec4(1, 1, 1, 1), int framePadding = -1)
{
    ImGui::PushID(id);
    const bool pressed = ImGui::ImageButton(texture, size, uv0, uv1, framePadding, background, tint);
    ImGui::PopID();
    return pressed;
}

// The digit keys of the main block, '0' to '9' in order from this code.
constexpr int KeyDigit0 = 48;

// The highest digit from 0 to `last` pressed in this frame, -1 for none.
inline int PressedDigit(int last = 9)
{
    int digit = -1;
    if (TypingText())
        return digit;
    for (int d = 0; d <= last; ++d) {
        if (ImGui::IsKeyPressed(KeyDigit0 + d, false))
            digit = d;
    }
    return digit;
}

}  // namespace imgui_compat
