// Opening a web page in the user's default browser.
#pragma once

#include <string>

// Starts `xdg-open url` (found on PATH) without a shell: the address is one
// argument, never interpreted. Returns at once; false when nothing could be
// started (an empty address, one starting with '-', or no xdg-open). The
// child is reaped in the background.
bool openWebPage(const std::string& url);
