#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "retouch/pipeline_stages.h"

namespace {

// An owned image record freed at scope end.
template <typename T>
struct Owned {
    image_template<T> img;
    Owned(int w, int h, int c, T fill = T{}) : img(w, h, c)
    {
        std::fill(img.data, img.data + img.storageCount(), fill);
    }
    ~Owned() { img.release(); }
    T& at(int x, int y, int c = 0)
    {
        return img.data[(size_t(y) * img.width + x) * img.channels + c];
    }
};

}  // namespace

TEST(StageThreads, TenPartsCoverTheRangeOnce)
{
    // 71 values: chunk 8, the ninth part ends at 71 and the tenth starts past it.
    EXPECT_EQ(pipeline::stageChunk(71, 0).end, 8u);
    EXPECT_EQ(pipeline::stageChunk(71, 8).begin, 64u);
    EXPECT_EQ(pipeline::stageChunk(71, 8).end, 71u);
    EXPECT_EQ(pipeline::stageChunk(71, 9).begin, pipeline::stageChunk(71, 9).end);

    for (size_t n : {size_t{0}, size_t{1}, size_t{9}, size_t{10}, size_t{71}, size_t{1001}}) {
        std::vector<int> hits(n, 0);
        std::mutex lock;
        std::set<int> parts;
        pipeline::runInStageThreads(n, [&](int part, size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                ++hits[i];  // parts are disjoint: no lock needed here
            std::lock_guard<std::mutex> guard(lock);
            parts.insert(part);
        });
        EXPECT_EQ(parts.size(), size_t(pipeline::kStageThreads)) << n;
        EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](int h) { return h == 1; })) << n;
    }
}

