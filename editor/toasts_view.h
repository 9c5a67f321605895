// editor: the editor window and its screens, drawn with Dear ImGui each frame
// over the engine's data. This file: drawing the engine's toast list.
#pragma once

#include "engine/Toasts.h"

namespace ImGui {

// Draws the pending toasts stacked at the bottom centre of a window of that
// size, fading each in and out, and removes expired and clicked ones. Called
// once per frame inside the root window.
void RenderNotifications(int width, int height);
// The same at a given time (tests step a clock).
void RenderNotifications(int width, int height, ToastClock::time_point now);

}  // namespace ImGui
