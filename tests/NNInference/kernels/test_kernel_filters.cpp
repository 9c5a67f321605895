// The image-filter kernel texts on the device against C++ references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/NNInference/kernel_harness.h"
#include "tests/NNInference/model_fixture.h"
#include "tests/support/model_writer.h"

namespace {

using kernel_program::MacroValues;

// A 7 x 5 image with three channels, 105 floats in all, interleaved per pixel so that value (x, y,
// c) sits at index (x + y * W) * C + c.
constexpr int W = 7, H = 5, C = 3;
constexpr size_t kCount = size_t(W) * H * C;

// Every input slot and the output get the same channel count on the 7 x 5 image. The other macro
// fields keep their MacroValues defaults.
MacroValues rgbMacros(int channels = C)
{
    MacroValues v;
    v.inputChannels[0] = v.inputChannels[1] = v.inputChannels[2] = channels;
    v.outputChannels = channels;
    v.inputWidth = W;
    v.inputHeight = H;
    return v;
}

// This is an absolute comparison, and the negated form makes a NaN count as a mismatch. Only the
// first five mismatches are reported, and a size mismatch stops the helper before any element is
// read.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what,
                float tolerance = 1e-4f)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    int reported = 0;
    for (size_t i = 0; i < actual.size(); ++i)
        if (!(std::fabs(actual[i] - expected[i]) <= tolerance) && reported++ < 5)
            ADD_FAILURE() << what << ": element " << i << " is " << actual[i] << ", expected " << expected[i];
}

// Blends v toward the running state s by weight 1 - k, then limits the change to t either side of
// v. Example: v 0.5, s 1.0, k 0.767 and t 0.1 give 0.3835 + 0.233 = 0.6165, cut to 0.6. With t 0
// the result is always v.
float limited(float v, float s, float k, float t)
{
    float b = v * k + s * (1 - k);
    if (b > v + t)
        b = v + t;
    if (b < v - t)
        b = v - t;
    return b;
}

// Forward then backward recursive filter along `count` values `stride` apart.
void iirLine(const float* in, float* out, int count, int stride, float k, float t)
{
    // Seeding with the first sample makes the first forward output equal the input there. The
    // backward pass starts from the last forward output and runs over the forward results, so it
    // leaves the last element as the forward pass wrote it.
    float s = in[0];
    for (int i = 0; i < count; ++i)
        s = out[i * stride] = limited(in[i * stride], s, k, t);
    for (int i = count - 1; i >= 0; --i)
        s = out[i * stride] = limited(out[i * stride], s, k, t);
}

// Truncating quantiser from [0, 1] to 0 .. levels - 1, clamped outside that range. With 256
// levels, 0.5 gives 127, 1.0 gives 255 and any negative value gives 0.
int level(float v, int levels) { return std::clamp(int(v * float(levels - 1)), 0, levels - 1); }

// Threshold-limited median: size = the window samples whose level lies in
// [lo, hi]; the median is the lowest level m in [lo, hi] at which the count of
// samples with level in [lo, m] reaches size div 2 (m = lo when that is 0).
std::vector<float> referenceMedian(const std::vector<float>& in, int r, float t, bool lumaOnly)
{
    // A copy of the input, so in the luma-only case channels 1 and 2 keep their values exactly.
    std::vector<float> out(in);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < (lumaOnly ? 1 : C); ++c) {
                const int cur = level(in[(x + y * W) * C + c], 256);
                // The threshold counts in levels and is truncated: level 100 with t 40 gives lo 60
                // and hi 140, and the results are clipped to 0 and 255.
                const int lo = std::max(int(float(cur) - t), 0), hi = std::min(int(float(cur) + t), 255);
                // Counts window samples whose level lies in [from, to]. Coordinates are clamped,
                // so at a border the edge pixel is counted once for each neighbour outside the
                // image.
                auto countIn = [&](int from, int to) {
                    int n = 0;
                    for (int dy = -r; dy <= r; ++dy)
                        for (int dx = -r; dx <= r; ++dx) {
                            const int l =
                                level(in[(std::clamp(x + dx, 0, W - 1) + std::clamp(y + dy, 0, H - 1) * W) * C + c], 256);
                            n += l >= from && l <= to;
                        }
                    return n;
                };
                const int target = countIn(lo, hi) / 2;
                int m = lo;
                // The loop stops at hi at the latest, since countIn(lo, hi) is at least target.
                // Radius 1 with a huge threshold gives 9 samples and target 4, so m is the fourth
                // smallest level. Threshold 0 gives lo = hi = cur, so m = cur.
                while (countIn(lo, m) < target)
                    ++m;
                out[(x + y * W) * C + c] = float(m) / 255.0f;
            }
    return out;
}

