#include "editor/key_taps.h"

#include "editor/imgui_compat.h"

namespace {

constexpr int kKeyCount = static_cast<int>(sizeof(ImGuiIO::KeysDown) / sizeof(bool));
// The right-hand modifiers, beside imgui_compat's left-hand ones (the same
// key codes).
constexpr int kRightShift = 344, kRightCtrl = 345, kRightAlt = 346;
constexpr int kLeftSuper = 343, kRightSuper = 347;

}  // namespace

void KeyTaps::event(int key, bool isDown)
{
    if (key < 0 || key >= kKeyCount)
        return;
    pending.push_back({key, isDown});
}

void KeyTaps::beforeNewFrame(ImGuiIO& io)
{
    // Keys keep their order (B then Z ends on Z), and a key pressed with a
    // modifier is down in the same frame as the modifier. A key let go after
    // a press waits for the next frame: modifiers let go a moment before the
    // key (Ctrl + E, Alt + Shift + arrow) are still down when it is pressed.
    std::set<int> changed;
    bool pressed = false;
    while (!pending.empty()) {
        const Event e = pending.front();
        bool& state = down[e.key];
        if (e.down == state) {
            pending.pop_front();  // no change
            continue;
        }
        if (changed.count(e.key) || (pressed && !e.down))
            break;
        state = e.down;
        pressed = pressed || e.down;
        changed.insert(e.key);
        pending.pop_front();
    }
    for (const auto& [key, state] : down)
        io.KeysDown[key] = state;
    io.KeyCtrl = io.KeysDown[imgui_compat::KeyLeftCtrl] || io.KeysDown[kRightCtrl];
    io.KeyShift = io.KeysDown[imgui_compat::KeyLeftShift] || io.KeysDown[kRightShift];
    io.KeyAlt = io.KeysDown[imgui_compat::KeyLeftAlt] || io.KeysDown[kRightAlt];
    io.KeySuper = io.KeysDown[kLeftSuper] || io.KeysDown[kRightSuper];
}

void KeyTaps::releaseAll()
{
    pending.clear();
    for (auto& [key, state] : down)
        state = false;
}
