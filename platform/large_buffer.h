// Large image buffers (a full-size photo is hundreds of megabytes) are first
// touched page by page, and on a virtual machine each 4 KB page fault is
// costly: a 288 MB buffer took over a second to fill. Asking the kernel for
// transparent huge pages on such a buffer, before anything is written into
// it, makes that 512 times fewer faults. Where the kernel offers no huge
// pages, or only to those who ask, the hint is harmless.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace large_buffer {

// Buffers below this are left alone: they fit in a few huge pages at most.
constexpr size_t kHintBytes = size_t(8) << 20;

// Hints huge pages for the 2 MB-aligned part of [data, data + bytes). Call it
// on freshly allocated memory, before its first write.
inline void adviseHugePages(void* data, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (!data || bytes < kHintBytes)
        return;
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Fresh pages of their own for `bytes` (reading as zeros), hinted for huge
// pages; null when none can be had (or for 0 bytes). Give them back with
// unmapPages and the same size.
inline void* mapPages(size_t bytes)
{
#if defined(__linux__)
    if (bytes == 0)
        return nullptr;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    adviseHugePages(p, bytes);
    return p;
#else
    (void)bytes;
    return nullptr;
#endif
}

inline void unmapPages(void* p, size_t bytes)
{
#if defined(__linux__)
    if (p)
        munmap(p, bytes);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace large_buffer