// Weighted mean of the window levels within 2t of the current level. The weight is 16 up to a
// distance t and falls linearly to 0 at 2t, truncated to int. Example with t 8: distances 0 to 8
// weigh 16, 12 weighs 8 and 16 weighs 0. Only positive thresholds are passed here.
std::vector<float> referenceBox(const std::vector<float>& in, int r, float t)
{
    std::vector<float> out(in);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < C; ++c) {
                const int cur = level(in[(x + y * W) * C + c], 256);
                float weighted = 0, total = 0;
                for (int dy = -r; dy <= r; ++dy)
                    for (int dx = -r; dx <= r; ++dx) {
                        const int l = level(in[(std::clamp(x + dx, 0, W - 1) + std::clamp(y + dy, 0, H - 1) * W) * C + c], 256);
                        if (std::abs(l - cur) > 2 * t)
                            continue;
                        const int w = std::min(16, std::max(0, int(32.0f - std::fabs(float(cur - l)) * 16.0f / t)));
                        weighted += float(w * l);
                        total += float(w);
                    }
                // max(1, total) guards the division. With a positive threshold the centre sample
                // alone already weighs 16. Dividing by 255 maps levels back to [0, 1].
                out[(x + y * W) * C + c] = weighted / std::max(1.0f, total) / 255.0f;
            }
    return out;
}

// Runs a one-input row filter (one work item per row) with two float arguments.
std::vector<float> runRowFilter(const std::string& text, const std::vector<float>& in, float a, float b)
{
    // Builds a fresh harness per call and launches H work items, one per row, with input, output,
    // C twice, W and the two floats. EXPECT is used because an ASSERT cannot sit in a function
    // returning a vector.
    KernelHarness h(text, rgbMacros());
    EXPECT_TRUE(h.built()) << h.errors();
    cl_mem dst = h.buffer(in.size());
    h.args(0, h.buffer(in), dst, C, C, W, a, b);
    EXPECT_TRUE(h.run(0, H));
    return h.read(dst, in.size());
}

}  // namespace

TEST(KernelFilters, RecursiveBlur)
{
    const auto in = testValues(kCount, 31, 0.0f, 1.0f);
    // Three cases: an ordinary blend with a small limit, a limit of 1e6 that never binds so the
    // plain recursive filter is compared, and t 0 where every output must equal its input.
    for (auto [k, t] : {std::pair{0.767f, 0.1f}, std::pair{0.2f, 1e6f}, std::pair{0.5f, 0.0f}}) {
        std::vector<float> horizontal(kCount), vertical(kCount);
        // Both references start from the input, so each kernel is checked on its own here rather
        // than chained.
        for (int y = 0; y < H; ++y)
            for (int c = 0; c < C; ++c)
                iirLine(&in[y * W * C + c], &horizontal[y * W * C + c], W, C, k, t);
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < C; ++c)
                iirLine(&in[x * C + c], &vertical[x * C + c], H, W * C, k, t);
        const std::string what = "k " + std::to_string(k) + " t " + std::to_string(t);
        expectNear(runRowFilter(kernel_iir_blur_horizontal, in, k, t), horizontal, "horizontal " + what);

        KernelHarness v(kernel_iir_blur_vertical, rgbMacros());
        ASSERT_TRUE(v.built()) << v.errors();
        cl_mem buffer = v.buffer(in);  // in place, as the blur layer runs it
        // The vertical kernel gets H as its line length and runs W items, one per column.
        v.args(0, buffer, buffer, C, C, H, k, t);
        ASSERT_TRUE(v.run(0, W));
        const auto actual = v.read(buffer, kCount);
        expectNear(actual, vertical, "vertical " + what);
        // With zero tolerance, a threshold of 0 must reproduce the input bit for bit.
        if (t == 0.0f)
            expectNear(actual, in, "threshold 0 keeps the input", 0.0f);
    }
}

