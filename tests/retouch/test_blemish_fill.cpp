#include <gtest/gtest.h>

#include <pthread.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "retouch/blemish_fill.h"
#include "retouch/blemish_labels.h"
#include "retouch/image_operations.h"
#include "tests/retouch/blemish_test_maps.h"
#include "tests/retouch/skin_fixture.h"

using namespace blemish_test;

namespace {

// A photo and its threshold map, with a retouched copy to fill.
struct Scene {
    int w, h;
    std::vector<float> photo;  // RGB plus the spare pixel
    LabelMap marks;
    Scene(int width, int height) : w(width), h(height), photo(size_t(width) * height * 3 + 3, 0.0f), marks(width, height, 1, 0) {}
    float& at(int x, int y, int c) { return photo[(size_t(y) * w + x) * 3 + c]; }
    void markDisk(int cx, int cy, float r)
    {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (std::hypot(float(x - cx), float(y - cy)) <= r)
                    marks.at(x, y) = 255;
    }
    // Runs the fill on a fresh copy of the photo and map.
    std::vector<float> fill(int textureMode, float alpha = 0.5f, float spare = 0.0f) const
    {
        std::vector<float> dst = photo;
        dst[size_t(w) * h * 3] = dst[size_t(w) * h * 3 + 1] = dst[size_t(w) * h * 3 + 2] = spare;
        LabelMap labels(w, h, 1, 0);
        std::memcpy(labels.data(), marks.img.data, marks.img.storageCount() * sizeof(BlemishLabel));
        EXPECT_TRUE(velkMask(const_cast<float*>(photo.data()), dst.data(), labels.img, w, h, alpha, textureMode));
        return dst;
    }
    // High band of the photo as the fill sees it.
    std::vector<float> highBand() const
    {
        std::vector<float> low(size_t(w) * h * 3);
        float* p = low.data();
        blurImage(photo.data(), p, 6.0f, w, h, 3);
        for (size_t i = 0; i < low.size(); ++i)
            low[i] = photo[i] - low[i];
        return low;
    }
};

// A photo with fine seeded noise over a flat tone.
void addNoise(Scene& s, float tone, float amplitude, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
            for (int c = 0; c < 3; ++c)
                s.at(x, y, c) = tone + d(gen);
}

// Pixels at least `inset` pixels inside the disk: their feathering weight is 1.
template <typename F>
void forDeepInside(int cx, int cy, float r, float inset, int w, int h, F f)
{
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (std::hypot(float(x - cx), float(y - cy)) <= r - inset)
                f(x, y);
}

}  // namespace

// Without a blemish to fill, the retouched image stays bit for bit the same,
// spare pixel included: no marks, and a blemish the colour test discards.
TEST(BlemishFill, NothingToFillLeavesTheImageBitExact)
{
    Scene none(30, 20);
    addNoise(none, 0.5f, 0.05f, 1);
    Scene discarded(30, 20);
    addNoise(discarded, 0.5f, 0.05f, 2);
    discarded.marks.at(15, 10) = 255;  // dilated to a plus
    for (int c = 0; c < 3; ++c)       // the three values behind ring pixel (14, 8)
        discarded.at(14, 8, c) = discarded.at(15, 8, c) = discarded.at(14, 9, c) = 0.0f;
    for (Scene* s : {&none, &discarded}) {
        std::vector<float> expected = s->photo;
        const size_t spare = size_t(s->w) * s->h * 3;
        expected[spare] = expected[spare + 1] = expected[spare + 2] = 7.5f;
        for (int mode : {0, 1, 3}) {
            const std::vector<float> out = s->fill(mode, 0.5f, 7.5f);
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0) << mode;
        }
    }
}

