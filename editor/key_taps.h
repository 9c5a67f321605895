// The keys as Dear ImGui sees them, fed from the window's own events. Dear
// ImGui 1.86 reads one state per key per frame, so a key pressed and released
// during one frame (a quick tap of B, E or Z while the photo is retouched
// again, or Enter) never shows as down and the tap is lost. Here every
// change of a key gets a frame of its own.
#pragma once

#include <imgui.h>

#include <deque>
#include <map>
#include <set>

class KeyTaps {
public:
    // A press or release of `key` (the window's key code, as KeysDown holds).
    void event(int key, bool down);
    // After the platform backend's events, before ImGui::NewFrame: the
    // queued changes in their order up to the second change of any one key,
    // or up to a release after a press, which wait for the next frame.
    void beforeNewFrame(ImGuiIO& io);
    // Every key up and nothing queued (the window lost the keyboard).
    void releaseAll();

private:
    struct Event {
        int key;
        bool down;
    };
    std::deque<Event> pending;
    std::map<int, bool> down;
};