TEST(KernelFilters, Bilateral)
{
    const auto in = testValues(kCount, 32, 0.0f, 1.0f);
    const float sigma = 1.3f, inv = 4.0f;
    std::vector<float> expected(in);
    auto at = [&](int x, int y, int c) { return in[(std::clamp(x, 0, W - 1) + std::clamp(y, 0, H - 1) * W) * C + c]; };
    // int(min(50, 2 * 1.3)) = 2, so the reference uses a 5 x 5 window with clamped coordinates.
    // The cap of 50 matters only for large sigma.
    const int halo = int(std::min(50.0f, 2 * sigma));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            double sum[3] = {0, 0, 0}, total = 0;
            for (int dx = -halo; dx <= halo; ++dx)
                for (int dy = -halo; dy <= halo; ++dy) {
                    // The colour distance is the sum of absolute channel differences. It enters
                    // the weight as exp(-0.5 * d * d * inv) next to the spatial Gaussian, with
                    // sums kept in double.
                    float d = 0;
                    for (int c = 0; c < 3; ++c)
                        d += std::fabs(at(x, y, c) - at(x + dx, y + dy, c));
                    const double w = std::exp(-(dx * dx + dy * dy) * 0.5 / (sigma * sigma)) * std::exp(-0.5 * d * d * inv);
                    for (int c = 0; c < 3; ++c)
                        sum[c] += w * at(x + dx, y + dy, c);
                    total += w;
                }
            for (int c = 0; c < 3; ++c)
                expected[(x + y * W) * C + c] = float(sum[c] / total);
        }
    // The reference is computed once, for sigma 1.3. The zero and negative runs are compared with
    // the input instead.
    for (float s : {sigma, 0.0f, -1.0f}) {
        KernelHarness h(kernel_bilateral_filter, rgbMacros());
        ASSERT_TRUE(h.built()) << h.errors();
        cl_mem dst = h.buffer(kCount);
        // Arguments: input, output, C twice, W, H, sigma and inv, with one work item per pixel.
        h.args(0, h.buffer(in), dst, C, C, W, H, s, inv);
        ASSERT_TRUE(h.run(0, W, H));
        // A sigma of zero or below leaves the image as it is.
        expectNear(h.read(dst, kCount), s > 0 ? expected : in, "bilateral sigma " + std::to_string(s));
    }
}