// A harmonic fill reproduces a linear ramp: any wrong neighbour, coefficient
// or boundary shows as an error well above 1e-3.
TEST(BlemishFill, HarmonicFillRestoresALinearRamp)
{
    Scene s(80, 60);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
            for (int c = 0; c < 3; ++c)
                s.at(x, y, c) = 0.3f + 0.004f * x * (1 + c) + 0.003f * y;
    struct Spot {
        int x, y;
        float r;
    };
    const std::vector<float> ramp = s.photo;
    for (const Spot& spot : {Spot{20, 20, 2.0f}, Spot{50, 30, 6.0f}, Spot{30, 45, 4.0f}, Spot{66, 12, 1.0f}}) {
        s.markDisk(spot.x, spot.y, spot.r);
        forDeepInside(spot.x, spot.y, spot.r, 0.0f, s.w, s.h, [&](int x, int y) {
            for (int c = 0; c < 3; ++c)
                s.at(x, y, c) += 0.25f;  // the blemish
        });
    }
    const std::vector<float> out = s.fill(kTextureNone);
    float worst = 0.0f;
    size_t changed = 0;
    for (size_t i = 0; i < ramp.size() - 3; ++i) {
        worst = std::max(worst, std::fabs(out[i] - ramp[i]));
        changed += s.photo[i] != ramp[i];
    }
    ASSERT_GT(changed, 100u);
    EXPECT_LT(worst, 1e-3f);
}

// Mode 1 adds a donor patch's high band over the smooth fill of mode 0, at
// full weight deep inside the blemish; the texture level inside matches the
// surroundings again.
TEST(BlemishFill, DonorTextureRestoresTheDetail)
{
    Scene s(60, 60);
    addNoise(s, 0.5f, 0.05f, 3);
    s.markDisk(30, 30, 6.0f);
    forDeepInside(30, 30, 6.0f, 0.0f, s.w, s.h, [&](int x, int y) { s.at(x, y, 0) -= 0.1f; });
    const std::vector<float> smooth = s.fill(kTextureNone);
    const std::vector<float> donor = s.fill(kTextureDonor);
    const std::vector<float> high = s.highBand();

    // Which of the eight donor offsets explains the added detail.
    const int b = 14;  // marked x 24..36, dilated 23..37
    const int offsets[8][2] = {{b, 0}, {-b, 0}, {0, b}, {0, -b}, {-b, b}, {b, b}, {-b, -b}, {b, -b}};
    int explained = 0;
    for (const auto& o : offsets) {
        bool all = true;
        forDeepInside(30, 30, 6.0f, 3.0f, s.w, s.h, [&](int x, int y) {
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * s.w + x) * 3 + c;
                const size_t j = (size_t(y + o[1]) * s.w + x + o[0]) * 3 + c;
                all = all && std::fabs((donor[i] - smooth[i]) - high[j]) < 1e-6f;
            }
        });
        explained += all;
    }
    EXPECT_EQ(explained, 1);

    auto spread = [&](const std::vector<float>& img, float lo, float hi) {
        double sum = 0;
        int n = 0;
        for (int y = 1; y < s.h - 1; ++y)
            for (int x = 1; x < s.w - 1; ++x) {
                const float d = std::hypot(float(x - 30), float(y - 30));
                if (d < lo || d > hi)
                    continue;
                const size_t i = (size_t(y) * s.w + x) * 3 + 1;
                const float lap = 4 * img[i] - img[i - 3] - img[i + 3] - img[i - s.w * 3] - img[i + s.w * 3];
                sum += lap * lap;
                ++n;
            }
        return std::sqrt(sum / n);
    };
    const double around = spread(s.photo, 9.0f, 14.0f);
    EXPECT_LT(spread(smooth, 0.0f, 4.0f), 0.1 * around);
    EXPECT_GT(spread(donor, 0.0f, 4.0f), 0.6 * around);
    EXPECT_LT(spread(donor, 0.0f, 4.0f), 1.5 * around);
}

