// The network-operator kernel texts run on the device against C++ references
// written from their definitions, on odd sizes (7 x 5) so that edges and
// strides show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "tests/NNInference/kernel_harness.h"

namespace {

using kernel_program::MacroValues;

constexpr float kTolerance = 1e-4f;

// The tolerance becomes relative once |expected| exceeds 1: an expected 250 allows 0.025, an
// expected 0.2 allows 1e-4. NaN fails, and only five mismatches are reported.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what,
                float tolerance = kTolerance)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    int reported = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        const float bound = tolerance * std::max(1.0f, std::fabs(expected[i]));
        if (!(std::fabs(actual[i] - expected[i]) <= bound) && reported++ < 5)
            ADD_FAILURE() << what << ": element " << i << " is " << actual[i] << ", expected " << expected[i];
    }
}

// Size of an interleaved image. count multiplies in size_t.
struct Shape {
    int width, height, channels;
    size_t count() const { return size_t(width) * height * channels; }
};

// Only the first input slot is filled. Tests with second or third inputs set those slots
// themselves, and the remaining fields keep their MacroValues defaults.
MacroValues macrosFor(const Shape& in, int outputChannels)
{
    MacroValues v;
    v.inputChannels[0] = in.channels;
    v.outputChannels = outputChannels;
    v.inputWidth = in.width;
    v.inputHeight = in.height;
    return v;
}

float relu(float x) { return x >= 0 ? x : 0; }

// Convolution reference: zero padding, centre x*S + o.
struct ConvCase {
    int inputChannels, strides, filterWidth, filterHeight, dilation;
    bool padding;
    int outputChannels = 6;  // more than 16 takes two passes of the kernel
};

// The output size is the input size divided by the stride, truncated: 41 / 2 = 20. Taps run from
// -(f / 2) to (f - 1) / 2, so an even filter of 4 spans -2 to 1. Samples outside the image add
// nothing (zero padding). Weights are laid out [oc][ky][kx][ic].
std::vector<float> referenceConv(const std::vector<float>& in, const Shape& s, const std::vector<float>& w,
                                 const std::vector<float>& b, int outC, const ConvCase& c, Shape& out)
{
    out = {s.width / c.strides, s.height / c.strides, outC};
    // The centre offset, taken from filterWidth for both axes. With padding, stride 2 gives (2 -
    // 1) / 2 = 0 for a 3-wide filter and (2 - 0) / 2 = 1 for a 4-wide one. Without padding it is
    // stride / 2: 1 for stride 2, 0 for stride 1.
    const int o = c.padding ? (c.strides - c.filterWidth % 2) / 2 : c.strides / 2;
    std::vector<float> r(out.count());
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int oc = 0; oc < outC; ++oc) {
                float sum = 0;
                for (int dy = -(c.filterHeight / 2); dy <= (c.filterHeight - 1) / 2; ++dy)
                    for (int dx = -(c.filterWidth / 2); dx <= (c.filterWidth - 1) / 2; ++dx) {
                        const int sx = x * c.strides + o + dx * c.dilation;
                        const int sy = y * c.strides + o + dy * c.dilation;
                        if (sx < 0 || sy < 0 || sx >= s.width || sy >= s.height)
                            continue;
                        const int ky = dy + c.filterHeight / 2, kx = dx + c.filterWidth / 2;
                        for (int ic = 0; ic < s.channels; ++ic)
                            sum += in[(sx + sy * s.width) * s.channels + ic] *
                                   w[((oc * c.filterHeight + ky) * c.filterWidth + kx) * s.channels + ic];
                    }
                // Bias, then relu, matching the activationRelu macro the test sets.
                r[(x + y * out.width) * outC + oc] = relu(sum + b[oc]);
            }
    return r;
}

}  // namespace

