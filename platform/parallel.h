// Splitting a loop over independent items (rows, column blocks) across
// threads. Each call starts its own short-lived threads and joins them before
// it returns, so callers need no shared state beyond the ranges they get.
#pragma once

#include <cstddef>
#include <functional>

namespace parallel {

// Number of worker threads a parallel loop may use on this machine (>= 1).
unsigned workerCount();

// Calls body(begin, end) for consecutive ranges that together cover
// [0, count), each at least `minPerThread` items long where the count allows.
// Ranges run on up to workerCount() threads, the calling thread included.
void forRanges(size_t count, size_t minPerThread,
               const std::function<void(size_t begin, size_t end)>& body);

}  // namespace parallel