// Modes 2 and 3 scale the blemish's own detail down to its neighbours'
// level; mode 3 also clamps what stands out beyond 1.5 times that level.
TEST(BlemishFill, OwnTextureIsAttenuatedAndClamped)
{
    Scene s(60, 60);
    addNoise(s, 0.5f, 0.02f, 4);
    s.markDisk(30, 30, 7.0f);
    forDeepInside(30, 30, 7.0f, 0.0f, s.w, s.h, [&](int x, int y) {
        for (int c = 0; c < 3; ++c)  // the blemish's own detail is four times stronger
            s.at(x, y, c) = 0.45f + 4.0f * (s.at(x, y, c) - 0.5f);
    });
    s.at(30, 30, 0) += 0.6f;  // a spike in the middle
    const std::vector<float> smooth = s.fill(kTextureNone);
    const std::vector<float> own = s.fill(kTextureOwn);
    const std::vector<float> clamped = s.fill(kTextureOwnClamped);
    const std::vector<float> high = s.highBand();

    // Mode 2: the added detail is the own high band times one gain below 1.
    std::vector<float> gains;
    forDeepInside(30, 30, 7.0f, 3.0f, s.w, s.h, [&](int x, int y) {
        for (int c = 0; c < 3; ++c) {
            const size_t i = (size_t(y) * s.w + x) * 3 + c;
            if (std::fabs(high[i]) > 0.01f)
                gains.push_back((own[i] - smooth[i]) / high[i]);
        }
    });
    ASSERT_GT(gains.size(), 20u);
    for (float g : gains)
        EXPECT_NEAR(g, gains[0], 1e-3f);
    EXPECT_GT(gains[0], 0.05f);
    EXPECT_LT(gains[0], 0.9f);

    // Mode 3: the same detail where it is small; elsewhere cut to one limit
    // of either sign, the spike included.
    float limit = 0.0f;
    int same = 0, cut = 0;
    forDeepInside(30, 30, 7.0f, 3.0f, s.w, s.h, [&](int x, int y) {
        for (int c = 0; c < 3; ++c) {
            const size_t i = (size_t(y) * s.w + x) * 3 + c;
            const float a = own[i] - smooth[i], b = clamped[i] - smooth[i];
            if (std::fabs(a - b) < 1e-6f) {
                ++same;
                continue;
            }
            ++cut;
            if (limit == 0.0f)
                limit = std::fabs(b);
            EXPECT_NEAR(std::fabs(b), limit, 1e-5f);
            EXPECT_GT(std::fabs(a), limit);
            EXPECT_EQ(a > 0, b > 0);
        }
    });
    EXPECT_GT(same, 20);
    EXPECT_GT(cut, 0);
    const size_t spike = (size_t(30) * s.w + 30) * 3;
    EXPECT_NEAR(clamped[spike] - smooth[spike], limit, 1e-5f);
}

// A blemish too large for any shifted copy to fit: mode 1 adds its own high
// band at full strength, modes 2 and 3 (no donor level) add nothing.
TEST(BlemishFill, NoValidDonor)
{
    Scene s(30, 30);
    addNoise(s, 0.5f, 0.05f, 5);
    s.markDisk(15, 15, 11.0f);
    const std::vector<float> smooth = s.fill(kTextureNone);
    const std::vector<float> donor = s.fill(kTextureDonor);
    const std::vector<float> high = s.highBand();
    forDeepInside(15, 15, 11.0f, 3.0f, s.w, s.h, [&](int x, int y) {
        for (int c = 0; c < 3; ++c) {
            const size_t i = (size_t(y) * s.w + x) * 3 + c;
            ASSERT_NEAR(donor[i] - smooth[i], high[i], 1e-6f);
        }
    });
    for (int mode : {kTextureOwn, kTextureOwnClamped})
        EXPECT_EQ(s.fill(mode), smooth) << mode;
}

// Borders: a blemish at the top-left corner takes its texture from the right,
// below or below right; one in the last column leaves that column to the
// texture step alone.
TEST(BlemishFill, BorderBlemishes)
{
    {
        Scene s(40, 40);
        addNoise(s, 0.5f, 0.05f, 6);
        s.markDisk(2, 2, 3.0f);
        const std::vector<float> smooth = s.fill(kTextureNone);
        const std::vector<float> donor = s.fill(kTextureDonor);
        const std::vector<float> high = s.highBand();
        // Hole bounds after dilation: x 0..6, y 0..6, so the offsets are 6.
        int chosen = -1, count = 0;
        const int offsets[3][2] = {{6, 0}, {0, 6}, {6, 6}};
        for (int k = 0; k < 3; ++k) {
            bool all = true;
            const int x = 2, y = 2;  // weight 1 in the middle of the blemish
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * s.w + x) * 3 + c;
                const size_t j = (size_t(y + offsets[k][1]) * s.w + x + offsets[k][0]) * 3 + c;
                all = all && std::fabs((donor[i] - smooth[i]) - high[j]) < 1e-6f;
            }
            if (all) {
                chosen = k;
                ++count;
            }
        }
        EXPECT_EQ(count, 1) << chosen;
    }
    // A red spot cut by the last column or the last row is filled up to the
    // edge, as one cut by the first: the smooth fill there takes the skin's
    // tone, not the spot's.
    const struct {
        const char* edge;
        int cx, cy, ex, ey;  // the spot's middle and the edge pixel looked at
    } edges[] = {
        {"last column", 38, 15, 39, 15},
        {"last row", 20, 28, 20, 29},
    };
    for (const auto& e : edges) {
        SCOPED_TRACE(e.edge);
        Scene s(40, 30);
        addNoise(s, 0.5f, 0.02f, 7);
        s.markDisk(e.cx, e.cy, 3.0f);
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x)
                if (std::hypot(float(x - e.cx), float(y - e.cy)) <= 3.0f) {
                    s.at(x, y, 0) = 0.9f;
                    s.at(x, y, 1) = s.at(x, y, 2) = 0.2f;
                }
        const std::vector<float> smooth = s.fill(kTextureNone);
        const size_t edge = (size_t(e.ey) * s.w + e.ex) * 3;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(smooth[edge + c], 0.5f, 0.05f) << "channel " << c;
    }
}