TEST(KernelNetworkOps, ConvolutionAgainstReference)
{
    // Fields in order: input channels, stride, filter width, filter height, dilation, padding and,
    // where given, output channels (default 6). The cases cover both channel counts, dilation 2,
    // an even 4 x 3 filter, a 1 x 3 filter and a 5 x 5 filter.
    const ConvCase cases[] = {
        {3, 1, 3, 3, 1, false}, {3, 2, 3, 3, 1, false}, {3, 2, 3, 3, 1, true}, {8, 1, 3, 3, 1, false},
        {8, 2, 3, 3, 1, false}, {8, 2, 3, 3, 1, true},  {3, 1, 3, 3, 2, false}, {8, 2, 4, 3, 1, true},
        {3, 1, 1, 3, 1, false}, {5, 1, 5, 5, 1, true},  {6, 1, 3, 3, 1, false, 12}, {8, 2, 3, 3, 1, false, 16},
        // Several passes over the input, the last one with a single vector.
        {8, 1, 3, 3, 1, false, 20}, {3, 2, 3, 3, 1, true, 40},
    };
    for (const ConvCase& c : cases) {
        const int outC = c.outputChannels;
        // Wide enough that every stride has work items inside the image as
        // well as at the borders and one past the right edge.
        const Shape s{41, 5, c.inputChannels};
        const auto in = testValues(s.count(), 1);
        // Weights in the reference layout, output channel major.
        const auto w = testValues(size_t(outC) * c.filterHeight * c.filterWidth * s.channels, 2);
        const auto b = testValues(outC, 3);
        Shape out{};
        const auto expected = referenceConv(in, s, w, b, outC, c, out);

        MacroValues m = macrosFor(s, outC);
        m.strides = c.strides;
        m.dilation = c.dilation;
        m.filterWidth = c.filterWidth;
        m.filterHeight = c.filterHeight;
        m.activation = "activationRelu";
        KernelHarness h(kernel_conv2dt, m, c.padding);
        ASSERT_TRUE(h.built()) << h.errors();
        cl_mem dst = h.buffer(out.count());
        // The helper rearranges the reference layout before upload, and the kernel reads only the
        // rearranged buffer.
        const auto deviceWeights =
            convolutionWeightsForDevice(w, outC, c.filterWidth, c.filterHeight, s.channels);
        cl_mem input = h.buffer(in);
        // The one input buffer fills all three input arguments. Weights, biases, the input and
        // output channel counts and the output width follow.
        h.args(0, input, input, input, dst, h.buffer(deviceWeights), h.buffer(b), s.channels, outC, out.width,
               s.channels, 0);
        // Each work item covers kConvolutionPixelsPerItem output pixels of a row, so the item
        // count is rounded up and the last item may reach past the right edge.
        const int items = (out.width + kConvolutionPixelsPerItem - 1) / kConvolutionPixelsPerItem;
        ASSERT_TRUE(h.run(0, items, out.height));
        expectNear(h.read(dst, out.count()), expected,
                   "conv C" + std::to_string(c.inputChannels) + " O" + std::to_string(outC) + " S" + std::to_string(c.strides) + " F" +
                       std::to_string(c.filterWidth) + "x" + std::to_string(c.filterHeight) + " D" +
                       std::to_string(c.dilation) + (c.padding ? " padding" : ""));
    }
}

TEST(KernelNetworkOps, PointWiseConvolutionSamplesWithoutCentring)
{
    for (const auto& [channels, outC] : {std::pair{3, 5}, std::pair{8, 12}}) {
        for (int strides : {1, 2}) {
            const Shape s{7, 5, channels};
            const auto in = testValues(s.count(), 4);
            const auto w = testValues(size_t(outC) * channels, 5);
            const auto b = testValues(outC, 6);
            // Point-wise sampling reads x * strides with no centring offset, unlike the
            // convolution's o. With stride 2 the 3 x 2 output reads columns 0, 2 and 4 and rows 0
            // and 2.
            const Shape out{s.width / strides, s.height / strides, outC};
            std::vector<float> expected(out.count());
            for (int y = 0; y < out.height; ++y)
                for (int x = 0; x < out.width; ++x)
                    for (int oc = 0; oc < outC; ++oc) {
                        // The expected output is linear: bias plus the weighted sum, with no
                        // activation applied.
                        float sum = b[oc];
                        for (int ic = 0; ic < channels; ++ic)
                            sum += in[(x * strides + y * strides * s.width) * channels + ic] * w[oc * channels + ic];
                        expected[(x + y * out.width) * outC + oc] = sum;
                    }
            MacroValues m = macrosFor(s, outC);
            m.strides = strides;
            m.filterWidth = m.filterHeight = 1;
            // The padding flag must not change a 1 x 1 convolution, so both builds are compared
            // with the same values.
            for (bool padding : {false, true}) {
                KernelHarness h(kernel_point_wise_conv, m, padding);
                ASSERT_TRUE(h.built()) << h.errors();
                cl_mem dst = h.buffer(out.count());
                h.args(0, h.buffer(in), dst, h.buffer(convolutionWeightsForDevice(w, outC, 1, 1, channels)),
                       h.buffer(b), channels, outC, out.width);
                // One work item per output pixel here, unlike the convolution's groups of pixels.
                ASSERT_TRUE(h.run(0, out.width, out.height));
                expectNear(h.read(dst, out.count()), expected, "point-wise C" + std::to_string(channels));
            }
        }
    }
}