TEST(Threshold, SensitivityTable)
{
    struct Case {
        float sensitivity;
        float threshold;
    };
    const Case cases[] = {
        {1.0f, 0.05f},  // 100 %
        {0.0f, 1.05f},  // 0 %: a map in [0, 1] marks nothing
        {0.5f, 0.55f},
        {5.0f, 0.05f},   // a host's strength above 100 % counts as 100 %
        {-3.0f, 1.05f},  // below 0 as 0
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(pipeline::blemishThreshold(c.sensitivity), c.threshold) << c.sensitivity;
}

TEST(Threshold, MarksAboveThresholdOverEveryPixel)
{
    // 71 pixels in one row: the last part is short and the tenth is empty;
    // every pixel must still be written, the tail included.
    Owned<float> map(71, 1, 1);
    for (int x = 0; x < 71; ++x)
        map.at(x, 0) = (x % 3 == 0) ? 0.9f : 0.1f;
    Owned<BlemishLabel> labels(71, 1, 1, BlemishLabel{77});  // stale values everywhere

    EXPECT_TRUE(pipeline::thresholdBlemishes(map.img, pipeline::blemishThreshold(0.5f), labels.img));
    for (int x = 0; x < 71; ++x)
        EXPECT_EQ(labels.at(x, 0), x % 3 == 0 ? BlemishLabel{255} : BlemishLabel{0}) << x;

    EXPECT_FALSE(pipeline::thresholdBlemishes(map.img, pipeline::blemishThreshold(0.0f), labels.img));
    for (int x = 0; x < 71; ++x)
        EXPECT_EQ(labels.at(x, 0), BlemishLabel{0}) << x;

    // Sensitivity 100 %: everything above 0.05.
    EXPECT_TRUE(pipeline::thresholdBlemishes(map.img, pipeline::blemishThreshold(1.0f), labels.img));
    EXPECT_TRUE(std::all_of(labels.img.data, labels.img.data + 71, [](BlemishLabel v) { return v == 255; }));
}

TEST(Threshold, RefusesAMapOfAnotherSize)
{
    Owned<float> map(10, 10, 1, 1.0f);
    Owned<BlemishLabel> labels(11, 10, 1, BlemishLabel{7});
    EXPECT_FALSE(pipeline::thresholdBlemishes(map.img, 0.05f, labels.img));
    EXPECT_EQ(labels.at(0, 0), BlemishLabel{7});
}

TEST(Threshold, MolesMixTable)
{
    // Pixel 0 is a blemish only, pixel 1 a mole only, pixel 2 both.
    Owned<float> net(3, 1, 2);
    const float values[] = {0.8f, 0.0f, 0.0f, 0.8f, 0.8f, 0.8f};
    std::copy(std::begin(values), std::end(values), net.img.data);
    struct Case {
        float moles;
        BlemishLabel expected[3];
    };
    const Case cases[] = {
        {0.0f, {255, 0, 255}},  // the first channel alone
        {1.0f, {0, 255, 255}},  // the second alone
        {0.5f, {0, 0, 255}},    // 0.4 each for the single ones
        {3.0f, {0, 255, 255}},  // clamped to 1
        {-1.0f, {255, 0, 255}}, // clamped to 0
    };
    for (const Case& c : cases) {
        Owned<float> mixed(1, 1, 1);
        ASSERT_TRUE(pipeline::mixMolesChannel(net.img, c.moles, mixed.img));
        ASSERT_EQ(mixed.img.width, 3);
        ASSERT_EQ(mixed.img.channels, 1);
        Owned<BlemishLabel> labels(3, 1, 1);
        pipeline::thresholdBlemishes(mixed.img, pipeline::blemishThreshold(0.5f), labels.img);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(labels.at(i, 0), c.expected[i]) << "moles " << c.moles << " pixel " << i;
    }
    Owned<float> oneChannel(3, 1, 1);
    Owned<float> mixed(1, 1, 1);
    EXPECT_FALSE(pipeline::mixMolesChannel(oneChannel.img, 0.5f, mixed.img));
}

// The re-runs' threshold writes only the blocks that can change. After
// every run, and after the later stages have spread the marks (the
// dilation), the next run must leave the label map as the whole-map
// threshold does: over sensitivities and moles mixes, with infinite and NaN
// values in a block beside a pixel that passes on the other channel.
TEST(Threshold, BlockThresholdMatchesTheWholeMapOverReruns)
{
    for (int channels : {1, 2}) {
        Owned<float> map(200, 150, channels, -0.1f);
        const int spots[][2] = {{3, 3}, {70, 20}, {130, 64}, {199, 149}, {64, 63}};
        for (const auto& p : spots)
            for (int c = 0; c < channels; ++c)
                map.at(p[0], p[1], c) = c == 0 ? 0.7f : 0.4f;
        // One block: channel 0 infinite at one pixel, NaN at another; the
        // mole channel passes at a third.
        map.at(150, 100, 0) = INFINITY;
        map.at(151, 100, 0) = NAN;
        if (channels == 2)
            map.at(152, 101, 1) = 0.9f;
        struct Step {
            float sensitivity, moles;
        };
        const Step steps[] = {{1.0f, 0.0f}, {0.5f, 0.0f}, {1.0f, 1.0f}, {0.0f, 0.0f},
                              {0.9f, 0.5f}, {1.0f, 0.0f}, {0.75f, 1.0f}, {1.0f, 0.3f}};
        pipeline::BlockThreshold block;
        Owned<BlemishLabel> ours(200, 150, 1), whole(200, 150, 1);
        for (const Step& step : steps) {
            const float t = pipeline::blemishThreshold(step.sensitivity);
            const bool found = block.run(map.img, step.moles, t, ours.img);
            const bool wholeFound = channels == 2
                                        ? pipeline::thresholdMixedBlemishes(map.img, step.moles, t, whole.img)
                                        : pipeline::thresholdBlemishes(map.img, t, whole.img);
            EXPECT_EQ(found, wholeFound) << channels << " " << step.sensitivity << " " << step.moles;
            ASSERT_TRUE(std::equal(ours.img.data, ours.img.data + 200 * 150, whole.img.data))
                << channels << " " << step.sensitivity << " " << step.moles;
            // What the fill makes of the marks: each spreads by a pixel.
            for (int y = 1; y + 1 < 150; ++y)
                for (int x = 1; x + 1 < 200; ++x)
                    if (whole.at(x, y) == pipeline::kThresholdMark)
                        ours.at(x + 1, y) = ours.at(x, y + 1) = ours.at(x - 1, y) = ours.at(x, y - 1) = 1;
        }
    }
}

TEST(HighPass, ConstantMapMarksNothingAndSpotsStandOut)
{
    Owned<float> constant(40, 30, 1, 0.9f);
    ASSERT_TRUE(pipeline::highPassProbabilityMap(constant.img));
    Owned<BlemishLabel> labels(40, 30, 1);
    EXPECT_FALSE(pipeline::thresholdBlemishes(constant.img, pipeline::blemishThreshold(1.0f), labels.img));

    Owned<float> spot(40, 30, 1, 0.2f);
    spot.at(20, 15) = 1.0f;
    ASSERT_TRUE(pipeline::highPassProbabilityMap(spot.img));
    EXPECT_GT(spot.at(20, 15), 0.7f);
    EXPECT_LT(std::abs(spot.at(0, 0)), 0.05f);

    image_template<float> none;
    EXPECT_FALSE(pipeline::highPassProbabilityMap(none));
}

TEST(BrushBlend, MaskZeroKeepsThePhotoAndHalfGivesTheMidpoint)
{
    Owned<float> photo(4, 2, 3);
    Owned<float> result(4, 2, 3);
    for (size_t i = 0; i < photo.img.storageCount(); ++i) {
        photo.img.data[i] = 0.1f + 0.013f * float(i);
        result.img.data[i] = 0.9f - 0.007f * float(i);
    }
    std::vector<float> repair(result.img.data, result.img.data + result.img.storageCount());
    // Pixel 0..1: 0 (original), 2..3: 128, 4..5: 255 (repair), 6..7: 64.
    const unsigned char mask[8] = {0, 0, 128, 128, 255, 255, 64, 64};
    pipeline::blendWithBrushMask(photo.img, mask, result.img);
    for (int p = 0; p < 8; ++p) {
        for (int c = 0; c < 3; ++c) {
            const size_t i = size_t(p) * 3 + c;
            const float f = mask[p] / 255.0f;
            if (mask[p] == 0) {
                EXPECT_EQ(std::memcmp(&result.img.data[i], &photo.img.data[i], sizeof(float)), 0);
            } else if (mask[p] == 255) {
                EXPECT_EQ(result.img.data[i], repair[i]);
            } else {
                EXPECT_NEAR(result.img.data[i], repair[i] * f + photo.img.data[i] * (1 - f), 1e-6f);
            }
            if (mask[p] == 128) {
                EXPECT_NEAR(result.img.data[i], 0.5f * (repair[i] + photo.img.data[i]), 0.01f);
            }
        }
    }
}

TEST(Preview, PaintsTheFalseColours)
{
    // A 4x2 photo shown 1:1; green channel 0.4 everywhere.
    Owned<float> photo(4, 2, 3, 0.4f);
    Owned<float> net(4, 2, 2, 0.0f);
    Owned<BlemishLabel> labels(4, 2, 1, BlemishLabel{0});
    Owned<float> display(4, 2, 4, -1.0f);
    std::vector<unsigned char> mask(8, 255);
    // (0,0) marked skin, (1,0) marked mole, (2,0) unmarked, (3,0) marked but
    // brushed out; row 1 unmarked with a half mask at (0,1).
    labels.at(0, 0) = labels.at(1, 0) = labels.at(3, 0) = 255;
    net.at(0, 0, 0) = 0.9f;
    net.at(1, 0, 0) = 0.2f;
    net.at(1, 0, 1) = 0.9f;
    mask[3] = 0;
    mask[4] = 0;

    pipeline::paintFalseColourPreview(photo.img, net.img, labels.img, mask.data(), display.img);
    auto px = [&](int x, int y) {
        return std::vector<float>{display.at(x, y, 0), display.at(x, y, 1), display.at(x, y, 2),
                                  display.at(x, y, 3)};
    };
    EXPECT_EQ(px(0, 0), (std::vector<float>{1, 1, 1, 1}));        // white
    EXPECT_EQ(px(1, 0), (std::vector<float>{0, 1, 0, 1}));        // green
    EXPECT_EQ(px(2, 0), (std::vector<float>{0.4f, 0, 0, 1}));     // red-tinted green channel
    EXPECT_EQ(px(3, 0), (std::vector<float>{0.4f, 0.4f, 0.4f, 1}));  // grey
    EXPECT_EQ(px(0, 1), (std::vector<float>{0.4f, 0.4f, 0.4f, 1}));
    EXPECT_EQ(px(1, 1), (std::vector<float>{0.4f, 0, 0, 1}));
}

TEST(Preview, ReducedDisplayAveragesTheGreenOfEachBox)
{
    // 8x4 photo onto a 4x2 display: boxes of 2x2, top-left pixel decides the
    // marks. The one-channel map never shows moles.
    Owned<float> photo(8, 4, 3, 0.0f);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            photo.at(x, y, 1) = float(x + 8 * y) / 32.0f;
    Owned<float> net(8, 4, 1, 0.9f);
    Owned<BlemishLabel> labels(8, 4, 1, BlemishLabel{0});
    labels.at(2, 0) = 255;  // top-left of box (1, 0)
    labels.at(5, 1) = 255;  // inside box (2, 0) but not its top-left
    std::vector<unsigned char> mask(32, 255);
    Owned<float> display(4, 2, 4);
    pipeline::paintFalseColourPreview(photo.img, net.img, labels.img, mask.data(), display.img);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            const float g = (photo.at(2 * x, 2 * y, 1) + photo.at(2 * x + 1, 2 * y, 1) +
                             photo.at(2 * x, 2 * y + 1, 1) + photo.at(2 * x + 1, 2 * y + 1, 1)) / 4;
            if (x == 1 && y == 0) {
                EXPECT_EQ(display.at(x, y, 0), 1.0f);
                EXPECT_EQ(display.at(x, y, 2), 1.0f);
            } else {
                EXPECT_NEAR(display.at(x, y, 0), g, 1e-6f) << x << "," << y;
                EXPECT_EQ(display.at(x, y, 1), 0.0f);
            }
        }
    }
}
