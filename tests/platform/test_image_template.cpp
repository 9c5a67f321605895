/*
 * Tests image_template<float> allocation: which sizes are accepted, how much storage an accepted
 * image holds, that a refused or failed allocation leaves no buffer and every dimension zero, and
 * the text shape() gives.
 */
#include <gtest/gtest.h>

#include "platform/image_template.h"

TEST(ImageTemplate, AllocationTable)
{
    struct Case {
        int w, h, c;
        bool ok;
    };
    const Case cases[] = {
        {1, 1, 3, true},          // one pixel still owns a spare pixel
        {640, 480, 3, true},
        {-1, 10, 3, false},       // negative sizes are refused
        {10, -1, 3, false},
        {10, 10, -3, false},
        {10, 10, 0, false},
        {2000000000, 2000000000, 64, false},  // element count overflows 64 bits
        {1 << 30, 1 << 20, 1, false},         // 4 PiB: far beyond memory
    };
    for (const Case& tc : cases) {
        image_template<float> img(tc.w, tc.h, tc.c);
        EXPECT_EQ(img.data != nullptr, tc.ok) << tc.w << "x" << tc.h << "x" << tc.c;
        if (tc.ok) {
            EXPECT_EQ(img.width, tc.w);
            // Storage holds one pixel more than w*h; for 640x480x3 that is (307200 + 1) * 3 =
            // 921603 elements.
            EXPECT_EQ(img.storageCount(), (size_t(tc.w) * tc.h + 1) * tc.c);
        } else {
            EXPECT_EQ(img.width, 0);
            EXPECT_EQ(img.height, 0);
            EXPECT_EQ(img.channels, 0);
        }
        img.release();
    }
}

TEST(ImageTemplate, FailedAllocateFreesAndClears)
{
    image_template<float> img(4, 4, 3);
    ASSERT_NE(img.data, nullptr);
    // A failing allocate on an image that already owns a buffer drops that buffer instead of
    // keeping it.
    EXPECT_FALSE(img.allocate(2000000000, 2000000000, 64));
    EXPECT_EQ(img.data, nullptr);
    EXPECT_EQ(img.width + img.height + img.channels, 0);
}

TEST(ImageTemplate, Shape)
{
    image_template<float> img(2, 3, 1);
    EXPECT_EQ(img.shape(), "(2, 3, 1)");
    img.release();
}