TEST(KernelNetworkOps, DepthWiseAndSeparable)
{
    for (int channels : {3, 8}) {
        for (int strides : {1, 2}) {
            const Shape s{7, 5, channels};
            const Shape out{s.width / strides, s.height / strides, channels};
            // The centre offset of an unpadded 3-wide filter, as in referenceConv: 1 for stride 2,
            // 0 for stride 1.
            const int o = strides / 2;
            const auto in = testValues(s.count(), 7);
            // Depth-wise weights are laid out [ky][kx][channel], 9 per channel.
            const auto dw = testValues(size_t(9) * channels, 8);
            const auto b = testValues(channels, 9);
            const int outC = 4;
            const auto pw = testValues(size_t(outC) * channels, 10);
            const auto pb = testValues(outC, 11);
            std::vector<float> depthwise(out.count()), separable(size_t(out.width) * out.height * outC);
            for (int y = 0; y < out.height; ++y)
                for (int x = 0; x < out.width; ++x) {
                    std::vector<float> t(channels, 0.0f);
                    for (int c = 0; c < channels; ++c)
                        for (int dy = -1; dy <= 1; ++dy)
                            for (int dx = -1; dx <= 1; ++dx) {
                                const int sx = x * strides + o + dx, sy = y * strides + o + dy;
                                if (sx < 0 || sy < 0 || sx >= s.width || sy >= s.height)
                                    continue;
                                t[c] += in[(sx + sy * s.width) * channels + c] * dw[((dy + 1) * 3 + dx + 1) * channels + c];
                            }
                    for (int c = 0; c < channels; ++c)
                        depthwise[(x + y * out.width) * channels + c] = t[c] + b[c];
                    // The separable reference feeds the depth-wise sum without its bias into the
                    // point-wise step, because the separable kernel is given no depth-wise bias
                    // buffer.
                    for (int oc = 0; oc < outC; ++oc) {
                        float sum = pb[oc];
                        for (int c = 0; c < channels; ++c)
                            sum += t[c] * pw[oc * channels + c];
                        separable[(x + y * out.width) * outC + oc] = sum;
                    }
                }
            MacroValues m = macrosFor(s, channels);
            m.strides = strides;
            m.filterWidth = m.filterHeight = 3;
            KernelHarness d(kernel_depth_wise_conv, m);
            ASSERT_TRUE(d.built()) << d.errors();
            cl_mem dst = d.buffer(out.count());
            // Arguments: input, output, weights and biases, then 0, the channel count and the
            // output width.
            d.args(0, d.buffer(in), dst, d.buffer(dw), d.buffer(b), 0, channels, out.width);
            ASSERT_TRUE(d.run(0, out.width, out.height));
            expectNear(d.read(dst, out.count()), depthwise, "depth-wise C" + std::to_string(channels));

            // The separable output has outC channels, so the macro changes before the second
            // build.
            m.outputChannels = outC;
            KernelHarness sp(kernel_separableconv, m);
            ASSERT_TRUE(sp.built()) << sp.errors();
            cl_mem sdst = sp.buffer(separable.size());
            sp.args(0, sp.buffer(in), sdst, sp.buffer(dw), sp.buffer(pw), sp.buffer(pb), channels, outC, out.width);
            ASSERT_TRUE(sp.run(0, out.width, out.height));
            expectNear(sp.read(sdst, separable.size()), separable, "separable C" + std::to_string(channels));
        }
    }
}

TEST(KernelNetworkOps, DenseReadsOnlyItsInputCount)
{
    const int inputs = 10, outC = 4;
    const auto in = testValues(35, 12);  // a 7 x 5 x 1 image; only the first 10 values count
    const auto w = testValues(size_t(inputs) * outC, 13);
    const auto b = testValues(outC, 14);
    std::vector<float> expected(outC);
    // Weights are input major here, w[i * outC + oc], unlike the convolution layout. The sigmoid
    // matches the activationSigmoid macro.
    for (int oc = 0; oc < outC; ++oc) {
        float sum = b[oc];
        for (int i = 0; i < inputs; ++i)
            sum += in[i] * w[i * outC + oc];
        expected[oc] = 1.0f / (1.0f + std::exp(-sum));
    }
    MacroValues m = macrosFor({7, 5, 1}, outC);
    m.activation = "activationSigmoid";
    KernelHarness h(kernel_dense, m);
    ASSERT_TRUE(h.built()) << h.errors();
    cl_mem dst = h.buffer(outC);
    // One work item per output value. The 10 passed here is the only bound on how many input
    // values count.
    h.args(0, h.buffer(in), dst, h.buffer(w), h.buffer(b), inputs, outC, 1);
    ASSERT_TRUE(h.run(0, outC));
    expectNear(h.read(dst, outC), expected, "dense");
}

