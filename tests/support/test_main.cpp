// Shared main of every test program: isolates the home folders before any
// test runs and removes the temporary tree afterwards.
#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

// Under the sanitizers a failed non-throwing allocation must still return
// null, as it does in the product, so the allocation tests see the real path.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    velk_test::isolateHome(velk_test::tempRoot());
    const int result = RUN_ALL_TESTS();
    velk_test::removeTempRoot();
    return result;
}
