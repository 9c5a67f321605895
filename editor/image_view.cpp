// The image view: the photo fitted into the free area, eased zoom around the
// pointer, panning, brush strokes handed on in image coordinates, the cursor,
// and stepping through the folder's images.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "editor/imgui_compat.h"
#include "engine/PhotoEngine.h"

namespace {

constexpr float kMinZoom = 1.0f;
constexpr float kMaxZoom = 3.0f;

enum CursorKind { kCursorArrow = 2, kCursorHandOpen = 3, kCursorHandClosed = 4, kCursorBrush = 5, kCursorEraser = 6 };

// Keeps a zoom target in [1, 3]; not-a-number falls back to 1.
float clampZoom(float zoom)
{
    if (!(zoom >= kMinZoom))
        return kMinZoom;
    return std::min(zoom, kMaxZoom);
}

// One frame of easing toward the target: 0.3 of a step whose length follows
// the frame time (1/12 at 60 frames per second or faster), snapping when close.
float easeZoom(float current, float target, float frameTime)
{
    const float step = frameTime > 1.0f / 60.0f ? 5.0f * frameTime : 1.0f / 12.0f;
    if (std::fabs(current - target) < 0.31f * step)
        return target;
    return current < target ? current + 0.3f * step : current - 0.3f * step;
}

// Where the view and the image sit for one zoom: the view's left edge in the
// root window, and the image's size and its vertical offset inside the view.
struct ViewLayout {
    int firstWidth, firstHeight;  // the fitted size times the zoom once
    float viewWidth, viewX;
    int drawnWidth, drawnHeight;  // times the zoom twice
    int y0;
};

ViewLayout layoutAt(float z, float fitScale, int displayWidth, int displayHeight, int width, float freeHeight)
{
    ViewLayout l{};
    // At least a point each way: a photo one pixel wide (1 x 4000, say) fits
    // to less than a point across and would be drawn nowhere. A window with
    // no room for the view (no fit) draws nothing.
    const int least = fitScale > 0.0f ? 1 : 0;
    l.firstWidth = std::max(least, static_cast<int>(z * fitScale * static_cast<float>(displayWidth)));
    l.firstHeight = std::max(least, static_cast<int>(z * fitScale * static_cast<float>(displayHeight)));
    l.viewWidth = std::min(static_cast<float>(l.firstWidth) * z, static_cast<float>(width) - 26.0f);
    l.viewX = static_cast<float>(width) / 2.0f - l.viewWidth / 2.0f + 26.0f;
    l.drawnWidth = static_cast<int>(z * static_cast<float>(l.firstWidth));
    l.drawnHeight = static_cast<int>(z * static_cast<float>(l.firstHeight));
    l.y0 = std::max(0, static_cast<int>(freeHeight - static_cast<float>(l.firstHeight) * z) / 2);
    return l;
}

void applyZoomInput(float& targetZoom, bool viewHovered)
{
    float wheel = viewHovered ? ImGui::GetIO().MouseWheel : 0.0f;
    if (imgui_compat::IsKeyDown(imgui_compat::KeyLeftCtrl)) {
        if (imgui_compat::IsKeyDown(imgui_compat::KeyKeypadMultiply))
            wheel += 0.5f;
        else if (imgui_compat::IsKeyDown(imgui_compat::KeyKeypadSubtract))
            wheel -= 0.5f;
    }
    targetZoom = clampZoom(targetZoom + wheel / 30.0f);
    if (imgui_compat::IsKeyDown(imgui_compat::KeyLeftCtrl) && imgui_compat::IsKeyPressed(imgui_compat::KeyC))
        targetZoom = 1.0f;
}

}  // namespace