TEST(KernelNetworkOps, Pooling)
{
    const Shape s{7, 5, 3};
    const auto in = testValues(s.count(), 15);
    auto at = [&](int x, int y, int c) { return in[(x + y * s.width) * s.channels + c]; };
    // Each case pairs a text with its output shape and a per-element reference.
    struct Case {
        const char* name;
        const std::string* text;
        Shape out;
        std::function<float(int, int, int)> value;
    } cases[] = {
        {"max 2x2", &kernel_max_pooling, {3, 2, 3},
         [&](int x, int y, int c) {
             // 2 x 2 windows anchored at the top left. With a 7 x 5 input the 3 x 2 output leaves
             // column 6 and row 4 unused.
             return std::max(std::max(at(2 * x, 2 * y, c), at(2 * x + 1, 2 * y, c)),
                             std::max(at(2 * x, 2 * y + 1, c), at(2 * x + 1, 2 * y + 1, c)));
         }},
        {"average 2x2", &kernel_average_pooling, {3, 2, 3},
         [&](int x, int y, int c) {
             return (at(2 * x, 2 * y, c) + at(2 * x + 1, 2 * y, c) + at(2 * x, 2 * y + 1, c) +
                     at(2 * x + 1, 2 * y + 1, c)) * 0.25f;
         }},
        {"average anchored", &kernel_average_pooling_strides1, {7, 5, 3},
         [&](int x, int y, int c) {
             // Windows start at the pixel itself and extend right and down. On the last column or
             // row the clamp repeats the pixel, so the bottom-right pixel averages itself four
             // times.
             const int x1 = std::min(x + 1, s.width - 1), y1 = std::min(y + 1, s.height - 1);
             return (at(x, y, c) + at(x1, y, c) + at(x, y1, c) + at(x1, y1, c)) * 0.25f;
         }},
        {"average 3x3", &kernel_average_pooling_3x3strides1, {7, 5, 3},
         [&](int x, int y, int c) {
             float sum = 0;
             for (int dy = -1; dy <= 1; ++dy)
                 for (int dx = -1; dx <= 1; ++dx)
                     sum += at(std::clamp(x + dx, 0, s.width - 1), std::clamp(y + dy, 0, s.height - 1), c);
             // 0.11111111f stands for 1/9 and is compared within the tolerance.
             return sum * 0.11111111f;
         }},
    };
    for (const Case& c : cases) {
        std::vector<float> expected(c.out.count());
        for (int y = 0; y < c.out.height; ++y)
            for (int x = 0; x < c.out.width; ++x)
                for (int ch = 0; ch < 3; ++ch)
                    expected[(x + y * c.out.width) * 3 + ch] = c.value(x, y, ch);
        MacroValues m = macrosFor(s, 3);
        // 7 / 3 = 2 for the 2 x 2 cases and 7 / 7 = 1 for the others.
        m.strides = s.width / c.out.width;  // as the layer's stride sets the output size
        KernelHarness h(*c.text, m);
        ASSERT_TRUE(h.built()) << h.errors();
        cl_mem dst = h.buffer(c.out.count());
        // Arguments: input, output, the input and output channel counts and the output width, with
        // one item per output pixel.
        h.args(0, h.buffer(in), dst, 3, 3, c.out.width);
        ASSERT_TRUE(h.run(0, c.out.width, c.out.height));
        expectNear(h.read(dst, c.out.count()), expected, c.name);
    }

    // The running maximum starts far below the data.
    std::vector<float> average(3, 0.0f), maximum(3, -1e9f);
    for (int p = 0; p < 35; ++p)
        for (int c = 0; c < 3; ++c) {
            average[c] += in[p * 3 + c];
            maximum[c] = std::max(maximum[c], in[p * 3 + c]);
        }
    // Dividing by 5, then 7, averages over the 35 pixels.
    for (float& a : average)
        a = a / 5 / 7;
    for (auto [text, expected] : {std::pair{&kernel_global_average_pooling2d, average},
                                  std::pair{&kernel_global_max_pooling, maximum}}) {
        KernelHarness h(*text, macrosFor(s, 3));
        ASSERT_TRUE(h.built()) << h.errors();
        cl_mem dst = h.buffer(3);
        // Three work items for the three outputs, one per channel.
        h.args(0, h.buffer(in), dst, 3, 3, 1, 1);
        ASSERT_TRUE(h.run(0, 3));
        expectNear(h.read(dst, 3), expected, "global pooling");
    }
}

TEST(KernelNetworkOps, UpsamplingAtTheBorders)
{
    // A 4 x 3 image, doubled to 8 x 6 below.
    const Shape s{4, 3, 2};
    const auto in = testValues(s.count(), 16);
    auto at = [&](int x, int y, int c) { return in[(x + y * s.width) * s.channels + c]; };
    const Shape out{8, 6, 2};
    std::vector<float> nearest(out.count()), bilinear(out.count());
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int c = 0; c < 2; ++c) {
                const int x1 = x / 2, y1 = y / 2;
                // The second neighbour lies on the side of the output pixel within its source
                // pixel: odd x looks right, even x looks left, clamped to the image. x 0 gives x1
                // 0 and x2 clamp(-1) = 0, so the border uses its own pixel. x 3 gives x1 1 and x2
                // 2.
                const int x2 = std::clamp(x % 2 ? x1 + 1 : x1 - 1, 0, s.width - 1);
                const int y2 = std::clamp(y % 2 ? y1 + 1 : y1 - 1, 0, s.height - 1);
                nearest[(x + y * out.width) * 2 + c] = at(x1, y1, c);
                // Weights 9, 3, 3 and 1 over 16 sum to 1, which the constant-image check below
                // relies on.
                bilinear[(x + y * out.width) * 2 + c] =
                    (9 * at(x1, y1, c) + 3 * at(x1, y2, c) + 3 * at(x2, y1, c) + at(x2, y2, c)) * 0.0625f;
            }
    for (auto [text, expected] :
         {std::pair{&kernel_upsampling2d, nearest}, std::pair{&kernel_upsamplingbilinear2d, bilinear}}) {
        KernelHarness h(*text, macrosFor(s, 2));
        ASSERT_TRUE(h.built()) << h.errors();
        cl_mem dst = h.buffer(out.count());
        h.args(0, h.buffer(in), dst, 2, 2, out.width);
        ASSERT_TRUE(h.run(0, out.width, out.height));
        expectNear(h.read(dst, out.count()), expected, "upsampling");
    }
    // A constant image stays constant, borders included.
    KernelHarness h(kernel_upsamplingbilinear2d, macrosFor(s, 2));
    cl_mem dst = h.buffer(out.count());
    // A constant input of 0.75 must give 0.75 everywhere, the clamped borders included.
    h.args(0, h.buffer(std::vector<float>(s.count(), 0.75f)), dst, 2, 2, out.width);
    ASSERT_TRUE(h.run(0, out.width, out.height));
    expectNear(h.read(dst, out.count()), std::vector<float>(out.count(), 0.75f), "constant bilinear");
}