TEST(KernelFilters, MedianFilters)
{
    auto in = testValues(kCount, 33, 0.0f, 1.0f);
    // A level-0 value at the corner pixel, which clamped windows at that corner count several
    // times.
    in[0] = 0.0f;
    // Radius 3 gives a 7 x 7 window, taller than the 5-row image, so clamping acts on both sides
    // at once. Threshold 0 reduces the filter to quantisation.
    for (auto [radius, threshold] : {std::pair{1, 1000.0f}, std::pair{2, 40.0f}, std::pair{1, 0.0f}, std::pair{3, 5.0f}}) {
        const std::string what = "radius " + std::to_string(radius) + " threshold " + std::to_string(threshold);
        expectNear(runRowFilter(kernel_median_filter, in, float(radius), threshold),
                   referenceMedian(in, radius, threshold, false), "median " + what);
        const auto luma = runRowFilter(kernel_median_luma_filter, in, float(radius), threshold);
        expectNear(luma, referenceMedian(in, radius, threshold, true), "luma median " + what);
        for (size_t p = 0; p < size_t(W) * H; ++p) {
            // Exact equality: the luma filter must not change channels 1 and 2.
            EXPECT_EQ(luma[p * 3 + 1], in[p * 3 + 1]);
            EXPECT_EQ(luma[p * 3 + 2], in[p * 3 + 2]);
        }
    }
    // Large threshold, radius 1: the fourth smallest of the nine quantised
    // values of the 3 x 3 window around an inner pixel.
    const auto wide = runRowFilter(kernel_median_filter, in, 1.0f, 1000.0f);
    // Inner pixels, so the 3 x 3 window needs no clamping. window[3] is the fourth smallest,
    // matching target 9 / 2 = 4.
    for (auto [x, y] : {std::pair{3, 2}, std::pair{1, 1}})
        for (int c = 0; c < C; ++c) {
            std::vector<int> window;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    window.push_back(level(in[(x + dx + (y + dy) * W) * C + c], 256));
            std::sort(window.begin(), window.end());
            EXPECT_FLOAT_EQ(wide[(x + y * W) * C + c], float(window[3]) / 255.0f) << x << "," << y << " channel " << c;
        }
    // Threshold 0: each value quantised to its level.
    const auto quantised = runRowFilter(kernel_median_filter, in, 2.0f, 0.0f);
    for (size_t i = 0; i < kCount; ++i)
        EXPECT_FLOAT_EQ(quantised[i], float(level(in[i], 256)) / 255.0f);
    // A constant row stays constant.
    const std::vector<float> constant(kCount, 0.5f);
    expectNear(runRowFilter(kernel_median_filter, constant, 2.0f, 10.0f), referenceMedian(constant, 2, 10.0f, false),
               "constant");
}

TEST(KernelFilters, BoxFilter)
{
    const auto in = testValues(kCount, 34, 0.0f, 1.0f);
    // Thresholds whose weight steps fall between whole levels, so fast math
    // rounds them like the reference.
    for (auto [radius, threshold] : {std::pair{1, 29.7f}, std::pair{2, 8.0f}, std::pair{3, 300.0f}})
        expectNear(runRowFilter(kernel_boxrgb_filter, in, float(radius), threshold),
                   referenceBox(in, radius, threshold),
                   "box radius " + std::to_string(radius) + " threshold " + std::to_string(threshold));
    // A threshold of zero or below keeps the current level only.
    for (float threshold : {0.0f, -3.0f}) {
        // Compared with the quantised input directly, without going through referenceBox.
        const auto out = runRowFilter(kernel_boxrgb_filter, in, 2.0f, threshold);
        for (size_t i = 0; i < kCount; ++i)
            EXPECT_FLOAT_EQ(out[i], float(level(in[i], 256)) / 255.0f) << i;
    }
}

TEST(KernelFilters, ColourConversionRoundTrip)
{
    const auto in = testValues(kCount, 35, 0.0f, 1.0f);
    // Both texts share one program. Kernel 0 converts to YUV and kernel 1 back, and the YUV buffer
    // written by the first launch feeds the second.
    KernelHarness h({{kernel_rgb2yuv, "toYuv"}, {kernel_yuv2rgb, "toRgb"}}, rgbMacros());
    ASSERT_TRUE(h.built()) << h.errors();
    cl_mem src = h.buffer(in), yuv = h.buffer(kCount), back = h.buffer(kCount);
    h.args(0, src, yuv);
    ASSERT_TRUE(h.run(0, W, H));
    h.args(1, yuv, back);
    ASSERT_TRUE(h.run(1, W, H));
    const auto y = h.read(yuv, kCount);
    // Channel 0 of the first YUV pixel must be the weighted luma 0.299 R + 0.587 G + 0.114 B.
    EXPECT_NEAR(y[0], 0.299f * in[0] + 0.587f * in[1] + 0.114f * in[2], 1e-5f);
    // The tolerance is looser because two conversions run in sequence.
    expectNear(h.read(back, kCount), in, "rgb -> yuv -> rgb", 1e-3f);
}