TEST(BlemishFill, ResultsAreNeverNegative)
{
    Scene s(50, 50);
    addNoise(s, 0.04f, 0.04f, 8);
    s.markDisk(25, 25, 6.0f);
    for (int mode : {kTextureDonor, kTextureOwn}) {
        const std::vector<float> out = s.fill(mode, 1.0f);
        int zeros = 0;
        for (float v : out) {
            EXPECT_GE(v, 0.0f);
            zeros += v == 0.0f;
        }
        EXPECT_GT(zeros, 0) << mode;
    }
}

// A float host's photo may hold NaN or infinite values. One such pixel far
// from the blemish must not reach its repair: the fill stays what it is
// without that pixel, in every texture mode.
TEST(BlemishFill, ANonFiniteValueFarAwayLeavesTheRepairAlone)
{
    Scene clean(160, 60), s(160, 60);
    for (Scene* scene : {&clean, &s}) {
        addNoise(*scene, 0.6f, 0.03f, 12);
        scene->markDisk(130, 30, 5.0f);
    }
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        s.at(4, 5, 1) = bad;
        for (int mode : {kTextureNone, kTextureDonor, kTextureOwn, kTextureOwnClamped}) {
            SCOPED_TRACE("value " + std::to_string(bad) + ", mode " + std::to_string(mode));
            const std::vector<float> expected = clean.fill(mode);
            const std::vector<float> out = s.fill(mode);
            for (int y = 20; y < 40; ++y)
                for (int x = 120; x < 140; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const size_t i = (size_t(y) * s.w + x) * 3 + c;
                        ASSERT_NEAR(out[i], expected[i], 1e-6f) << x << "," << y;
                    }
        }
    }
}

namespace {
struct Bad {
    int x, y;  // the blemish is a disk of radius 5 about (40, 30)
    const char* where;
};
const Bad kBadPlaces[] = {{33, 30, "ring, left"}, {40, 37, "ring, below"}, {28, 30, "donor"},
                          {41, 29, "inside"}, {40, 34, "inside"}};
}  // namespace

// A NaN or infinite value beside a blemish, or in it (a float host's photo,
// a float file) is no skin to rest the repair on or take texture from: the
// repair stays skin in every texture mode. Such a value in the ring made
// the whole membrane NaN, which the texture step turned into 0 (a black or
// coloured blemish); inside the blemish it is repaired with the rest.
TEST(BlemishFill, NonFiniteValuesBesideOrInsideABlemishLeaveItsRepairSkin)
{
    for (const Bad& bad : kBadPlaces) {
        for (float value : {NAN, INFINITY, -INFINITY}) {
            Scene s(80, 60);
            addNoise(s, 0.6f, 0.03f, 5);
            s.markDisk(40, 30, 5.0f);
            for (int c = 0; c < 3; ++c)
                s.at(bad.x, bad.y, c) = c == 1 ? value : 0.6f;
            const bool inside = std::string(bad.where) == "inside";
            for (int mode : {kTextureNone, kTextureDonor, kTextureOwn, kTextureOwnClamped}) {
                SCOPED_TRACE(std::string(bad.where) + ", value " + std::to_string(value) + ", mode " +
                             std::to_string(mode));
                const std::vector<float> out = s.fill(mode);
                for (int y = 20; y < 41; ++y) {
                    for (int x = 30; x < 51; ++x) {
                        if (!inside && x == bad.x && y == bad.y)
                            continue;  // not the blemish's: left as it was
                        for (int c = 0; c < 3; ++c) {
                            const float v = out[(size_t(y) * s.w + x) * 3 + c];
                            ASSERT_TRUE(v > 0.45f && v < 0.75f) << x << "," << y << " channel " << c << ": " << v;
                        }
                    }
                }
                if (!inside) {
                    EXPECT_EQ(std::isnan(out[(size_t(bad.y) * s.w + bad.x) * 3 + 1]), std::isnan(value));
                }
            }
        }
    }
}