TEST(KernelNetworkOps, ElementWiseActivations)
{
    const Shape s{7, 5, 3};
    std::vector<float> in = testValues(s.count(), 17, -2.0f, 2.0f);
    // 100 and -100 push exp-based activations into overflow range, while 0 and 1 are the endpoints
    // of the log map.
    in[0] = 100.0f;
    in[1] = -100.0f;
    in[2] = 0.0f;
    in[3] = 1.0f;
    // The log map (log(v + m) - log(m)) / log((1 + m) / m) maps 0 to 0 and 1 to 1 and rises
    // steeply near 0. Negative inputs map to 0.
    const float m = 0.001f;
    struct Case {
        const char* name;
        const std::string* text;
        std::function<float(float)> f;
    } cases[] = {
        {"elu", &kernel_activation_elu, [](float v) { return v >= 0 ? v : std::exp(v) - 1; }},
        {"relu", &kernel_activation_relu, [](float v) { return v >= 0 ? v : 0; }},
        {"leaky 0.3", &kernel_activation_leakyrelu3, [](float v) { return v >= 0 ? v : 0.3f * v; }},
        {"leaky 0.1", &kernel_activation_leakyrelu1, [](float v) { return v >= 0 ? v : 0.1f * v; }},
        {"clip", &kernel_activation_clip, [](float v) { return v >= 1 ? 1 : (v >= 0 ? v : 0); }},
        {"log", &kernel_activation_log,
         [m](float v) { return v >= 0 ? (std::log(v + m) - std::log(m)) / std::log((1 + m) / m) : 0; }},
        {"sigmoid", &kernel_activation_sigmoid, [](float v) { return 1 / (1 + std::exp(-double(v))); }},
        {"copy", &kernel_copy, [](float v) { return v; }},
        {"zero", &kernel_zero, [](float) { return 0.0f; }},
        {"invert", &kernel_invert, [](float v) { return 1 - v; }},
    };
    for (const Case& c : cases) {
        std::vector<float> expected(in.size());
        // Reference values come from each case's host function. The sigmoid is evaluated in
        // double, so 100 and -100 give clean 1 and 0.
        std::transform(in.begin(), in.end(), expected.begin(), c.f);
        KernelHarness h(*c.text, macrosFor(s, 3));
        ASSERT_TRUE(h.built()) << h.errors();
        cl_mem dst = h.buffer(in.size());
        // One work item per pixel, with 3 input and output channels and the width.
        h.args(0, h.buffer(in), dst, 3, 3, s.width);
        ASSERT_TRUE(h.run(0, s.width, s.height));
        const auto actual = h.read(dst, in.size());
        // The relative bound lets the identity cases on 100 differ by 0.1.
        expectNear(actual, expected, c.name, 1e-3f);
        // The extreme inputs get bounds far tighter than the loop's 1e-3.
        if (c.text == &kernel_activation_sigmoid) {
            EXPECT_NEAR(actual[0], 1.0f, 1e-6f);  // NaN fails too
            EXPECT_NEAR(actual[1], 0.0f, 1e-6f);
        }
        // The log map must hit its endpoints, 0 and 1, to within 1e-5.
        if (c.text == &kernel_activation_log) {
            EXPECT_NEAR(actual[2], 0.0f, 1e-5f);
            EXPECT_NEAR(actual[3], 1.0f, 1e-5f);
        }
    }
    // The exp map is the inverse of the log map on [0, 1].
    const std::vector<float> unit = {0.0f, 0.25f, 0.5f, 1.0f};
    KernelHarness logMap(kernel_activation_log, macrosFor({4, 1, 1}, 1));
    KernelHarness expMap(kernel_activation_exp, macrosFor({4, 1, 1}, 1));
    cl_mem a = logMap.buffer(unit), b = logMap.buffer(4);
    logMap.args(0, a, b, 1, 1, 4);
    ASSERT_TRUE(logMap.run(0, 4, 1));
    // The log map's output is read to the host and uploaded through the second harness as the exp
    // map's input.
    cl_mem c = expMap.buffer(logMap.read(b, 4)), d = expMap.buffer(4);
    expMap.args(0, c, d, 1, 1, 4);
    ASSERT_TRUE(expMap.run(0, 4, 1));
    expectNear(expMap.read(d, 4), unit, "exp of log", 1e-3f);
}

