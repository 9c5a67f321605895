// window: the editor window shell on Linux, the only code that touches the
// display. A GLFW window with an OpenGL 3.3 core context runs the engine's
// frames on the calling thread; one hidden root context per process shares
// its textures with every window, so textures outlive windows and other
// threads can make them. It implements the engine's display doors
// (engine/Devices.h): the window runner, the texture device, the file dialog
// and the cursor, and shows the message box as a small modal window.
#pragma once

#include <string>

#include "engine/Devices.h"

// The process's texture device: GL_RGBA8 textures (linear filter, clamped to
// the edge), usable from any thread once a window has started. A texture
// handle is the GL texture name cast to a pointer, which is also the
// ImTextureID that Dear ImGui's OpenGL3 backend draws.
TextureDevice& editorTextureDevice();

// Runs the editor window (one per call) until the engine's frame root ends it.
WindowRunner& editorWindowRunner();

// Several image files chosen in GTK's file chooser.
FileDialog& editorFileDialog();

// Makes the editor window the process default: the window runner of new
// engines and the message box's modal window. Called once by the plug-in.
void installEditorWindow();

// Whether a display can be opened; otherwise `error` says why.
bool editorDisplayAvailable(std::string& error);
