// A private X server for the window tests: Xvfb on a display number it picks
// itself (-displayfd), DISPLAY pointing at it, stopped when the process ends.
#pragma once

#include <string>

namespace velk_test {

// Starts the server on the first call, with one screen of `screenGeometry`
// (width x height x depth), and sets DISPLAY; false when Xvfb cannot start
// (the reason in `error`).
bool startXvfb(std::string& error, const char* screenGeometry = "1024x768x24");

}  // namespace velk_test