TEST(KernelNetworkOps, TwoInputAndScalarElementWise)
{
    const Shape s{7, 5, 3};
    const auto a = testValues(s.count(), 18);
    const auto b = testValues(s.count(), 19);
    // 35 values, one per pixel, for the single-channel second input of mult.
    const auto single = testValues(35, 20);
    std::vector<float> sum(a.size()), difference(a.size()), product(a.size()), linear(a.size()), saturated(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        sum[i] = a[i] + b[i];
        difference[i] = a[i] - b[i];
        // Broadcast: each pixel's single value multiplies all three channels through index i / 3,
        // so i 5 uses pixel 1.
        product[i] = a[i] * single[i / 3];
        linear[i] = 1.5f * a[i] - 0.25f;
    }
    MacroValues m = macrosFor(s, 3);
    // The second input has 3 channels for add and subtract, then 1 for mult.
    m.inputChannels[1] = 3;
    for (auto [text, expected] : {std::pair{&kernel_add, sum}, std::pair{&kernel_subtract, difference}}) {
        KernelHarness h(*text, m);
        ASSERT_TRUE(h.built()) << h.errors();
        cl_mem dst = h.buffer(a.size());
        // Arguments: both inputs, the output, the channel counts and the width.
        h.args(0, h.buffer(a), h.buffer(b), dst, 3, 3, s.width);
        ASSERT_TRUE(h.run(0, s.width, s.height));
        expectNear(h.read(dst, a.size()), expected, "add/subtract");
    }
    m.inputChannels[1] = 1;
    KernelHarness mult(kernel_mult, m);
    cl_mem dst = mult.buffer(a.size());
    mult.args(0, mult.buffer(a), mult.buffer(single), dst, 3, 3, s.width);
    ASSERT_TRUE(mult.run(0, s.width, s.height));
    expectNear(mult.read(dst, a.size()), product, "mult by one channel");

    KernelHarness ax(kernel_linear_axplusb, macrosFor(s, 3));
    cl_mem axDst = ax.buffer(a.size());
    // Scale 1.5 and offset -0.25 follow the usual channel and width arguments.
    ax.args(0, ax.buffer(a), axDst, 3, 3, s.width, 1.5f, -0.25f);
    ASSERT_TRUE(ax.run(0, s.width, s.height));
    expectNear(ax.read(axDst, a.size()), linear, "a*x+b");

    // Saturation on four channels: the fourth passes through unchanged.
    const Shape s4{7, 5, 4};
    const auto rgba = testValues(s4.count(), 21, 0.0f, 1.0f);
    // Saturation 0 gives grey, 1 leaves the pixel unchanged and 1.7 pushes the channels away from
    // grey.
    for (float saturation : {0.0f, 1.0f, 1.7f}) {
        std::vector<float> expected(rgba);
        for (size_t p = 0; p < 35; ++p) {
            // Grey is the plain mean of the first three channels.
            const float grey = (rgba[p * 4] + rgba[p * 4 + 1] + rgba[p * 4 + 2]) * 0.3333333f;
            for (int c = 0; c < 3; ++c)
                expected[p * 4 + c] = (rgba[p * 4 + c] - grey) * saturation + grey;
        }
        KernelHarness h(kernel_saturation, macrosFor(s4, 4));
        cl_mem out = h.buffer(rgba.size());
        h.args(0, h.buffer(rgba), out, 4, 4, s4.width, saturation);
        ASSERT_TRUE(h.run(0, s4.width, s4.height));
        expectNear(h.read(out, rgba.size()), expected, "saturation " + std::to_string(saturation));
    }
}

