// The process's display: GLFW initialised once, the hidden root context that
// shares its textures with every window, and the view's colour transform.
#pragma once

#include <mutex>
#include <string>

struct GLFWwindow;

namespace window_shell {

// Initialises GLFW and creates the hidden root context on the first call
// (on the calling thread, which becomes the display thread); false with the
// reason when there is no display or no OpenGL 3.3 core context.
bool openDisplay(std::string& error);
bool isDisplayThread();
GLFWwindow* rootContext();

// Window hints of every context of the process (OpenGL 3.3 core).
void setContextHints();

// The view colour space: bytes of the document's ICC profile, transformed to
// sRGB in every texture made from now on. An empty profile (or one Little CMS
// cannot use) means sRGB, no transform.
void setViewProfile(const unsigned char* icc, size_t size);
// On the display thread: takes up the open window's document profile when it
// changed, so a texture made right after an image was opened is already in
// the new colour space (defined with the window).
void refreshViewProfile();
// Converts RGBA bytes in place to sRGB from the view's colour space.
void applyViewTransform(unsigned char* rgba, size_t pixels);

}  // namespace window_shell
