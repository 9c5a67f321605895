/*
 * Holds the process-wide toast list behind one mutex: add removes expired toasts, caps the live
 * count and appends, while readers and the drawing pass see only the entries after a hidden prefix
 * of dropped ones. Dropped toasts stay in the vector until kMaxToasts of them pile up, and then
 * compact erases them in one batch. lookAt turns a toast's age, measured on the swappable clock,
 * into a fade phase and an opacity.
 */
#include "engine/Toasts.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace toasts {

namespace {
// Atomic, so setClock and now can run on different threads.
std::atomic<ClockFn> clockFn{nullptr};
}

void setClock(ClockFn clock) { clockFn.store(clock); }

ToastClock::time_point now()
{
    const ClockFn clock = clockFn.load();
    return clock ? clock() : ToastClock::now();
}

void copyText(char* field, size_t capacity, char const* text)
{
    if (!text || capacity == 0)
        return;
    size_t length = std::strlen(text);
    // Example: capacity 4 and a 6-byte text give length 3; if text[3] is a continuation byte, the
    // cut moves back to where that character starts.
    if (length > capacity - 1) {
        length = capacity - 1;
        // Step back over continuation bytes so no character is cut in two.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy(field, text, length);
    field[length] = '\0';
}

Look lookAt(const ImGuiToast& toast, ToastClock::time_point at)
{
    const long long e =
        std::chrono::duration_cast<std::chrono::milliseconds>(at - toast.creationTime).count();
    const long long d = toast.dismissTime;
    // With dismissTime 1000: fading in up to 150 ms, shown up to 1150, at 1200 the opacity is
    // 0.8*(1-50/150) = 0.53, it reaches 0 at 1300, and after that the toast is expired.
    if (e > d + kRemoveAfterMs)
        return {Phase::Expired, 0.0f};
    if (e > d + kFadeMs)
        return {Phase::FadingOut,
                kOpacity * (1.0f - static_cast<float>(e - kFadeMs - d) / kFadeMs)};
    if (e <= kFadeMs)
        return {Phase::FadingIn, kOpacity * static_cast<float>(e < 0 ? 0 : e) / kFadeMs};
    return {Phase::Shown, kOpacity};
}

void ToastList::add(const ImGuiToast& toast)
{
    const ToastClock::time_point at = now();
    std::lock_guard<std::mutex> lock(mutex);
    // Toasts whose time is over go, as a frame would drop them: a host that
    // never opens the editor would otherwise keep every toast of every run.
    items.erase(std::remove_if(live(), items.end(),
                               [at](const ImGuiToast& kept) { return lookAt(kept, at).phase == Phase::Expired; }),
                items.end());
    // Example: 500 live toasts and dropped 0 make dropped 1, leaving 499 live, so the push
    // restores 500.
    if (items.size() - dropped >= kMaxToasts)
        dropped += items.size() - dropped - kMaxToasts + 1;
    // The hidden prefix is erased in one move once it reaches kMaxToasts, so the vector holds
    // fewer than twice that many.
    if (dropped >= kMaxToasts)
        compact();
    items.push_back(toast);
}

std::vector<ImGuiToast>::iterator ToastList::live()
{
    return items.begin() + static_cast<std::ptrdiff_t>(dropped);
}

std::vector<ImGuiToast>::const_iterator ToastList::live() const
{
    return items.begin() + static_cast<std::ptrdiff_t>(dropped);
}

void ToastList::compact()
{
    items.erase(items.begin(), live());
    dropped = 0;
}

void ToastList::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    items.clear();
    dropped = 0;
}

size_t ToastList::size() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return items.size() - dropped;
}

std::vector<ImGuiToast> ToastList::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::vector<ImGuiToast>(live(), items.end());
}

std::vector<std::string> ToastList::contentsSince(ToastClock::time_point since) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> contents;
    for (auto toast = live(); toast != items.end(); ++toast)
        if (toast->creationTime >= since)
            contents.emplace_back(toast->content);
    return contents;
}

void ToastList::withLocked(const std::function<void(std::vector<ImGuiToast>&)>& walk)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Compacting first means walk receives only live toasts.
    compact();
    walk(items);
}

}  // namespace toasts

void ImGuiToast::set_title(char const* text) { toasts::copyText(title, kTextCapacity, text); }
void ImGuiToast::set_content(char const* text) { toasts::copyText(content, kTextCapacity, text); }

namespace ImGui {

toasts::ToastList& notifications()
{
    static toasts::ToastList list;
    return list;
}

void ClearAllNotifications() { notifications().clear(); }

}  // namespace ImGui