TEST(KernelNetworkOps, ChannelOperations)
{
    // A 7 x 5 image with 5 channels, used by every block below.
    const Shape s{7, 5, 5};
    const auto in = testValues(s.count(), 22);
    auto at = [&](int x, int y, int c) { return in[(x + y * s.width) * s.channels + c]; };

    // Split: channels 1 to 3.
    {
        // The expected output keeps channels 1, 2 and 3 of each pixel, in order.
        std::vector<float> expected;
        for (int p = 0; p < 35; ++p)
            for (int c = 1; c < 4; ++c)
                expected.push_back(in[p * 5 + c]);
        KernelHarness h(kernel_split, macrosFor(s, 3));
        ASSERT_TRUE(h.built()) << h.errors();
        cl_mem dst = h.buffer(expected.size());
        // Arguments: input, output, 5 input and 3 output channels, the width, and 1, the first
        // channel taken.
        h.args(0, h.buffer(in), dst, 5, 3, s.width, 1);
        ASSERT_TRUE(h.run(0, s.width, s.height));
        expectNear(h.read(dst, expected.size()), expected, "split");
    }
    // Tile to 9 x 6 x 7.
    {
        const Shape out{9, 6, 7};
        std::vector<float> expected(out.count());
        // Every axis wraps by modulo, channels included: output x 8 reads input x 1, and channel 6
        // reads channel 1.
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
                for (int c = 0; c < out.channels; ++c)
                    expected[(x + y * out.width) * out.channels + c] = at(x % s.width, y % s.height, c % s.channels);
        KernelHarness h(kernel_tile, macrosFor(s, out.channels));
        cl_mem dst = h.buffer(out.count());
        h.args(0, h.buffer(in), dst, 5, out.channels, out.width);
        ASSERT_TRUE(h.run(0, out.width, out.height));
        expectNear(h.read(dst, out.count()), expected, "tile");
    }
    // Concatenation of 5, 2 and 3 channels.
    {
        const auto b = testValues(35 * 2, 23);
        const auto c3 = testValues(35 * 3, 24);
        std::vector<float> two, three;
        for (int p = 0; p < 35; ++p) {
            for (int c = 0; c < 5; ++c)
                two.push_back(in[p * 5 + c]);
            for (int c = 0; c < 2; ++c)
                two.push_back(b[p * 2 + c]);
            // Copies the seven values just pushed for this pixel, so each pixel of three starts
            // like two and then gains the three c3 channels.
            three.insert(three.end(), two.end() - 7, two.end());
            for (int c = 0; c < 3; ++c)
                three.push_back(c3[p * 3 + c]);
        }
        // Output channels are 7 for the two-input concatenation and change to 10 before the
        // three-input one. The input slots hold 5, 2 and 3 channels.
        MacroValues m = macrosFor(s, 7);
        m.inputChannels[1] = 2;
        m.inputChannels[2] = 3;
        KernelHarness h2(kernel_concatenate2, m);
        cl_mem dst2 = h2.buffer(two.size());
        h2.args(0, h2.buffer(in), h2.buffer(b), dst2, 5, 7, s.width);
        ASSERT_TRUE(h2.run(0, s.width, s.height));
        expectNear(h2.read(dst2, two.size()), two, "concatenate2");
        m.outputChannels = 10;
        KernelHarness h3(kernel_concatenate3, m);
        cl_mem dst3 = h3.buffer(three.size());
        h3.args(0, h3.buffer(in), h3.buffer(b), h3.buffer(c3), dst3, 5, 10, s.width);
        ASSERT_TRUE(h3.run(0, s.width, s.height));
        expectNear(h3.read(dst3, three.size()), three, "concatenate3");
    }
    // Transposition, mode 1 (width <-> channels) and mode 1000 (height <-> channels).
    {
        // Width and channels swap: 7 x 5 x 5 becomes 5 x 5 x 7, and output (x, y, ch) reads input
        // (ch, y, x).
        const Shape widthOut{5, 5, 7};
        std::vector<float> expected(widthOut.count());
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x)
                for (int ch = 0; ch < 7; ++ch)
                    expected[(x + y * 5) * 7 + ch] = at(ch, y, x);
        KernelHarness h(kernel_transpose, macrosFor(s, 7));
        cl_mem dst = h.buffer(widthOut.count());
        // Arguments: input, output, 5 input channels, 7 output channels and output width 5, with
        // one item per output pixel.
        h.args(0, h.buffer(in), dst, 5, 7, 5);
        ASSERT_TRUE(h.run(0, 5, 5));
        expectNear(h.read(dst, widthOut.count()), expected, "transpose mode 1");

        // Height and channels swap. Both are 5 here, so the shape stays 7 x 5 x 5, and output (x,
        // y, c) reads input (x, c, y).
        const Shape heightOut{7, 5, 5};
        std::vector<float> expected1000(heightOut.count());
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
                for (int c = 0; c < 5; ++c)
                    expected1000[(x + y * 7) * 5 + c] = at(x, c, y);
        // The same selector bracketing as the wrapped helper, picking the height variant of the
        // text.
        KernelHarness t(std::string("#define TRANSPOSE_HEIGHT_CHANNELS 1\n") + kernel_transpose +
                            "\n#undef TRANSPOSE_HEIGHT_CHANNELS\n",
                        macrosFor(s, 5));
        ASSERT_TRUE(t.built()) << t.errors();
        cl_mem tdst = t.buffer(heightOut.count());
        t.args(0, t.buffer(in), tdst, 5, 5, 7);
        ASSERT_TRUE(t.run(0, 7, 5));
        expectNear(t.read(tdst, heightOut.count()), expected1000, "transpose mode 1000");
    }
    // Matrix product of a 1 x 10 x 4 and a 1 x 4 x 7 input: 1 x 10 x 7.
    {
        // a holds 10 rows of 4 values and b holds 4 rows of 7, both row major. expected[y][ch]
        // sums a[y][m] * b[m][ch].
        const auto a = testValues(40, 25);
        const auto b = testValues(28, 26);
        std::vector<float> expected(70);
        for (int y = 0; y < 10; ++y)
            for (int ch = 0; ch < 7; ++ch) {
                float sum = 0;
                for (int m = 0; m < 4; ++m)
                    sum += a[y * 4 + m] * b[m * 7 + ch];
                expected[y * 7 + ch] = sum;
            }
        // Input 0 is 1 x 10 x 4, and input 1 has 7 channels, the output's channel count.
        MacroValues m = macrosFor({1, 10, 4}, 7);
        m.inputChannels[1] = 7;
        KernelHarness h(kernel_matmul, m);
        ASSERT_TRUE(h.built()) << h.errors();
        cl_mem dst = h.buffer(70);
        h.args(0, h.buffer(a), h.buffer(b), dst, 4, 7, 1);
        // Seven work items produce all 70 outputs.
        ASSERT_TRUE(h.run(0, 7));
        expectNear(h.read(dst, 70), expected, "matmul");
    }
}

