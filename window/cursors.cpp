// The mouse cursors of the editor window: the open and closed hand from the
// bundle's pictures, the brush and eraser circles drawn at run time, and the
// cursor door that the image view calls.
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>

#include "engine/PhotoEngine.h"
#include "window/shell.h"

namespace window_shell {

CursorPicture drawCircleCursor(float size)
{
    CursorPicture picture;
    const float d = 0.9f * size;
    if (!(d > 0.0f) || d > 4096.0f)
        return picture;
    const int side = static_cast<int>(5.0f + d);
    picture.width = picture.height = side;
    picture.hotX = static_cast<int>(1.0f + d / 2.0f);
    picture.hotY = static_cast<int>(4.0f + d / 2.0f);
    picture.rgba.assign(size_t(side) * side * 4, 0);
    // A one-point white stroke on the circle through the box (1, 4, d, d),
    // its edge smoothed over one pixel.
    const float centreX = 1.0f + d / 2.0f, centreY = 4.0f + d / 2.0f, radius = d / 2.0f;
    for (int y = 0; y < side; ++y) {
        unsigned char* row = picture.rgba.data() + size_t(y) * side * 4;
        for (int x = 0; x < side; ++x) {
            const float distance = std::hypot(x + 0.5f - centreX, y + 0.5f - centreY);
            const float coverage = 1.0f - std::fabs(distance - radius);
            if (coverage <= 0.0f)
                continue;
            unsigned char* pixel = row + size_t(x) * 4;
            pixel[0] = pixel[1] = pixel[2] = 255;
            pixel[3] = static_cast<unsigned char>(std::min(coverage, 1.0f) * 255.0f);
        }
    }
    return picture;
}

namespace {

GLFWcursor* makeCursor(const CursorPicture& picture)
{
    if (picture.width <= 0)
        return nullptr;
    GLFWimage image{picture.width, picture.height,
                    const_cast<unsigned char*>(picture.rgba.data())};
    return glfwCreateCursor(&image, picture.hotX, picture.hotY);
}

// A new circle cursor for slot 2 (brush) or 3 (eraser) when the size changed;
// the previous one stays when no picture can be made.
void refreshCircle(EditorWindow& window, int slot, float size)
{
    const int index = slot - 2;
    if (window.cursors[slot] && window.circleSizes[index] == size)
        return;
    GLFWcursor* made = makeCursor(drawCircleCursor(size));
    if (!made) {
        logLine(slot == 2 ? "image3 nil" : "image4 nil");
        return;
    }
    if (window.cursors[slot]) {
        // The window may still show the old one.
        glfwSetCursor(window.window, made);
        glfwDestroyCursor(window.cursors[slot]);
    }
    window.cursors[slot] = made;
    window.circleSizes[index] = size;
}

}  // namespace

void applyCursor(int kind, bool, float size)
{
    EditorWindow* window = activeWindow();
    if (!window || !window->window || kind < 0 || kind > 6)
        return;
    if (!window->engineRef || !*window->engineRef || (*window->engineRef)->engineValid != 1)
        return;
    if (kind == 5 || kind == 6)
        refreshCircle(*window, kind == 5 ? 2 : 3, size);
    // Like the window's cursor methods, nothing changes while the pointer is
    // outside the window.
    if (!window->mouseInWindow)
        return;
    switch (kind) {
    case 0: glfwSetInputMode(window->window, GLFW_CURSOR, GLFW_CURSOR_HIDDEN); break;
    case 1: glfwSetInputMode(window->window, GLFW_CURSOR, GLFW_CURSOR_NORMAL); break;
    case 2: glfwSetCursor(window->window, nullptr); break;
    default: {
        GLFWcursor* cursor = window->cursors[kind - 3];
        if (!cursor)
            return;  // a picture that never loaded: the system cursor stays
        glfwSetCursor(window->window, cursor);
    }
    }
    window->appliedCursor = kind;
}

}  // namespace window_shell
