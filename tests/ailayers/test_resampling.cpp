// Resampling values: box reduction, the bilinear resize with its -0.25 shift
// and its asymmetric borders, and the residual-keeping reduction.
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "ailayers/resampling.h"

namespace {

// The values are copied into the new image, so there must be at least w * h * c of them.
image_template<float> makeImage(int w, int h, int c, const std::vector<float>& values)
{
    image_template<float> img(w, h, c);
    std::copy(values.begin(), values.end(), img.data);
    return img;
}

// Wraps the raw resize so that a test can pass vectors; the destination holds dw * dh * c values.
std::vector<float> upscale(const std::vector<float>& src, int sw, int sh, int dw, int dh, int c)
{
    std::vector<float> dst(static_cast<size_t>(dw) * dh * c);
    imageUpscaleBilinear(src.data(), dst.data(), sw, sh, dw, dh, c);
    return dst;
}

TEST(Resampling, BoxReductionMeansAndIgnoresTheRemainder)
{
    std::vector<float> v16(16), v49(49);
    for (int i = 0; i < 16; ++i)
        v16[i] = static_cast<float>(i);
    for (int i = 0; i < 49; ++i)
        v49[i] = static_cast<float>(i);
    image_template<float> src4 = makeImage(4, 4, 1, v16);
    image_template<float> dst2(2, 2, 1);
    // Each 2 x 2 box is averaged: the first box holds 0, 1, 4 and 5, so its mean is 2.5.
    imageDownscaleIntegral(src4, dst2, 2);
    EXPECT_EQ(std::vector<float>(dst2.data, dst2.data + 4), (std::vector<float>{2.5f, 4.5f, 10.5f, 12.5f}));

    // 7 x 7 by 3 into 2 x 2: the last column and row are not read.
    image_template<float> src7 = makeImage(7, 7, 1, v49);
    image_template<float> dst7(2, 2, 1);
    imageDownscaleIntegral(src7, dst7, 3);
    // The first 3 x 3 box holds 0-2, 7-9 and 14-16, mean 8. The next box starts at column 3, mean
    // 11. The lower boxes start at row 3, which adds 21 to each: 29 and 32.
    const float expected[] = {8.0f, 11.0f, 29.0f, 32.0f};
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(dst7.data[i], expected[i]) << i;

    // Three channels, non-square: 6 x 2 by 2 into 3 x 1.
    std::vector<float> v36(36);
    for (int i = 0; i < 36; ++i)
        v36[i] = static_cast<float>(i % 3 == 1 ? -i : i);
    image_template<float> src6 = makeImage(6, 2, 3, v36);
    image_template<float> dst3(3, 1, 3);
    imageDownscaleIntegral(src6, dst3, 2);
    for (int x = 0; x < 3; ++x)
        for (int c = 0; c < 3; ++c) {
            float sum = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    sum += v36[((dy * 6) + 2 * x + dx) * 3 + c];
            EXPECT_FLOAT_EQ(dst3.data[x * 3 + c], sum / 4) << x << "," << c;
        }
    for (auto* img : {&src4, &dst2, &src7, &dst7, &src6, &dst3})
        img->release();
}

TEST(Resampling, BilinearBordersAndShift)
{
    const float a = 1.0f, b = 5.0f;
    struct Case {
        int sw, sh, dw, dh;
        std::vector<float> expected;
    };
    // One row, 2 to 4 columns: the step is 0.5, and column x samples at x * 0.5 - 0.25. At x = 0
    // the position is -0.25 and clamps to a; at x = 3 it is 1.25 and reads b twice. One column:
    // the row weight is not clamped, so row 0 at -0.25 weights rows 0 and 1 by 1.25 and -0.25.
    const Case cases[] = {
        // One row: columns left of 0 clamp, the right border repeats.
        {2, 1, 4, 1, {a, 0.75f * a + 0.25f * b, 0.25f * a + 0.75f * b, b}},
        // One column: row 0 extrapolates the slope between rows 0 and 1.
        {1, 2, 1, 4, {1.25f * a - 0.25f * b, 0.75f * a + 0.25f * b, 0.25f * a + 0.75f * b, b}},
    };
    for (const Case& c : cases) {
        const std::vector<float> out = upscale({a, b}, c.sw, c.sh, c.dw, c.dh, 1);
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_FLOAT_EQ(out[i], c.expected[i]) << c.sw << "x" << c.sh << " at " << i;
    }

    // Equal sizes still shift by -0.25.
    const std::vector<float> src = {1, 2, 4, 10, 20, 40, 100, 200, 400};
    const std::vector<float> out = upscale(src, 3, 3, 3, 3, 1);
    auto s = [&](int x, int y) { return src[y * 3 + x]; };
    // With equal sizes a column samples at x - 0.25. Column 0 clamps to source column 0; any other
    // column takes 0.25 of its left neighbour and 0.75 of itself.
    auto column = [&](int x, int y) { return x == 0 ? s(0, y) : 0.25f * s(x - 1, y) + 0.75f * s(x, y); };
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) {
            // Row 0 extrapolates from rows 0 and 1, as in the one-column case above. Every other
            // row takes 0.25 of the row above and 0.75 of its own.
            const float expected = y == 0 ? 1.25f * column(x, 0) - 0.25f * column(x, 1)
                                          : 0.25f * column(x, y - 1) + 0.75f * column(x, y);
            EXPECT_NEAR(out[y * 3 + x], expected, 1e-4f) << x << "," << y;
        }
}

