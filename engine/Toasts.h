// Toasts: the short messages through which every part of the system reports
// to the user while the editor window may be open. The list is process-wide
// engine data shared by the processing worker, the host's thread and the
// window; the editor only draws it (editor/toasts_view.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using ToastClock = std::chrono::steady_clock;

// One toast, copied by value.
struct ImGuiToast {
    static constexpr size_t kTextCapacity = 4096;  // 4095 bytes and the NUL

    int type = 0;  // 0: plain, no icon or colour (the only kind in use)
    char title[kTextCapacity] = {};
    char content[kTextCapacity] = {};
    int dismissTime = 0;  // ms fully shown after the fade-in
    ToastClock::time_point creationTime{};

    // Plain-text copies, never read as a format; cut at 4095 bytes on a
    // UTF-8 character boundary. A null text leaves the field unchanged.
    void set_title(char const* text);
    void set_content(char const* text);
};

namespace toasts {

constexpr int kFadeMs = 150;
constexpr float kOpacity = 0.8f;
// A toast is removed once more than dismissTime + kRemoveAfterMs have passed.
constexpr int kRemoveAfterMs = 300;
// At most this many toasts are kept, the newest (4 MB): far more than a
// window shows stacked. A host without the window, where nothing draws the
// list, kept every error of every failed photo for the ten hours such a
// toast stays, 8 KB each. The ones that go leave the list's storage in
// batches of this many (it holds up to twice as many, 8 MB): moving the
// kept ones down for each new toast moved 4 MB for every failed photo.
constexpr size_t kMaxToasts = 500;

enum class Phase { FadingIn, Shown, FadingOut, Expired };
struct Look {
    Phase phase;
    float opacity;
};
// Phase and background opacity of a toast at `now`.
Look lookAt(const ImGuiToast& toast, ToastClock::time_point now);

// Copies text into a field of `capacity` bytes, cut on a UTF-8 boundary.
void copyText(char* field, size_t capacity, char const* text);

// The clock toasts are stamped and aged with; tests install a fake one.
using ClockFn = ToastClock::time_point (*)();
void setClock(ClockFn clock);  // null: the steady clock
ToastClock::time_point now();

// The process-wide list of pending toasts, oldest first, under one mutex.
class ToastList {
public:
    void add(const ImGuiToast& toast);
    void clear();
    size_t size() const;
    std::vector<ImGuiToast> snapshot() const;
    // The contents of the toasts made at `since` or later, oldest first
    // (told by their time: older ones may leave the list meanwhile).
    std::vector<std::string> contentsSince(ToastClock::time_point since) const;
    // Runs `walk` with the list locked, for the drawing pass that removes
    // expired and clicked toasts. `walk` must not add toasts.
    void withLocked(const std::function<void(std::vector<ImGuiToast>&)>& walk);

private:
    // The kept toasts: items after the first `dropped`, which are gone.
    std::vector<ImGuiToast>::iterator live();
    std::vector<ImGuiToast>::const_iterator live() const;
    void compact();  // frees the storage of the dropped ones

    mutable std::mutex mutex;  // every thread that reports or draws
    std::vector<ImGuiToast> items;
    size_t dropped = 0;
};

}  // namespace toasts

namespace ImGui {

// The list itself, living as long as the program.
toasts::ToastList& notifications();
// Empties the list (window end, cancel, before the about text).
void ClearAllNotifications();

}  // namespace ImGui
