// The pointer's buttons as Dear ImGui sees them, fed from the window's own
// events. Dear ImGui 1.86 reads one state per button per frame, so a release
// and a press that both arrive during one slow frame (the re-run after the
// first click of a double-click on a slider) merge into one held press, and
// its double-click test measures frame times, not the time between the
// clicks. Here every change of a button gets a frame of its own, and a
// double-click is told by the times and places of the presses themselves.
#pragma once

#include <imgui.h>

#include <deque>

class MouseButtons {
public:
    static constexpr int kButtons = 5;

    // A press or release of `button` at `time` seconds, pointer at (x, y).
    void event(int button, bool down, double time, float x, float y);
    // After the platform backend's new-frame step (and the pointer's
    // position), before ImGui::NewFrame: each button's state for this frame,
    // one queued change at most, with the pointer where that change was made.
    void beforeNewFrame(ImGuiIO& io);
    // After ImGui::NewFrame: the clicks of this frame, counted by the
    // events' times (2 for the second press of a double-click).
    void afterNewFrame(ImGuiIO& io) const;
    // Every button up and nothing queued (a live resize takes the pointer).
    void releaseAll();

private:
    struct Event {
        bool down;
        double time;
        float x, y;
    };
    std::deque<Event> pending[kButtons];
    bool down[kButtons] = {};
    double lastPressTime[kButtons] = {-1e9, -1e9, -1e9, -1e9, -1e9};
    ImVec2 lastPressPos[kButtons];
    int clicksNow[kButtons] = {};  // 0 none, 1 a click, 2 a double-click in this frame
};