// The seven launches of group normalisation over the six kernels, as the
// layer runs them, against mean and population variance per group.
TEST(KernelNetworkOps, GroupNormalisation)
{
    // Define before, undef after, so each selector reaches only its own copy of the text in the
    // joined program.
    auto wrapped = [](const char* selector, const std::string& text) {
        return std::string("#define ") + selector + " 1\n" + text + "\n#undef " + selector + "\n";
    };
    const Shape s{7, 5, 6};
    for (int groups : {1, 2, 6}) {
        const auto in = testValues(s.count(), 27, -1.0f, 3.0f);
        const auto scale = testValues(6, 28, 0.5f, 2.0f);
        const auto offset = testValues(6, 29);
        // Channels per group: 6, 3 or 1 for 1, 2 or 6 groups. Six groups make every channel a
        // group of its own.
        const int g = 6 / groups;
        std::vector<float> expected(in.size());
        for (int group = 0; group < groups; ++group) {
            double mean = 0, square = 0;
            for (int p = 0; p < 35; ++p)
                for (int c = group * g; c < (group + 1) * g; ++c)
                    mean += in[p * 6 + c];
            // Mean and population variance are taken over 35 pixels times g channels, in double.
            // The 0.01 is added to the variance inside the square root.
            mean /= 35.0 * g;
            for (int p = 0; p < 35; ++p)
                for (int c = group * g; c < (group + 1) * g; ++c)
                    square += (in[p * 6 + c] - mean) * (in[p * 6 + c] - mean);
            const double variance = square / (35.0 * g);
            for (int p = 0; p < 35; ++p)
                for (int c = group * g; c < (group + 1) * g; ++c)
                    expected[p * 6 + c] =
                        float((in[p * 6 + c] - mean) * scale[c] / std::sqrt(variance + 0.01) + offset[c]);
        }
        // Kernel indices follow list order: 0 SUM, 1 PLUS, 2 SQUARE, 3 MULTIPLY, 4 AVERAGE, 5
        // DEVIATION.
        KernelHarness h({{wrapped("SUM", kernel_groupnorm), "g_0"},
                         {wrapped("PLUS", kernel_matrix_vector), "g_1"},
                         {wrapped("SQUARE", kernel_groupnorm), "g_2"},
                         {wrapped("MULTIPLY", kernel_matrix_vector), "g_3"},
                         {wrapped("AVERAGE", kernel_groupnorm_step2), "g_4"},
                         {wrapped("DEVIATION", kernel_groupnorm_step2), "g_5"}},
                        macrosFor(s, 6));
        ASSERT_TRUE(h.built()) << h.errors();
        cl_mem input = h.buffer(in), out = h.buffer(in.size());
        // partial holds 6 floats per column, matching the width work items of the SUM and SQUARE
        // launches. channel holds one value per channel.
        cl_mem partial = h.buffer(size_t(6) * s.width), channel = h.buffer(6);
        cl_mem weights = h.buffer(scale), biases = h.buffer(offset);
        // Step 1: SUM over the input into partial, one item per column, with the height passed.
        h.args(0, input, partial, s.height);
        ASSERT_TRUE(h.run(0, s.width));
        // Step 2: AVERAGE, in a single work item, writes per-channel values into channel from
        // partial, the weights and the group count.
        h.args(4, partial, channel, weights, groups, s.width, s.height);
        ASSERT_TRUE(h.run(4, 1));
        // Step 3: PLUS combines the input with channel into out. Every later step reads out, so
        // this launch must come before them.
        h.args(1, input, out, channel, s.height);
        ASSERT_TRUE(h.run(1, s.width, s.height));
        // Step 4: SQUARE runs over out, not the input, and overwrites partial.
        h.args(2, out, partial, s.height);
        ASSERT_TRUE(h.run(2, s.width));
        // Step 5: DEVIATION overwrites channel with the values for the multiply.
        h.args(5, partial, channel, weights, groups, s.width, s.height);
        ASSERT_TRUE(h.run(5, 1));
        // Step 6: MULTIPLY scales out by channel in place.
        h.args(3, out, out, channel, s.height);
        ASSERT_TRUE(h.run(3, s.width, s.height));
        // Step 7 reuses the PLUS kernel with the biases, in place on out. This makes seven
        // launches over six kernels.
        h.args(1, out, out, biases, s.height);
        ASSERT_TRUE(h.run(1, s.width, s.height));
        // A looser tolerance for the chained float reductions compared against the double
        // reference.
        expectNear(h.read(out, in.size()), expected, "group norm, groups " + std::to_string(groups), 1e-3f);
    }
}