// Finite values near the float limit (a float host's buffer) beside a
// blemish or in it: the membrane rests on them or starts from them, and its
// values stay numbers above the skin around. The sum of a pixel's four
// neighbours overflowed from about 1e38, which made the membrane NaN. (The
// texture modes then take detail from a low band that such values make huge
// all around, so their detail may clamp at 0: that is the band split's
// arithmetic, not an overflow.)
TEST(BlemishFill, HugeValuesBesideOrInsideABlemishKeepItsMembraneFinite)
{
    for (const Bad& bad : kBadPlaces) {
        if (std::string(bad.where) == "donor")
            continue;  // not in the membrane's region
        for (float value : {FLT_MAX, 1e38f}) {
            Scene s(80, 60);
            addNoise(s, 0.6f, 0.03f, 5);
            s.markDisk(40, 30, 5.0f);
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    s.at(bad.x + dx, bad.y + dy, 1) = value;
            SCOPED_TRACE(std::string(bad.where) + ", value " + std::to_string(value));
            const std::vector<float> out = s.fill(kTextureNone);
            for (int y = 20; y < 41; ++y)
                for (int x = 30; x < 51; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const float v = out[(size_t(y) * s.w + x) * 3 + c];
                        ASSERT_TRUE(std::isfinite(v) && v > 0.45f) << x << "," << y << " channel " << c << ": " << v;
                    }
        }
    }
}

TEST(BlemishFill, RejectsMismatchedArguments)
{
    Scene s(10, 10);
    std::vector<float> dst = s.photo;
    LabelMap wrong(10, 9, 1, 0);
    EXPECT_FALSE(velkMask(s.photo.data(), dst.data(), wrong.img, 10, 10, 0.5f, 1));
    EXPECT_FALSE(velkMask(nullptr, dst.data(), s.marks.img, 10, 10, 0.5f, 1));
    EXPECT_FALSE(velkMask(s.photo.data(), dst.data(), s.marks.img, 0, 10, 0.5f, 1));
}

namespace {

struct GoldenRun {
    uint64_t image;
    uint64_t labels;
};

// The labels' checksum as 64-bit values, whatever the map's own width.
uint64_t labelChecksum(const BlemishLabelMap& labels)
{
    const std::vector<uint64_t> wide(labels.data, labels.data + labels.pixelCount());
    return skin_fixture::fnv1a(wide.data(), wide.size() * sizeof(uint64_t));
}

GoldenRun goldenRun(int textureMode)
{
    const skin_fixture::Scene scene = skin_fixture::makeScene(320, 240, 90, 3, 16, 2024);
    std::vector<float> dst = scene.photo;
    LabelMap labels(scene.width, scene.height, 1, 0);
    for (size_t i = 0; i < scene.mask.size(); ++i)
        labels.img.data[i] = scene.mask[i];
    velkMask(const_cast<float*>(scene.photo.data()), dst.data(), labels.img, scene.width, scene.height,
             0.6f, textureMode);
    return {skin_fixture::fnv1a(dst.data(), dst.size() * sizeof(float)),
            labelChecksum(labels.img)};
}

}  // namespace

// Bit-exact results on a seeded skin photo with many blemishes, so that
// later speed work cannot change what the user sees.
TEST(BlemishFill, GoldenChecksums)
{
    struct Case {
        int mode;
        uint64_t image;
    };
    const uint64_t labels = 0x16b4743db0394c0aull;
    const Case cases[] = {{0, 0x1f1cc690fa0c8defull},
                          {1, 0x4969592cd55546c9ull},
                          {2, 0xc918a7e62ad465ffull},
                          {3, 0xbbef842b6f2f4c37ull}};
    for (const Case& c : cases) {
        const GoldenRun run = goldenRun(c.mode);
        EXPECT_EQ(run.image, c.image) << "mode " << c.mode << std::hex << " 0x" << run.image;
        EXPECT_EQ(run.labels, labels) << std::hex << " 0x" << run.labels;
    }
}

