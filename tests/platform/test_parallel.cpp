#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>

#include "platform/parallel.h"

// A process confined to one core (the one-thread benchmarks, taskset) runs
// its parallel loops on the calling thread alone, not on threads that would
// only take turns on that core.
TEST(Parallel, ConfinedToOneCoreRunsOnTheCallingThread)
{
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    cpu_set_t single;
    CPU_ZERO(&single);
    CPU_SET(sched_getcpu(), &single);
    ASSERT_EQ(sched_setaffinity(0, sizeof(single), &single), 0);
    const unsigned workers = parallel::workerCount();
    std::atomic<int> calls{0};
    parallel::forRanges(1000, 1, [&](size_t, size_t) { ++calls; });
    sched_setaffinity(0, sizeof(saved), &saved);
    EXPECT_EQ(workers, 1u);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_GE(parallel::workerCount(), 1u);
}