void PhotoEngine::ShowImages(int width, int height)
{
    if (displayWidth <= 0 || displayHeight <= 0)
        return;
    const ImGuiIO& io = ImGui::GetIO();

    // 1. Layout: the fitted size, the view centred to the right of the tools.
    const float viewY = ImGui::GetCursorPosY();
    const float freeHeight = static_cast<float>(height) - viewY - 48.0f;
    const float previousFit = fitScale;
    fitScale = std::min(static_cast<float>(width) / static_cast<float>(displayWidth),
                        freeHeight / static_cast<float>(displayHeight));
    const ViewLayout layout = layoutAt(currentZoom, fitScale, displayWidth, displayHeight, width, freeHeight);
    ImGui::SetCursorPos(ImVec2(layout.viewX, viewY));
    // A new fit for the same photo and zoom: the scroll that keeps the middle
    // of the view on the same photo point, from the first frame drawn at it.
    // While the zoom eases, the easing places the view itself.
    if (fitScale != previousFit && currentZoom == targetZoom && viewCentreDisplay[0] == displayWidth &&
        viewCentreDisplay[1] == displayHeight) {
        const float d = displayScale * fitScale * currentZoom * currentZoom;
        ImGui::SetNextWindowScroll(
            ImVec2(std::max(0.0f, viewCentre.x * d - layout.viewWidth / 2.0f),
                   std::max(0.0f, viewCentre.y * d - (freeHeight / 2.0f - static_cast<float>(layout.y0)))));
    }
    // The scroll range is that of the image drawn in this frame, not of the
    // one drawn at the previous zoom, so a scroll set while the zoom eases
    // is not cut short.
    ImGui::SetNextWindowContentSize(ImVec2(static_cast<float>(std::max(layout.drawnWidth, 0)),
                                           static_cast<float>(layout.y0 + std::max(layout.drawnHeight, 0))));
    ImGui::BeginChild("Images", ImVec2(layout.viewWidth, freeHeight), false,
                      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                          ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus);
    viewScroll[0] = ImGui::GetScrollX();
    viewScroll[1] = ImGui::GetScrollY();

    // 2. Zoom input.
    applyZoomInput(targetZoom, ImGui::IsWindowHovered());

    // 3. Folder stepping, for a single image opened by path in the
    // application's window. A host's editor works on the photo the host gave
    // it and hands its result back for that photo: stepping would replace it
    // (and its result would be written under the first photo's name).
    if (standalone && batchState == 0 && imgui_compat::IsKeyDown(imgui_compat::KeyLeftAlt) &&
        imgui_compat::IsKeyDown(imgui_compat::KeyLeftShift)) {
        int direction = 0;
        if (imgui_compat::IsKeyPressed(imgui_compat::KeyLeftArrow, true))
            direction = -1;
        else if (imgui_compat::IsKeyPressed(imgui_compat::KeyRightArrow, true))
            direction = 1;
        if (direction != 0) {
            static const std::vector<std::string> extensions{".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff"};
            std::string next = shiftFileInFolder(currentPath, extensions, direction, false);
            if (next.empty()) {
                ImGui::ClearAllNotifications();
                SetToast(3000, direction < 0 ? "Beginning" : "End", "");
            } else {
                ClearImageData();
                // A file of the folder that does not open is named and passed
                // over: an empty editor would have no view to step on from.
                while (!next.empty() && !OpenImageFile(next))
                    next = shiftFileInFolder(next, extensions, direction, false);
            }
        }
    }

    // 4. The image, centred vertically when it is lower than the view.
    ImGui::SetCursorPosY(static_cast<float>(layout.y0));
    const ImVec2 viewPos = ImGui::GetWindowPos();
    imageOrigin[0] = viewPos.x;
    imageOrigin[1] = static_cast<float>(layout.y0) + viewPos.y;
    drawnSize[0] = layout.drawnWidth;
    drawnSize[1] = layout.drawnHeight;
    const ImVec2 size(static_cast<float>(drawnSize[0]), static_cast<float>(drawnSize[1]));
    void* texture = showingOriginal ? originalTexture : processedTexture.load();
    if (texture)
        ImGui::Image(texture, size, ImVec2(0, 0), ImVec2(1, 1), ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
    else
        ImGui::Dummy(size);  // keeps the view's extent and the pointer test
    const bool imageHovered = ImGui::IsItemHovered();

    // 5. Zoom easing that keeps the image point under the pointer in place.
    const float mouseX = io.MousePos.x - imageOrigin[0];
    const float mouseY = io.MousePos.y - imageOrigin[1];
    // The photo pixel drawn under the pointer in this frame.
    const ImagePoint underPointer = WindowToImage(mouseX, mouseY);
    // With the pointer off the view (on the zoom buttons, say) the zoom is
    // about the view's centre instead.
    const ImVec2 viewSize = ImGui::GetWindowSize();
    const bool pointerInView = ImGui::IsMouseHoveringRect(viewPos, ImVec2(viewPos.x + viewSize.x, viewPos.y + viewSize.y), false);
    const float fixedX = pointerInView ? mouseX : viewPos.x + viewSize.x / 2.0f - imageOrigin[0];
    const float fixedY = pointerInView ? mouseY : viewPos.y + viewSize.y / 2.0f - imageOrigin[1];
    float z = currentZoom;
    // The point is the one under the pointer when the zoom began to move, kept
    // while the pointer rests, also between the notches of the wheel: a frame
    // whose view cannot hold it (an image still narrower or lower than the
    // view, a scroll limit, a scroll in whole points) must not lose it for the
    // frames after.
    if (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f)
        zoomAnchored = false;
    if (currentZoom != targetZoom) {
        if (!zoomAnchored) {
            zoomAnchor = WindowToImage(fixedX, fixedY);
            zoomAnchored = true;
        }
        const ImagePoint p = zoomAnchor;
        currentZoom = easeZoom(currentZoom, targetZoom, io.DeltaTime);
        z = currentZoom;
        // The view widens and the image's vertical centring changes with the
        // zoom: the scroll is for where the next frame places the image.
        const ViewLayout next = layoutAt(z, fitScale, displayWidth, displayHeight, width, freeHeight);
        const float nextX = fixedX - (next.viewX - layout.viewX);
        const float nextY = fixedY - static_cast<float>(next.y0 - layout.y0);
        viewScroll[0] = CalcScrollX(nextX, nextY, p.x, p.y, 0, 0);
        viewScroll[1] = CalcScrollY(nextX, nextY, p.x, p.y, 0, 0);
        ImGui::SetScrollX(viewScroll[0]);
        ImGui::SetScrollY(viewScroll[1]);
    }

    // 6. Pan, paint and the cursor while the pointer is on the image. A
    // stroke ends where the pointer leaves the image: one that came back with
    // the button held would otherwise be joined by a straight line across the
    // photo, through places the pointer never was.
    const bool left = ImGui::IsMouseDown(ImGuiMouseButton_Left);
    const bool right = ImGui::IsMouseDown(ImGuiMouseButton_Right);
    const bool middle = ImGui::IsMouseDown(ImGuiMouseButton_Middle);
    bool painted = false;
    const auto paintAt = [&](const ImagePoint& p) {
        if (!(std::fabs(p.x) < 1e9f && std::fabs(p.y) < 1e9f))
            return;  // no usable scale yet
        int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
        // The point is on the drawn image, so on a pixel of the photo, also
        // where the image is drawn wider than its photo (a point across for a
        // photo narrower than that) and on its far edges.
        const image_template<float>& photo = imageHandler.image;
        if (!photo.empty()) {
            x = std::clamp(x, 0, photo.width - 1);
            y = std::clamp(y, 0, photo.height - 1);
        }
        UpdateBrush(x, y, strokeDown);
        strokeDown = true;
        painted = true;
    };
    // Where the path from a point on the image the view shows to one off it
    // crosses the edge of that part (of the photo, or of the view when
    // zoomed in), in the photo's pixels; false when it crosses none.
    const auto crossing = [&](const float inside[2], const float outside[2], ImagePoint& edge) {
        const float low[2] = {std::max(-viewScroll[0], 0.0f), std::max(-viewScroll[1], viewPos.y - imageOrigin[1])};
        const float high[2] = {
            std::min(static_cast<float>(drawnSize[0]) - viewScroll[0], viewSize.x),
            std::min(static_cast<float>(drawnSize[1]) - viewScroll[1], viewPos.y + viewSize.y - imageOrigin[1])};
        float t = 1.0f;
        for (int axis = 0; axis < 2; ++axis) {
            const float step = outside[axis] - inside[axis];
            if (outside[axis] < low[axis] && step < 0.0f)
                t = std::min(t, (low[axis] - inside[axis]) / step);
            else if (outside[axis] > high[axis] && step > 0.0f)
                t = std::min(t, (high[axis] - inside[axis]) / step);
        }
        if (!(t >= 0.0f && t < 1.0f))
            return false;
        edge = WindowToImage(inside[0] + t * (outside[0] - inside[0]), inside[1] + t * (outside[1] - inside[1]));
        return true;
    };
    const float pointer[2] = {mouseX, mouseY};
    ImagePoint edge{};
    if (!imageHovered) {
        // A stroke whose pointer left the image in this frame paints on to
        // where its path crossed the edge: a quick sweep off the photo would
        // otherwise stop short of the edge by a frame's movement.
        const float last[2] = {viewLastMouse[0] - imageOrigin[0], viewLastMouse[1] - imageOrigin[1]};
        if (strokeDown && (left || right) && !middle && crossing(last, pointer, edge))
            paintAt(edge);
        SetCursorMac(kCursorArrow, modalWindow != 0, 0.0f);
        strokeDown = false;
    } else {
        // So does one that comes onto it with the button held: it starts at
        // the edge it crossed.
        const bool heldBefore = (left && io.MouseDownDuration[ImGuiMouseButton_Left] > 0.0f) ||
                                (right && io.MouseDownDuration[ImGuiMouseButton_Right] > 0.0f);
        const float previous[2] = {mouseX - io.MouseDelta.x, mouseY - io.MouseDelta.y};
        const auto paint = [&] {
            if (!strokeDown && heldBefore && crossing(pointer, previous, edge))
                paintAt(edge);
            paintAt(underPointer);
        };
        const float brushSize = static_cast<float>(brushRadius) * fitScale * z * z * displayScale;
        int cursor = kCursorHandOpen;
        if (middle || (left && tool == 0)) {
            viewScroll[0] += viewLastMouse[0] - io.MousePos.x;
            viewScroll[1] += viewLastMouse[1] - io.MousePos.y;
            strokeDown = false;
            cursor = kCursorHandClosed;
        } else if (tool == 0) {
            if (right && batchState == 0) {
                paint();
                cursor = kCursorEraser;
            }
        } else if (tool == 1) {
            cursor = left || !right ? kCursorBrush : kCursorEraser;
            if (left || right)
                paint();
        } else if (tool == 2) {
            cursor = right ? kCursorBrush : kCursorEraser;
            if (left || right)
                paint();
        }
        const bool brushCursor = cursor == kCursorBrush || cursor == kCursorEraser;
        SetCursorMac(cursor, modalWindow != 0, brushCursor ? brushSize : 0.0f);
        if (!painted)
            strokeDown = false;
        viewLastMouse[0] = io.MousePos.x;
        viewLastMouse[1] = io.MousePos.y;
        ImGui::SetScrollX(viewScroll[0]);
        ImGui::SetScrollY(viewScroll[1]);
    }

    // The middle of the view as the next frame will show it, should the fit
    // change by then.
    const ViewLayout shown = layoutAt(currentZoom, fitScale, displayWidth, displayHeight, width, freeHeight);
    viewCentre = WindowToImage(shown.viewWidth / 2.0f, freeHeight / 2.0f - static_cast<float>(shown.y0));
    viewCentreDisplay[0] = displayWidth;
    viewCentreDisplay[1] = displayHeight;

    // 7.
    ImGui::EndChild();
}

ImagePoint PhotoEngine::WindowToImage(float x, float y)
{
    const float d = displayScale * fitScale * currentZoom * currentZoom;
    return {(x + viewScroll[0]) / d, (y + viewScroll[1]) / d};
}

float PhotoEngine::CalcScrollX(float localX, float, float imageX, float, int, int)
{
    const float z = currentZoom;
    return z * (imageX * displayScale * fitScale * z) - localX;
}

float PhotoEngine::CalcScrollY(float, float localY, float, float imageY, int, int)
{
    const float z = currentZoom;
    return z * (imageY * displayScale * fitScale * z) - localY;
}
