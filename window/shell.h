// The pieces of the window shell that its tests reach directly: the active
// window's state, the cursor pictures, the layout files, the drop handler,
// and the frame hooks tests use to look into a running window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "editor/key_taps.h"
#include "editor/mouse_buttons.h"
#include "platform/resources.h"

struct GLFWwindow;
struct GLFWcursor;
class PhotoEngine;
class TGUIWindow;

namespace window_shell {

// An RGBA picture for glfwCreateCursor, rows top to bottom.
struct CursorPicture {
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    std::vector<unsigned char> rgba;
};

// The brush and eraser cursor for a brush of `size` points: d = 0.9 * size, a
// transparent (5 + d) square with a white circle of diameter d whose box
// starts at (1, 4) from the top left, the hot spot at its centre
// (1 + d/2, 4 + d/2). Empty (width 0) when no picture can be made.
CursorPicture drawCircleCursor(float size);

// The side in pixels of the hand cursors: the desktop's cursor size
// (`sizeSetting`, XCURSOR_SIZE's text, when it holds one), else 32 times the
// display's scale.
int handCursorSide(const char* sizeSetting, float displayScale);

// A cursor picture (RGBA, rows top to bottom) made `side` pixels square by
// averaging, its aspect kept, the hot spot at the centre. Empty (width 0)
// for an empty picture or side.
CursorPicture scaleCursorPicture(const std::vector<unsigned char>& rgba, int width, int height, int side);

// One item of the window's menu bar and the action it sends.
struct MenuItem {
    std::string label;
    std::string action;
};
struct Menu {
    std::string label;
    std::vector<MenuItem> items;
};
// "MainMenu.json": {"menus": [{"label": ..., "items": [{"label", "action"}]}]}.
// Malformed text or entries give no menus or skip the entry.
std::vector<Menu> parseMainMenu(const std::vector<unsigned char>& json);

// "KrelDialog.json": {"window": {"width", "height", "minWidth", "minHeight",
// "maxWidth", "maxHeight", "resizable"}}; a limit of 0 means none.
struct WindowLayout {
    int width = 1280;
    int height = 860;
    int minWidth = 0, minHeight = 0;
    int maxWidth = 0, maxHeight = 0;
    bool resizable = true;
};
// False when the text holds no "window" object (then nothing opens).
bool parseWindowLayout(const std::vector<unsigned char>& json, WindowLayout& layout);

// Sends a menu action to the engine: "checkVersion", "switchToGPU",
// "switchToGPU1", "switchToGPU2", "disableGPU". False for an unknown action.
// A device choice is stored for the next start and says so in a toast.
bool runMenuAction(PhotoEngine& engine, const std::string& action);
// Whether the action's item carries a check mark: the stored device, and
// "disableGPU" while OpenCL is used.
bool menuItemChecked(PhotoEngine& engine, const std::string& action);

// Files dropped on the window: false (refused) when the engine does not take
// drops; one file with no batch list opens it, anything else goes to the
// batch list.
bool dropFiles(PhotoEngine& engine, const std::vector<std::string>& paths);

// Case-blind GTK patterns ("*.[jJ][pP][gG]") for a comma list of extensions.
std::vector<std::string> dialogPatterns(const std::string& extensions);

// Resources of the window (layout files, cursor pictures); tests put their
// own in. Null restores the bundle's.
using ResourceReader = std::vector<unsigned char> (*)(const char* name, const char* type);
void setResourceReader(ResourceReader reader);

// The window that is open now, while its frames run.
struct EditorWindow {
    TGUIWindow** engineRef = nullptr;
    GLFWwindow* window = nullptr;
    bool mouseInWindow = false;
    GLFWcursor* cursors[4] = {nullptr, nullptr, nullptr, nullptr};  // open, closed, brush, eraser
    float circleSizes[2] = {-1.0f, -1.0f};  // brush and eraser size of cursors[2], [3]
    // The last size no circle could be made for, -1 after one was made.
    float circleFailedSizes[2] = {-1.0f, -1.0f};
    int appliedCursor = -1;                 // last cursor kind that took effect
    std::vector<Menu> menus;
    bool closeRequested = false;
    int frames = 0;
    std::string title;  // the title shown, kept up with the photo the engine opens
    MouseButtons mouseButtons;  // the buttons' events, one change per frame
    // The pointer as the window's events moved it, in their order: a button
    // event is placed there (asking the display would give where the pointer
    // is when the events are read, after a slow frame perhaps far away).
    bool pointerKnown = false;
    double pointerX = 0.0, pointerY = 0.0;
    KeyTaps keyTaps;            // the keys' events, one change per frame
    PhotoEngine* engine() const;
};
EditorWindow* activeWindow();

// What the window's close button and file drops do (the GLFW callbacks call
// these): the engine's Close, then the next frame ends the window (unless
// Close keeps it for a save that failed); the dropped paths go to dropFiles.
void closeByUser(EditorWindow& window);
void dropOnWindow(EditorWindow& window, int count, const char** names);

// Called in every frame of every window, on the window's thread: `beforeScreens`
// after ImGui::NewFrame, `afterRender` once the frame is drawn into the back
// buffer (before it is shown). Tests only.
struct FrameHooks {
    std::function<void(EditorWindow&)> beforeScreens;
    std::function<void(EditorWindow&, int width, int height)> afterRender;
};
void setFrameHooks(FrameHooks hooks);

// The cursor door's handler (SetCursorMac).
void applyCursor(int kind, bool modal, float size);

// The message box's contents, drawn over the whole of the current frame: the
// mark of the style's look (a 32-point square whose top left is at (12, 12),
// filled with alertMarkColour but for its glyph), the message and the
// buttons. Returns the index of the button pressed in this frame, or -1.
int drawAlert(char const* message, boxer::Style style, const std::vector<std::string>& buttons);
// The mark's colour for a look, as an ImGui colour (red in the low byte).
unsigned alertMarkColour(boxer::AlertStyle look);

// Log lines of the shell ("image1 nil", ...), kept for tests and written to
// standard error.
void logLine(const std::string& line);
std::vector<std::string> takeLogLines();

}  // namespace window_shell