TEST(Resampling, BilinearThreeChannelsNonSquare)
{
    // 3 x 2 to 5 x 3, three channels, against the formula written out.
    const int sw = 3, sh = 2, dw = 5, dh = 3, ch = 3;
    std::vector<float> src(sw * sh * ch);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<float>((i * 7) % 11) - 3.0f;
    const std::vector<float> out = upscale(src, sw, sh, dw, dh, ch);
    const float sx = 3.0f / 5.0f, sy = 2.0f / 3.0f;
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x)
            for (int c = 0; c < ch; ++c) {
                const float fy = y * sy - 0.25f;
                // ry is clamped at 0, but wy keeps fy - ry. At y = 0, fy is -0.25, so wy is -0.25
                // and the top row extrapolates.
                const int ry = std::max(0, static_cast<int>(std::floor(fy)));
                const float wy = fy - ry;
                const float fx = x * sx - 0.25f;
                // ix is not clamped before wx is taken. At x = 0, fx = -0.25 gives ix = -1 and wx
                // = 0.75, and c0 and c1 both clamp to column 0, so the left border repeats.
                const int ix = static_cast<int>(std::floor(fx));
                const float wx = fx - ix;
                const int r0 = std::min(ry, sh - 1), r1 = std::min(ry + 1, sh - 1);
                const int c0 = std::min(std::max(ix, 0), sw - 1), c1 = std::min(ix + 1, sw - 1);
                auto at = [&](int px, int py) { return src[(py * sw + px) * ch + c]; };
                const float expected = at(c0, r0) * (1 - wy) * (1 - wx) + at(c0, r1) * wy * (1 - wx) +
                                       at(c1, r0) * wx * (1 - wy) + at(c1, r1) * wy * wx;
                EXPECT_NEAR(out[(y * dw + x) * ch + c], expected, 1e-5f) << x << "," << y << "," << c;
            }
}

// Block columns 3 to 9 and rows 2 to 6 of the 13 x 9 result are written into rows 9 pixels apart.
// Written values must equal the whole resize exactly, and columns 7 and 8 of each block row must
// keep the -7 fill.
TEST(Resampling, BlockOfTheResizeEqualsTheWholeResize)
{
    const int sw = 4, sh = 3, dw = 13, dh = 9, ch = 2;
    std::vector<float> src(sw * sh * ch);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = std::sin(static_cast<float>(i));
    const std::vector<float> whole = upscale(src, sw, sh, dw, dh, ch);
    const int bx = 3, by = 2, bw = 7, bh = 5, stride = 9;
    std::vector<float> block(static_cast<size_t>(stride) * bh * ch, -7.0f);
    imageUpscaleBilinearBlock(src.data(), sw, sh, dw, dh, ch, bx, by, bw, bh, block.data(), stride);
    for (int y = 0; y < bh; ++y)
        for (int x = 0; x < stride; ++x)
            for (int c = 0; c < ch; ++c) {
                const float got = block[(y * stride + x) * ch + c];
                if (x < bw)
                    EXPECT_EQ(got, whole[((by + y) * dw + bx + x) * ch + c]);
                else
                    EXPECT_EQ(got, -7.0f);  // outside the block: untouched
            }
}

TEST(Resampling, NonDestructiveReductionOfAConstantAndItsIdentity)
{
    image_template<float> src(8, 6, 3);
    std::fill(src.data, src.data + src.valueCount(), 0.625f);
    image_template<float> reduced, residual;
    // 0.625 is exact in binary, so every box mean of the constant is exactly 0.625, and the
    // reduced values are compared exactly.
    ASSERT_TRUE(imageNonDestructiveDownscale(src, 2, reduced, residual));
    EXPECT_EQ(reduced.shape(), "(4, 3, 3)");
    EXPECT_EQ(residual.shape(), "(8, 6, 3)");
    for (size_t i = 0; i < reduced.valueCount(); ++i)
        EXPECT_FLOAT_EQ(reduced.data[i], 0.625f);
    for (size_t i = 0; i < residual.valueCount(); ++i)
        EXPECT_NEAR(residual.data[i], 0.0f, 1e-6f) << i;

    // enlarge(reduced) - residual gives the source back, on a varied image too.
    for (size_t i = 0; i < src.valueCount(); ++i)
        src.data[i] = static_cast<float>((i * 37) % 17) / 17.0f;
    // reduced and residual are passed in again for the varied image. The loop below checks that
    // the bilinear enlargement of reduced, minus residual, gives each source value back within
    // 1e-6.
    ASSERT_TRUE(imageNonDestructiveDownscale(src, 2, reduced, residual));
    std::vector<float> enlarged = upscale(std::vector<float>(reduced.data, reduced.data + reduced.valueCount()),
                                          4, 3, 8, 6, 3);
    for (size_t i = 0; i < src.valueCount(); ++i)
        EXPECT_NEAR(enlarged[i] - residual.data[i], src.data[i], 1e-6f) << i;
    src.release();
    reduced.release();
    residual.release();
}

}  // namespace
