// The engine's doors to the display. Everything that touches a window, a GPU
// context or a native dialog lives in the editor's window shell behind these
// small interfaces, so the engine, the pipeline and the hosts build, run and
// are tested with no display.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class TGUIWindow;

// The colour space of pixels by their ICC profile: sRGB without one.
struct PixelProfile {
    const unsigned char* data = nullptr;
    size_t size = 0;
};

// Makes and frees display textures. A texture handle is opaque; null is none.
class TextureDevice {
public:
    virtual ~TextureDevice() = default;
    // A texture of width x height pixels from 8-bit RGBA bytes (rows top to
    // bottom, 4 * width bytes per row), in the open photo's colour space, as
    // the view shows it; null when none could be made.
    virtual void* createTexture(const unsigned char* rgba, int width, int height) = 0;
    // The same for pixels in a colour space of their own (a thumbnail's, from
    // its file), whatever photo is open; a profile that does not describe
    // RGB pixels is taken as sRGB.
    virtual void* createTextureInProfile(const unsigned char* rgba, int width, int height,
                                         const PixelProfile& profile) = 0;
    virtual void releaseTexture(void* texture) = 0;
};

// Runs the editor window on the calling thread and returns once it has closed.
// The runner calls the engine's Prepare, LoadWindow, PostWindowRender and
// Close the way the window shell does.
class WindowRunner {
public:
    virtual ~WindowRunner() = default;
    virtual void run(TGUIWindow** engine, bool modal) = 0;
};

// The native file dialogs: open several files, save under a new name.
class FileDialog {
public:
    virtual ~FileDialog() = default;
    // The chosen paths in the dialog's order; empty when cancelled.
    virtual std::vector<std::string> chooseFiles(const std::string& filterName,
                                                 const std::string& extensions) = 0;
    // The path to save to, starting from the folder and name of `suggested`
    // (the user confirms overwriting a file); empty when cancelled.
    virtual std::string chooseSavePath(const std::string& suggested) = 0;
};

// The mouse cursor of the editor window, chosen by the image view: kind 0
// hides it, 1 shows it again, 2 arrow, 3 open hand, 4 closed hand, 5 brush,
// 6 eraser (a circle of `size` points). The window shell installs the handler
// while a window is open; without one the call does nothing.
using CursorHandler = void (*)(int kind, bool modal, float size);
void setCursorHandler(CursorHandler handler);
void SetCursorMac(int kind, bool modal, float size);