TEST(KernelFilters, MixTwo)
{
    const auto src = testValues(kCount, 36, 0.0f, 1.0f);
    const auto detail = testValues(kCount, 37, -0.3f, 0.3f);
    struct Params {
        float mix1, mix2, bias, limit2, gate2, blackMask;
    } cases[] = {
        {1, 0, 0, 0.1f, 0.05f, 0},      // returns input 1
        {0.9f, 1.2f, 0.05f, 0.1f, 0.05f, 0.3f},
        {1, 1, 0, 1.0f, 10.0f, 0},      // every detail below the gate: halved
        {1, 1, 0, 0.0f, 0.05f, 0},      // a zero limit lets no detail through
    };
    for (const Params& q : cases) {
        std::vector<float> expected(kCount);
        for (size_t p = 0; p < size_t(W) * H; ++p) {
            float d[3] = {detail[p * 3], detail[p * 3 + 1], detail[p * 3 + 2]};
            const float* s = &src[p * 3];
            // Detail luminance counts green twice. A limit of zero or below, or NaN, drops the
            // detail. Otherwise a luminance beyond plus or minus limit2 scales the detail so its
            // luminance lands on the limit: m 0.2 with limit 0.1 halves each channel.
            float m = (d[0] + 2 * d[1] + d[2]) / 4;
            if (!(q.limit2 > 0))
                d[0] = d[1] = d[2] = 0;
            else if (m > q.limit2 || m < -q.limit2)
                for (float& v : d)
                    v *= q.limit2 / std::fabs(m);
            m = std::fabs(d[0] + 2 * d[1] + d[2]) / 4;
            // The gate is 0.5 below gate2 and 1 from 2 * gate2 upward. In between it is ((m - 2g)
            // * 1.5 + 2g) / m, which gives 0.5 at m = g and 1 at m = 2g, so the gate is
            // continuous.
            const float gate = m < q.gate2 ? 0.5f : (m < 2 * q.gate2 ? ((m - 2 * q.gate2) * 1.5f + 2 * q.gate2) / m : 1.0f);
            float a[3];
            for (int c = 0; c < 3; ++c)
                a[c] = s[c] * q.mix1 + q.bias;
            const float grey = (s[0] + 2 * s[1] + s[2]) / 4;
            // Dark pixels fade back to the source with w = 1 - (1 - grey / blackMask)^2, which is
            // 0 at black and 1 at the mask level. Grey 0.15 with mask 0.3 gives w 0.75. A mask at
            // or below 1e-6 turns this blend off.
            if (q.blackMask > 0.000001f && grey < q.blackMask) {
                const float qq = grey / q.blackMask, w = 1 - (1 - qq) * (1 - qq);
                for (int c = 0; c < 3; ++c)
                    a[c] = s[c] * (1 - w) + a[c] * w;
            }
            for (int c = 0; c < 3; ++c)
                expected[p * 3 + c] = a[c] + d[c] * gate * q.mix2;
        }
        KernelHarness h(kernel_mix2, rgbMacros());
        ASSERT_TRUE(h.built()) << h.errors();
        cl_mem dst = h.buffer(kCount);
        // Arguments: source, detail, output, C twice, W, then the six parameters in struct order,
        // with one work item per pixel.
        h.args(0, h.buffer(src), h.buffer(detail), dst, C, C, W, q.mix1, q.mix2, q.bias, q.limit2, q.gate2, q.blackMask);
        ASSERT_TRUE(h.run(0, W, H));
        expectNear(h.read(dst, kCount), expected, "mix2");
    }
}