// Two fills on two threads at once give what each gives alone.
TEST(BlemishFill, ConcurrentFillsDoNotShareState)
{
    const GoldenRun alone1 = goldenRun(1), alone3 = goldenRun(3);
    GoldenRun a{}, b{};
    std::thread t1([&] { a = goldenRun(1); });
    std::thread t2([&] { b = goldenRun(3); });
    t1.join();
    t2.join();
    EXPECT_EQ(a.image, alone1.image);
    EXPECT_EQ(b.image, alone3.image);
}

// One huge blemish: the flood fill's depth limit must hold on a worker
// thread with a small stack.
TEST(BlemishFill, AllMarkedMegapixelOnASmallStack)
{
    struct Job {
        Scene scene{1000, 1000};
        bool ok = false;
    } job;
    for (int y = 0; y < 1000; ++y)
        for (int x = 0; x < 1000; ++x) {
            job.scene.marks.at(x, y) = 255;
            for (int c = 0; c < 3; ++c)  // flat: the solver settles at once
                job.scene.at(x, y, c) = 0.5f;
        }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        Job* j = static_cast<Job*>(p);
        std::vector<float> dst = j->scene.photo;
        j->ok = velkMask(j->scene.photo.data(), dst.data(), j->scene.marks.img, 1000, 1000, 0.5f, 1);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(job.ok);
}

// Images too small for rings, regions or donors: every mode still runs
// within the image and leaves finite, non-negative values.
TEST(BlemishFill, TinyImages)
{
    struct Size {
        int w, h;
    };
    for (const Size size : {Size{1, 1}, Size{2, 2}, Size{3, 3}, Size{1, 10}, Size{10, 1}, Size{4, 3}, Size{7, 5}}) {
        for (bool allMarked : {false, true}) {
            Scene s(size.w, size.h);
            addNoise(s, 0.5f, 0.05f, 9);
            for (int y = 0; y < size.h; ++y)
                for (int x = 0; x < size.w; ++x)
                    if (allMarked || (x == size.w / 2 && y == size.h / 2))
                        s.marks.at(x, y) = 255;
            for (int mode = 0; mode <= 4; ++mode) {
                const std::vector<float> out = s.fill(mode);
                for (float v : out)
                    ASSERT_TRUE(std::isfinite(v) && v >= 0.0f) << size.w << "x" << size.h << " mode " << mode;
            }
        }
    }
}

// A repair of few blemishes without a kept low band blurs the photo around
// each blemish only. It must read the same low band as the photo-wide one,
// also where a blemish's surroundings are cut by the photo's border, and in
// every texture mode.
TEST(BlemishFill, LowBandAroundEachBlemishMatchesThePhotoWideOne)
{
    const int w = 900, h = 700;
    skin_fixture::Scene scene = skin_fixture::makeScene(w, h, 6, 5, 30, 31);
    // Two more blemishes against the corners.
    for (auto [cx, cy] : {std::pair{3, 4}, std::pair{w - 5, h - 3}})
        for (int y = cy - 3; y <= cy + 3; ++y)
            for (int x = cx - 3; x <= cx + 3; ++x)
                if (x >= 0 && y >= 0 && x < w && y < h) {
                    scene.mask[size_t(y) * w + x] = 255;
                    for (int c = 0; c < 3; ++c)
                        scene.photo[(size_t(y) * w + x) * 3 + c] *= 0.8f;
                }
    for (int mode : {1, 2, 3}) {
        auto repair = [&](TiledBlur* kept) {
            std::vector<float> dst = scene.photo;
            LabelMap labels(w, h, 1, 0);
            for (size_t i = 0; i < scene.mask.size(); ++i)
                labels.img.data[i] = scene.mask[i];
            EXPECT_TRUE(velkMask(scene.photo.data(), dst.data(), labels.img, w, h, 0.6f, mode, kept, nullptr));
            return dst;
        };
        TiledBlur photoWide;
        const std::vector<float> reference = repair(&photoWide);
        const std::vector<float> own = repair(nullptr);
        float largest = 0.0f;
        size_t changed = 0;
        for (size_t i = 0; i < reference.size(); ++i) {
            largest = std::max(largest, std::fabs(own[i] - reference[i]));
            changed += reference[i] != scene.photo[i];
        }
        EXPECT_GT(changed, 300u) << "mode " << mode;
        EXPECT_LT(largest, 1e-5f) << "mode " << mode;
    }
}
