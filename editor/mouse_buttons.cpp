#include "editor/mouse_buttons.h"

#include <cmath>

void MouseButtons::event(int button, bool isDown, double time, float x, float y)
{
    if (button < 0 || button >= kButtons)
        return;
    pending[button].push_back({isDown, time, x, y});
}

void MouseButtons::beforeNewFrame(ImGuiIO& io)
{
    // A change held back by a slow frame happens where the pointer was then,
    // not where it is now: a second click on a slider, made before the
    // pointer went on to the photo, must not land on the photo.
    bool placed = false;
    for (int b = 0; b < kButtons; ++b) {
        clicksNow[b] = 0;
        // The first queued event that changes the button; repeats of the
        // state it has go.
        while (!pending[b].empty()) {
            const Event e = pending[b].front();
            pending[b].pop_front();
            if (e.down == down[b])
                continue;
            down[b] = e.down;
            if (!placed) {
                io.MousePos = ImVec2(e.x, e.y);
                placed = true;
            }
            if (e.down) {
                const float dx = e.x - lastPressPos[b].x, dy = e.y - lastPressPos[b].y;
                const bool isDouble = e.time - lastPressTime[b] <= io.MouseDoubleClickTime &&
                                      std::sqrt(dx * dx + dy * dy) <= io.MouseDoubleClickMaxDist;
                clicksNow[b] = isDouble ? 2 : 1;
                // A third press starts a new pair.
                lastPressTime[b] = isDouble ? -1e9 : e.time;
                lastPressPos[b] = ImVec2(e.x, e.y);
            }
            break;
        }
        io.MouseDown[b] = down[b];
    }
}

void MouseButtons::afterNewFrame(ImGuiIO& io) const
{
    for (int b = 0; b < kButtons; ++b) {
        if (!io.MouseClicked[b])
            continue;
        const int clicks = clicksNow[b] > 0 ? clicksNow[b] : 1;
        io.MouseClickedCount[b] = static_cast<ImU16>(clicks);
        io.MouseClickedLastCount[b] = static_cast<ImU16>(clicks);
        io.MouseDoubleClicked[b] = clicks == 2;
    }
}

void MouseButtons::releaseAll()
{
    for (int b = 0; b < kButtons; ++b) {
        pending[b].clear();
        down[b] = false;
        clicksNow[b] = 0;
    }
}