TEST(KernelFilters, MixThree)
{
    const auto src = testValues(kCount, 38, 0.0f, 1.0f);
    const auto d2 = testValues(kCount, 39, -0.2f, 0.2f);
    const auto d3 = testValues(kCount, 40, -0.2f, 0.2f);
    // Tone curve with knee p: identity below p, slope k above p + w, and a cubic Hermite segment
    // between them from (p, slope 1) to (p1, slope k). At l = p + w the line gives p + w k + w (1
    // - k) / 2 = p1, so all three pieces join.
    auto curve = [](float l, float p) {
        const float w = 0.2f, k = 0.3f;
        if (l < p)
            return l;
        if (l > p + w)
            return (l - p) * k + p + w * (1 - k) / 2;
        const float u = (l - p) / w, p1 = p + w * (1 + k) / 2;
        return (2 * u * u * u - 3 * u * u + 1) * p + (u * u * u - 2 * u * u + u) * w + (-2 * u * u * u + 3 * u * u) * p1 +
               (u * u * u - u * u) * k * w;
    };
    // For sources in [0, 1], a stays at most 1.012 and lum below 1.27. Threshold 2 therefore takes
    // only the identity branch, while 0.5 and 0 exercise the cubic and linear parts.
    for (float threshold : {2.0f, 0.5f, 0.0f}) {
        std::vector<float> expected(kCount);
        for (size_t p = 0; p < size_t(W) * H; ++p) {
            float a[3];
            // The constants 0.9, 0.02 and 1.1 match the kernel arguments of the same values. d2
            // and d3 are weighted by the 0.7 and 0.4 arguments.
            for (int c = 0; c < 3; ++c)
                a[c] = (src[p * 3 + c] * 0.9f + 0.02f) * 1.1f;
            // Luminance adds half the largest channel to 0.125 R + 0.5 G + 0.125 B.
            const float lum = 0.125f * a[0] + 0.5f * a[1] + 0.125f * a[2] + 0.5f * std::max({a[0], a[1], a[2]});
            // Every channel moves by the same curve(lum) - lum, so the curve shifts brightness and
            // keeps the differences between channels.
            for (int c = 0; c < 3; ++c)
                expected[p * 3 + c] = a[c] + curve(lum, threshold) - lum + d2[p * 3 + c] * 0.7f + d3[p * 3 + c] * 0.4f;
        }
        KernelHarness h(kernel_mix3, rgbMacros());
        ASSERT_TRUE(h.built()) << h.errors();
        cl_mem dst = h.buffer(kCount);
        h.args(0, h.buffer(src), h.buffer(d2), h.buffer(d3), dst, C, C, W, 0.9f, 0.7f, 0.4f, 0.02f, 1.1f, threshold);
        ASSERT_TRUE(h.run(0, W, H));
        expectNear(h.read(dst, kCount), expected, "mix3 threshold " + std::to_string(threshold));
    }
}

// The blur layer derives its coefficient from the radius on the host and runs
// the row pass, then the column pass in place on its output.
TEST(KernelFilters, RecursiveBlurLayerRunsBothPassesWithItsCoefficient)
{
    // Each radius comes with the coefficient the reference uses for it, and the layer must derive
    // the same value from the radius alone.
    const auto in = testValues(kCount, 17, 0.0f, 1.0f);
    for (auto [radius, k] : {std::pair{2.0f, 0.76732695f}, std::pair{10.0f, 0.19891237f},
                             std::pair{1.0f, 0.9999f}}) {
        const float t = 0.1f;
        ModelWriter writer(5);
        writer.addInput(C);
        // The layer reads input 0 and carries two floats, the radius and the limit t.
        writer.addFloats("IIRB", {0}, {radius, t});
        LoadedModel m;
        ASSERT_TRUE(m.load(writer.bytes())) << m.reports;
        m.model.setInputsSizes({{W, H, C}});
        ASSERT_TRUE(m.model.calculateImageSizes(testDevice().context, testDevice().device, C)) << m.reports;
        ASSERT_TRUE(m.model.processImage(testDevice().queue, in.data(), false)) << m.reports;
        // Image 1 is read back as the layer's output, and its host copy supplies the first kCount
        // floats compared below.
        ASSERT_TRUE(m.model.images[1]->readFromGPU(testDevice().queue, nullptr));

        std::vector<float> horizontal(kCount), expected(kCount);
        for (int y = 0; y < H; ++y)
            for (int c = 0; c < C; ++c)
                iirLine(&in[y * W * C + c], &horizontal[y * W * C + c], W, C, k, t);
        // Unlike the RecursiveBlur test, the column pass here runs on the row pass's result, which
        // is the chained order the layer uses.
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < C; ++c)
                iirLine(&horizontal[x * C + c], &expected[x * C + c], H, W * C, k, t);
        const std::vector<float> actual(m.model.images[1]->hostCopy.begin(),
                                        m.model.images[1]->hostCopy.begin() + long(kCount));
        expectNear(actual, expected, "radius " + std::to_string(radius));
    }
}
