/*
 * Checks the image operations against reference results: the separable blur bit for bit against a
 * reference blur, the ring-wise minimum blur on a disc, image subtraction, the display resize in
 * whole and box-refresh forms, and the tiled blur against a whole-image blur. Seeded random values
 * keep every run identical, so a failing case can be reproduced. Buffers are pre-filled with a
 * canary value, so any value still equal to it afterwards shows that the call left it alone,
 * including the spare storage past the last pixel. OwnedImage fills an image record's storage at
 * construction and releases it at scope end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "retouch/image_operations.h"
#include "tests/retouch/blur_reference.h"

namespace {

// Random inputs lie in [0, 1) and results stay near that range, so this value only survives where
// a call wrote nothing.
constexpr float kCanary = -12345.5f;

// A fixed seed gives the same sequence on every run; different seeds give unrelated data for the
// before/after photos of a test.
std::vector<float> randomValues(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = dist(gen);
    return v;
}

// Compares raw bits, which is stricter than float ==: it separates 0.0 from -0.0, as a
// bit-identical match with the reference needs.
bool sameBits(const float* a, const float* b, size_t n)
{
    return std::memcmp(a, b, n * sizeof(float)) == 0;
}

// An owned image record with every value set, freed at scope end.
struct OwnedImage {
    image_template<float> img;
    OwnedImage(int w, int h, int c, float fill) : img(w, h, c)
    {
        // storageCount reaches past valueCount, as the canary reads at data[valueCount()] below
        // show, so the spare pixel holds the fill too.
        std::fill(img.data, img.data + img.storageCount(), fill);
    }
    ~OwnedImage() { img.release(); }
    // Values are interleaved per pixel: index (y * width + x) * channels + c.
    float& at(int x, int y, int c) { return img.data[(size_t(y) * img.width + x) * img.channels + c]; }
};

}  // namespace

TEST(BlurImage, Coefficients)
{
    // The expected values fit tan(pi / (2 * radius)): tan(2 degrees) for 45 and tan(15 degrees)
    // for 6.
    EXPECT_FLOAT_EQ(blurCoefficient(45.0f), 0.034920771f);
    EXPECT_FLOAT_EQ(blurCoefficient(6.0f), 0.26794919f);
    EXPECT_EQ(blurCoefficient(1.0f), 1.0f);  // tan(pi/2) clamps to 1
}

TEST(BlurImage, BitIdenticalToReference)
{
    struct Case {
        unsigned w, h;
        int c;
        float radius;
    };
    const Case cases[] = {
        {37, 23, 3, 6.0f},   {37, 23, 3, 45.0f}, {1, 101, 3, 6.0f},   {101, 1, 3, 6.0f},
        {1, 1, 3, 6.0f},     {37, 23, 1, 6.0f},  {37, 23, 4, 45.0f},  {13, 9, 2, 3.0f},
        {5, 7, 5, 10.0f},    {257, 130, 3, 45.0f},  // several threads, ragged column block
        {300, 211, 1, 6.0f}, {64, 512, 4, 20.0f},
    };
    for (const Case& tc : cases) {
        const size_t n = size_t(tc.w) * tc.h * tc.c;
        // The seed depends on the size, so each case blurs different data.
        const std::vector<float> src = randomValues(n, tc.w * 131 + tc.h);
        // Four canary values follow the image to catch writes past its end.
        std::vector<float> expected(n), fast(n + 4, kCanary);
        velk_test::referenceBlur(src.data(), expected.data(), tc.radius, tc.w, tc.h, tc.c);
        float* dst = fast.data();
        // dst is passed as a named pointer, so the check below can see that blurImage leaves it
        // pointing at the same buffer.
        blurImage(src.data(), dst, tc.radius, tc.w, tc.h, tc.c);
        EXPECT_TRUE(sameBits(expected.data(), fast.data(), n))
            << tc.w << "x" << tc.h << "x" << tc.c << " radius " << tc.radius;
        EXPECT_EQ(dst, fast.data());
        for (size_t i = n; i < n + 4; ++i)
            EXPECT_EQ(fast[i], kCanary) << "written past the image";

        // In place, as the pipeline may call it.
        std::vector<float> inPlace = src;
        float* same = inPlace.data();
        // Source and destination are the same buffer; the result must still match the reference
        // taken from an untouched source.
        blurImage(inPlace.data(), same, tc.radius, tc.w, tc.h, tc.c);
        EXPECT_TRUE(sameBits(expected.data(), inPlace.data(), n)) << "in place " << tc.w << "x" << tc.h;
    }
}

TEST(BlurImage, ConstantImageStaysConstant)
{
    const unsigned w = 41, h = 29;
    std::vector<float> src(size_t(w) * h * 3, 0.625f), dst(src.size());
    float* out = dst.data();
    blurImage(src.data(), out, 45.0f, w, h, 3);
    // A tolerance is allowed here because this test does not require exact bits for a constant
    // image, only that its level holds.
    for (float v : dst)
        ASSERT_NEAR(v, 0.625f, 1e-6f);
}

TEST(BlurImage, NonPositiveOrNaNRadiusCopies)
{
    // NaN is listed because every comparison with it is false, so a check like radius > 0 still
    // sends it to the copy path.
    const float radii[] = {0.0f, -4.0f, std::numeric_limits<float>::quiet_NaN()};
    const std::vector<float> src = randomValues(9 * 7 * 3, 5);
    for (float radius : radii) {
        std::vector<float> dst(src.size(), kCanary);
        float* out = dst.data();
        blurImage(src.data(), out, radius, 9, 7, 3);
        EXPECT_TRUE(sameBits(src.data(), dst.data(), src.size())) << radius;
    }
}

TEST(BlurImage, EmptySizesWriteNothing)
{
    struct Case {
        unsigned w, h;
        int c;
    };
    // src holds 5 * 5 * 3 values, enough for every case, so only the zero or negative size can
    // explain an empty result.
    const Case cases[] = {{0, 5, 3}, {5, 0, 3}, {5, 5, 0}, {5, 5, -1}};
    const std::vector<float> src(75, 1.0f);
    for (const Case& tc : cases) {
        std::vector<float> dst(75, kCanary);
        float* out = dst.data();
        blurImage(src.data(), out, 6.0f, tc.w, tc.h, tc.c);
        for (float v : dst)
            ASSERT_EQ(v, kCanary);
    }
}

// Outermost ring of a disc (pixels with an 8-neighbour outside it) gets the
// first value, the ring inside it the second, the interior stays 1.0.
TEST(ImageMinBlur, RingsOnSmallDisc)
{
    const int size = 15;
    // Rect fields run minX, maxX, minY, maxY; the window spans size by size, matching the map's
    // row length, while the test indexes the map from 0.
    const math_utils::Rect window{20, 20 + size, 7, 7 + size};
    std::vector<float> map(size * size, 0.0f);
    auto inDisc = [&](int x, int y) {
        // Disc of radius 5 around (7, 7); pixels off the map count as outside.
        return x >= 0 && y >= 0 && x < size && y < size && (x - 7) * (x - 7) + (y - 7) * (y - 7) <= 25;
    };
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            map[y * size + x] = inDisc(x, y) ? 1.0f : 0.0f;
    // Chessboard distance to the nearest pixel outside the disc.
    auto ring = [&](int x, int y) {
        // Grows the square until it meets an outside pixel; every disc pixel lies within 5 of the
        // centre, so it stops, e.g. at d = 4 for (7, 7) through (11, 11).
        for (int d = 1;; ++d)
            for (int dy = -d; dy <= d; ++dy)
                for (int dx = -d; dx <= d; ++dx)
                    if (!inDisc(x + dx, y + dy))
                        return d;
    };

    // The first pass turns the outermost ring to 0.3; the second turns the next ring to 0.6 and
    // leaves the 0.3 ring as it is.
    imageMinBlur(map.data(), window, 0.3f);
    imageMinBlur(map.data(), window, 0.6f);

    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            float expected = 0.0f;
            if (inDisc(x, y)) {
                const int r = ring(x, y);
                expected = r == 1 ? 0.3f : r == 2 ? 0.6f : 1.0f;
            }
            EXPECT_EQ(map[y * size + x], expected) << x << "," << y;
        }
    }
}

TEST(ImageMinBlur, NarrowWindowChangesNothing)
{
    // Windows two columns wide, two rows high, or of zero width.
    const math_utils::Rect windows[] = {{0, 2, 0, 9}, {0, 9, 0, 2}, {5, 5, 0, 9}};
    for (const math_utils::Rect& window : windows) {
        std::vector<float> map(18, 1.0f);
        map[3] = 0.0f;
        const std::vector<float> before = map;
        imageMinBlur(map.data(), window, 0.3f);
        EXPECT_EQ(map, before);
    }
}

TEST(SubtractImage, OneChannelWritesOnlyTheImage)
{
    // out starts as canary, spare pixel included, so a write beyond the 12 values shows.
    OwnedImage a(4, 3, 1, 5.0f), b(4, 3, 1, 2.0f), out(4, 3, 1, kCanary);
    subtractImage(a.img, b.img, out.img);
    for (size_t i = 0; i < out.img.valueCount(); ++i)
        EXPECT_EQ(out.img.data[i], 3.0f);
    EXPECT_EQ(out.img.data[out.img.valueCount()], kCanary) << "spare pixel written";
}

TEST(SubtractImage, RgbIntoRgbaSetsAlpha)
{
    OwnedImage a(3, 2, 3, 0.75f), b(3, 2, 3, 0.25f), out(3, 2, 4, kCanary);
    // 0.75 - 1.0 gives -0.25 at this one value, showing the result is not clamped at zero.
    b.at(1, 1, 2) = 1.0f;
    subtractImage(a.img, b.img, out.img);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(out.at(x, y, c), (x == 1 && y == 1 && c == 2) ? -0.25f : 0.5f);
            // The fourth channel of an RGBA output is set to 1.0, not taken from the inputs.
            EXPECT_EQ(out.at(x, y, 3), 1.0f);
        }
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(out.img.data[out.img.valueCount() + c], kCanary);
}

TEST(SubtractImage, OutMaySharePlaceWithA)
{
    OwnedImage a(5, 5, 3, 1.0f), b(5, 5, 3, 0.25f);
    // out is the same record as a, so each value is read before it is overwritten.
    subtractImage(a.img, b.img, a.img);
    for (size_t i = 0; i < a.img.valueCount(); ++i)
        EXPECT_EQ(a.img.data[i], 0.75f);
}

TEST(SubtractImage, DifferentSizesWriteNothing)
{
    struct Case {
        int aw, ah, ac, bw, bh, bc, ow, oh, oc;
    };
    const Case cases[] = {
        {4, 4, 3, 3, 4, 3, 4, 4, 3},  // b narrower
        {4, 4, 3, 4, 4, 1, 4, 4, 3},  // b fewer channels
        {4, 4, 3, 4, 4, 3, 4, 2, 3},  // out smaller
        {4, 4, 3, 4, 4, 3, 4, 4, 1},  // out one channel
        {4, 4, 1, 4, 4, 1, 4, 4, 4},  // one channel into RGBA
    };
    for (const Case& tc : cases) {
        OwnedImage a(tc.aw, tc.ah, tc.ac, 1.0f), b(tc.bw, tc.bh, tc.bc, 0.5f), out(tc.ow, tc.oh, tc.oc, kCanary);
        subtractImage(a.img, b.img, out.img);
        // Checks the whole storage, spare pixel included: a size mismatch must leave every value
        // untouched.
        for (size_t i = 0; i < out.img.storageCount(); ++i)
            ASSERT_EQ(out.img.data[i], kCanary);
    }
    OwnedImage a(2, 2, 3, 1.0f), out(2, 2, 3, kCanary);
    // A default-constructed image counts as a mismatch as well.
    subtractImage(a.img, image_template<float>(), out.img);
    EXPECT_EQ(out.img.data[0], kCanary);
}

TEST(ResizeImageForDisplay34, EqualSizesCopyWithAlpha)
{
    OwnedImage src(5, 3, 3, 0.0f), dst(5, 3, 4, kCanary);
    // Random values show that each channel is copied to its own place, not merely filled.
    const std::vector<float> values = randomValues(src.img.valueCount(), 9);
    std::copy(values.begin(), values.end(), src.img.data);
    ResizeImageForDisplay34(src.img, dst.img);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(dst.at(x, y, c), src.at(x, y, c));
            EXPECT_EQ(dst.at(x, y, 3), 1.0f);
        }
}

TEST(ResizeImageForDisplay34, BoxMeanAndNearestTable)
{
    // Source pixel (x, y) holds x + 10*y in every channel.
    struct Case {
        int sw, sh, dw, dh;
        std::vector<float> expected;  // one value per dst pixel, row by row
    };
    // Worked: 4x4 to 2x2 averages 0, 1, 10, 11 into 5.5; 5 to 2 averages columns 0-1 into 0.5 and
    // 2-4 into 3; 2x2 to 3x3 picks nearest columns 0, 1, 1 and rows 0, 1, 1.
    const Case cases[] = {
        {4, 4, 2, 2, {5.5f, 7.5f, 25.5f, 27.5f}},
        {5, 1, 2, 1, {0.5f, 3.0f}},               // boxes [0,2) and [2,5)
        {2, 2, 4, 1, {5.0f, 5.0f, 6.0f, 6.0f}},   // wider: nearest columns, rows averaged
        {2, 2, 3, 3, {0.0f, 1.0f, 1.0f, 10.0f, 11.0f, 11.0f, 10.0f, 11.0f, 11.0f}},
    };
    for (const Case& tc : cases) {
        OwnedImage src(tc.sw, tc.sh, 3, 0.0f), dst(tc.dw, tc.dh, 4, kCanary);
        for (int y = 0; y < tc.sh; ++y)
            for (int x = 0; x < tc.sw; ++x)
                for (int c = 0; c < 3; ++c)
                    src.at(x, y, c) = float(x + 10 * y);
        ResizeImageForDisplay34(src.img, dst.img);
        for (int y = 0; y < tc.dh; ++y)
            for (int x = 0; x < tc.dw; ++x) {
                for (int c = 0; c < 3; ++c)
                    EXPECT_FLOAT_EQ(dst.at(x, y, c), tc.expected[y * tc.dw + x])
                        << tc.sw << "x" << tc.sh << " -> " << tc.dw << "x" << tc.dh << " at " << x << "," << y;
                EXPECT_EQ(dst.at(x, y, 3), 1.0f);
            }
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(dst.img.data[dst.img.valueCount() + c], kCanary);
    }
}

// After a change of the source inside some boxes, refreshing the display at
// those boxes gives what the whole reduction gives, bit for bit, and leaves
// the other display pixels alone; reduced, equal and enlarged sizes.
TEST(ResizeImageForDisplay34, RefreshAtBoxesMatchesTheWholeReduction)
{
    struct Case {
        int sw, sh, dw, dh;
    };
    for (const Case tc : {Case{37, 23, 10, 7}, Case{12, 9, 12, 9}, Case{5, 4, 9, 7}}) {
        OwnedImage src(tc.sw, tc.sh, 3, 0.0f), boxed(tc.dw, tc.dh, 4, kCanary), whole(tc.dw, tc.dh, 4, kCanary);
        const std::vector<float> before = randomValues(src.img.valueCount(), 4);
        std::copy(before.begin(), before.end(), src.img.data);
        ResizeImageForDisplay34(src.img, boxed.img);
        // The second box runs past the right and bottom edges and the third starts at negative
        // coordinates, so the refresh has to clip both.
        const std::vector<math_utils::Rect> boxes = {{3, 6, 2, 4}, {tc.sw - 2, tc.sw + 5, tc.sh - 1, tc.sh},
                                                     {-4, 1, -2, 1}};
        const std::vector<float> after = randomValues(src.img.valueCount(), 5);
        // Changes the source only inside the clipped boxes, using the same clipping as the
        // refresh.
        for (const math_utils::Rect& b : boxes)
            for (int y = std::max(b.minY, 0); y < std::min(b.maxY, tc.sh); ++y)
                for (int x = std::max(b.minX, 0); x < std::min(b.maxX, tc.sw); ++x)
                    for (int c = 0; c < 3; ++c)
                        src.at(x, y, c) = after[(size_t(y) * tc.sw + x) * 3 + c];
        // A display pixel the refresh must not touch.
        boxed.at(tc.dw / 2, tc.dh - 1, 0) = kCanary;
        ResizeImageForDisplay34(src.img, boxed.img, boxes);
        ResizeImageForDisplay34(src.img, whole.img);
        EXPECT_EQ(boxed.at(tc.dw / 2, tc.dh - 1, 0), kCanary) << tc.sw << " -> " << tc.dw;
        // Copies the whole-reduction value back so that the memcmp below checks every other
        // display value.
        boxed.at(tc.dw / 2, tc.dh - 1, 0) = whole.at(tc.dw / 2, tc.dh - 1, 0);
        EXPECT_EQ(std::memcmp(boxed.img.data, whole.img.data, whole.img.storageCount() * sizeof(float)), 0)
            << tc.sw << " -> " << tc.dw;
    }
}

namespace {

// A smooth gradient with grain: values that differ across the image, so that
// a margin too narrow shows.
std::vector<float> gradientPhoto(unsigned w, unsigned h, unsigned seed)
{
    std::vector<float> v = randomValues(size_t(w) * h * 3, seed);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned c = 0; c < 3; ++c) {
                float& p = v[(size_t(y) * w + x) * 3 + c];
                // Mostly a horizontal ramp with a little grain; values stay in [0, 1).
                p = 0.7f * float(x) / float(w) + 0.2f * float(y) / float(h) + 0.1f * p;
            }
    return v;
}

std::vector<float> wholeBlur(const std::vector<float>& src, unsigned w, unsigned h)
{
    std::vector<float> out(src.size());
    float* dst = out.data();
    // Radius 6, the same as every tiled update in these tests.
    blurImage(src.data(), dst, 6.0f, w, h, 3);
    return out;
}

// Largest difference between the tiled and the whole blur over a box.
float largestDifference(const float* tiled, const std::vector<float>& whole, unsigned w,
                        const math_utils::Rect& box)
{
    float worst = 0.0f;
    for (int y = box.minY; y < box.maxY; ++y)
        for (int x = box.minX; x < box.maxX; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * w + x) * 3 + c;
                worst = std::max(worst, std::fabs(tiled[i] - whole[i]));
            }
    return worst;
}

}  // namespace

TEST(TiledBlur, MatchesTheWholeBlurAtTheAskedBoxes)
{
    // Large enough to need several tiles, so the boxes can sit inside one tile or across tile
    // borders.
    constexpr unsigned w = 1100, h = 900;
    const std::vector<float> src = gradientPhoto(w, h, 3);
    const std::vector<float> whole = wholeBlur(src, w, h);
    // Inside one tile, across tile borders, on each image border.
    const math_utils::Rect boxes[] = {{300, 340, 300, 330}, {240, 280, 500, 530}, {0, 30, 0, 20},
                                      {1070, 1100, 880, 900}, {500, 560, 0, 10}};
    for (const math_utils::Rect& box : boxes) {
        TiledBlur tiled;
        // The returned buffer is full image size and indexed like the source, as largestDifference
        // indexes it by w.
        const float* values = tiled.update(src.data(), w, h, 3, 6.0f, {box});
        ASSERT_NE(values, nullptr);
        EXPECT_LT(largestDifference(values, whole, w, box), 1e-6f) << box.minX << "," << box.minY;
    }
}

TEST(TiledBlur, LaterCallsKeepEarlierTilesAndAddTheirOwn)
{
    constexpr unsigned w = 1100, h = 900;
    const std::vector<float> src = gradientPhoto(w, h, 4);
    const std::vector<float> whole = wholeBlur(src, w, h);
    const math_utils::Rect first{100, 140, 100, 140}, second{800, 850, 700, 760};
    TiledBlur tiled;
    const float* a = tiled.update(src.data(), w, h, 3, 6.0f, {first});
    // Row 100, columns 100 to 139 of the first box, kept to check that the second update does not
    // rewrite them.
    const std::vector<float> kept(a + (100 * w + 100) * 3, a + (100 * w + 140) * 3);
    const float* b = tiled.update(src.data(), w, h, 3, 6.0f, {second});
    // Both updates must return the same buffer.
    ASSERT_EQ(a, b);
    EXPECT_TRUE(sameBits(kept.data(), b + (100 * w + 100) * 3, kept.size()));
    EXPECT_LT(largestDifference(b, whole, w, second), 1e-6f);

    // Another photo starts afresh.
    const std::vector<float> other = gradientPhoto(w, h, 5);
    // Different source data with the same box must give that photo's blur, not values kept from
    // the earlier photo.
    const float* c = tiled.update(other.data(), w, h, 3, 6.0f, {first});
    EXPECT_LT(largestDifference(c, wholeBlur(other, w, h), w, first), 1e-6f);
}

TEST(TiledBlur, MostOfTheImageIsBlurredWholeBitForBit)
{
    constexpr unsigned w = 600, h = 400;
    const std::vector<float> src = gradientPhoto(w, h, 6);
    TiledBlur tiled;
    // The box covers nearly the whole image; the result must equal the whole blur bit for bit.
    const float* values = tiled.update(src.data(), w, h, 3, 6.0f, {{10, 590, 10, 390}});
    EXPECT_TRUE(sameBits(values, wholeBlur(src, w, h).data(), src.size()));
}

TEST(TiledBlur, NonFiniteValuesEnterAsZero)
{
    constexpr unsigned w = 1100, h = 900;
    std::vector<float> src = gradientPhoto(w, h, 7);
    std::vector<float> finite = src;
    // Inside the margin of the asked box's tile.
    for (size_t i : {(size_t(310) * w + 290) * 3, (size_t(20) * w + 40) * 3 + 1}) {
        src[i] = i % 2 ? std::numeric_limits<float>::infinity() : std::nanf("");
        finite[i] = 0.0f;
    }
    const math_utils::Rect box{280, 320, 280, 320};
    TiledBlur tiled;
    const float* values = tiled.update(src.data(), w, h, 3, 6.0f, {box});
    EXPECT_LT(largestDifference(values, wholeBlur(finite, w, h), w, box), 1e-6f);
}
