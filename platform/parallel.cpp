#include "platform/parallel.h"

#include <algorithm>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

namespace parallel {

unsigned workerCount()
{
    // A process confined to some cores (taskset, a container's CPU set) gains
    // nothing from more threads than it may run at once.
    unsigned n = std::thread::hardware_concurrency();
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
        n = static_cast<unsigned>(CPU_COUNT(&allowed));
    return std::clamp(n, 1u, 16u);
}

void forRanges(size_t count, size_t minPerThread,
               const std::function<void(size_t begin, size_t end)>& body)
{
    if (count == 0)
        return;
    const size_t minItems = std::max<size_t>(minPerThread, 1);
    const size_t threads = std::clamp<size_t>(count / minItems, 1, workerCount());
    if (threads == 1) {
        body(0, count);
        return;
    }
    const size_t chunk = count / threads;
    const size_t extra = count % threads;
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    size_t begin = 0;
    size_t firstEnd = 0;
    for (size_t t = 0; t < threads; ++t) {
        const size_t end = begin + chunk + (t < extra ? 1 : 0);
        if (t == 0) {
            firstEnd = end;
        } else {
            try {
                workers.emplace_back(body, begin, end);
            } catch (const std::system_error&) {
                body(begin, end);  // no thread to be had: do this range here
            }
        }
        begin = end;
    }
    body(0, firstEnd);
    for (std::thread& w : workers)
        w.join();
}

}  // namespace parallel
