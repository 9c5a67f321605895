// The mouse cursors of the editor window: the open and closed hand from the
// bundle's pictures, the brush and eraser circles drawn at run time, and the
// cursor door that the image view calls.
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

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

int handCursorSide(const char* sizeSetting, float displayScale)
{
    // The size the desktop asks cursors to have, in pixels, as Xcursor reads it.
    if (sizeSetting && *sizeSetting) {
        char* end = nullptr;
        const long size = std::strtol(sizeSetting, &end, 10);
        if (end && *end == '\0' && size >= 8 && size <= 512)
            return static_cast<int>(size);
    }
    const float scale = displayScale >= 1.0f && displayScale <= 8.0f ? displayScale : 1.0f;
    return static_cast<int>(std::lround(32.0f * scale));
}

CursorPicture scaleCursorPicture(const std::vector<unsigned char>& rgba, int width, int height, int side)
{
    CursorPicture picture;
    if (width <= 0 || height <= 0 || side <= 0 || rgba.size() < size_t(width) * height * 4)
        return picture;
    // The picture is fitted into the square, its aspect kept and centred.
    const float scale = std::min(static_cast<float>(side) / width, static_cast<float>(side) / height);
    const float offsetX = (side - width * scale) / 2.0f, offsetY = (side - height * scale) / 2.0f;
    picture.width = picture.height = side;
    picture.hotX = picture.hotY = side / 2;
    picture.rgba.assign(size_t(side) * side * 4, 0);
    // Every target pixel is the mean of the source pixels whose centres fall
    // into it, colours weighted by their alpha, so thin strokes stay visible.
    for (int y = 0; y < side; ++y) {
        const int y0 = std::max(0, static_cast<int>(std::ceil((y - offsetY) / scale - 0.5f)));
        const int y1 = std::min(height, static_cast<int>(std::ceil((y + 1 - offsetY) / scale - 0.5f)));
        for (int x = 0; x < side; ++x) {
            const int x0 = std::max(0, static_cast<int>(std::ceil((x - offsetX) / scale - 0.5f)));
            const int x1 = std::min(width, static_cast<int>(std::ceil((x + 1 - offsetX) / scale - 0.5f)));
            double sum[4] = {0, 0, 0, 0};
            int count = 0;
            for (int sy = y0; sy < y1; ++sy) {
                for (int sx = x0; sx < x1; ++sx) {
                    const unsigned char* p = rgba.data() + (size_t(sy) * width + sx) * 4;
                    const double a = p[3] / 255.0;
                    sum[0] += p[0] * a;
                    sum[1] += p[1] * a;
                    sum[2] += p[2] * a;
                    sum[3] += p[3];
                    ++count;
                }
            }
            if (count == 0 || sum[3] <= 0.0)
                continue;
            unsigned char* out = picture.rgba.data() + (size_t(y) * side + x) * 4;
            const double alphaSum = sum[3] / 255.0;
            for (int c = 0; c < 3; ++c)
                out[c] = static_cast<unsigned char>(std::min(255.0, std::round(sum[c] / alphaSum)));
            out[3] = static_cast<unsigned char>(std::min(255.0, std::round(sum[3] / count)));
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
    // The image view asks in every frame, with a new size in every frame
    // of a zoom: sizes too big for a cursor (a wide brush on a small photo,
    // zoomed in) are reported once, until a circle can be made again.
    if (window.circleFailedSizes[index] == size)
        return;
    GLFWcursor* made = makeCursor(drawCircleCursor(size));
    if (!made) {
        if (window.circleFailedSizes[index] < 0.0f)
            logLine(slot == 2 ? "image3 nil" : "image4 nil");
        window.circleFailedSizes[index] = size;
        return;
    }
    window.circleFailedSizes[index] = -1.0f;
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
