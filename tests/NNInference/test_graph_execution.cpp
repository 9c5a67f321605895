// Planned networks run on PoCL against C++ references.
#include <gtest/gtest.h>

#include <cmath>

#include "NNInference/kernel_dispatch.h"
#include "tests/NNInference/model_fixture.h"
#include "tests/support/model_writer.h"

namespace {

// Width and height of every image in the single-input tests here, and of every host convolution
// reference.
constexpr int W = 7, H = 5;

// Deterministic data in [-1, 1]: (i*37 + seed*11) mod 23 gives 0..22, which is shifted by -11 and
// divided by 11. For i=1 and seed=1: 48 mod 23 = 2, and (2-11)/11 ≈ -0.818.
std::vector<float> values(size_t count, int seed)
{
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = float((int(i) * 37 + seed * 11) % 23 - 11) / 11.0f;
    return v;
}

// Zero-padded convolution at stride 1, weights [oc][row][column][ic].
std::vector<float> convolve(const std::vector<float>& in, int ic, int oc, int f, const std::vector<float>& w,
                            const std::vector<float>& b)
{
    // Pixel-major, channel-minor layout: value (x, y, c) sits at (y*W + x)*channels + c. This is
    // the layout in which device results are compared.
    std::vector<float> out(size_t(W) * H * oc);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int o = 0; o < oc; ++o) {
                float sum = b[size_t(o)];
                for (int ky = 0; ky < f; ++ky)
                    for (int kx = 0; kx < f; ++kx) {
                        // Taps are centred on f/2. For f = 3 they read x-1 to x+1; for f = 1 the
                        // single tap reads x itself.
                        const int sx = x + kx - f / 2, sy = y + ky - f / 2;
                        // Taps outside the image add nothing, which is what zero padding means.
                        if (sx < 0 || sy < 0 || sx >= W || sy >= H)
                            continue;
                        for (int c = 0; c < ic; ++c)
                            sum += in[size_t((sy * W + sx) * ic + c)] * w[size_t(((o * f + ky) * f + kx) * ic + c)];
                    }
                out[size_t((y * W + x) * oc + o)] = sum;
            }
    return out;
}

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, const char* what)
{
    // Only the first expected.size() values are compared; any extra trailing values in actual are
    // ignored.
    ASSERT_GE(actual.size(), expected.size()) << what;
    // The tolerance is 1e-3 absolute for magnitudes up to 1 and 1e-3 relative above that, so an
    // expected 20 allows 0.02.
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], 1e-3f * std::max(1.0f, std::fabs(expected[i]))) << what << " at " << i;
}

// Number of kernel launches seen by countingEnqueue; the fixture resets it for each test.
int launches = 0;
// Zero-based index of the launch to fail, or -1 for none.
int failAtLaunch = -1;
cl_event firstLaunch = nullptr;  // kept so a test can ask whether that work has finished
// The fixture installs this as enqueueKernel. It counts each launch, optionally fails one, and
// otherwise forwards to clEnqueueNDRangeKernel.
cl_int countingEnqueue(cl_command_queue q, cl_kernel k, cl_uint d, const size_t* o, const size_t* g, const size_t* l,
                       cl_uint n, const cl_event* w, cl_event* e)
{
    // The post-increment compares the count from before this launch, so failAtLaunch = 1 fails the
    // second launch and launches still ends at 2.
    if (launches++ == failAtLaunch)
        return CL_INVALID_KERNEL_ARGS;
    // If the first launch asked for no event, one is requested into firstLaunch so a test can
    // later query whether it completed. TearDown releases it.
    if (launches == 1 && !e && !firstLaunch)
        e = &firstLaunch;
    return clEnqueueNDRangeKernel(q, k, d, o, g, l, n, w, e);
}

// The network is: input, 3x3 convolution 3→4, relu, 3x3 convolution 4→4, add of that convolution
// and the relu, a relu on the input that nothing reads, and a 1x1 convolution 4→2 as the only
// output.
struct ResidualNetwork : ::testing::Test {
    ModelConvolution first, second, last;
    LoadedModel m;

    void SetUp() override
    {
        // enqueueKernel is global, so TearDown must put clEnqueueNDRangeKernel back or later tests
        // would keep counting.
        enqueueKernel = countingEnqueue;
        launches = 0;
        failAtLaunch = -1;
        first.inputChannels = 3;
        first.outputChannels = 4;
        second.inputChannels = 4;
        second.outputChannels = 4;
        last.inputChannels = 4;
        last.outputChannels = 2;
        last.filterWidth = last.filterHeight = 1;
        for (ModelConvolution* c : {&first, &second, &last}) {
            // The weight count is filter area × input channels × output channels. With the 3x3
            // filter that reference() assumes, the first layer needs 3*3*3*4 = 108 weights.
            c->weights = ModelWriter::pattern(size_t(c->filterWidth * c->filterHeight * c->inputChannels *
                                                     c->outputChannels), 0.05f);
            c->biases = ModelWriter::pattern(size_t(c->outputChannels), 0.1f);
        }
        ModelWriter writer(5);
        writer.addInput(3);                  // 0
        writer.addConvolution(0, first);     // 1
        writer.addLayer("relu", {1});        // 2
        writer.addConvolution(2, second);    // 3
        writer.addLayer("add ", {3, 2});     // 4
        writer.addLayer("relu", {0});        // 5, feeds no output
        writer.addConvolution(4, last);      // 6
        writer.outputs = {6};
        // m.reports collects the load and planning messages printed when an assertion fails.
        ASSERT_TRUE(m.load(writer.bytes())) << m.reports;
        m.model.setInputsSizes({{W, H, 3}});
        // Plans the sizes for a 7x5 input with 3 channels on the test device; see
        // PlanningOnPoclCreatesTheBuffers for the buffers this creates.
        ASSERT_TRUE(m.model.calculateImageSizes(testDevice().context, testDevice().device, 3)) << m.reports;
    }
    void TearDown() override
    {
        enqueueKernel = clEnqueueNDRangeKernel;
        // Set only when a run asked for it through countingEnqueue. Releasing it and resetting it
        // keeps the next test's first-launch capture working.
        if (firstLaunch)
            clReleaseEvent(firstLaunch);
        firstLaunch = nullptr;
    }

    // Mirrors the graph on the host: relu after the first convolution, the residual add of the
    // second convolution and that relu, then the 1x1 convolution. Layer 5 cannot affect the
    // output, so it has no counterpart here.
    std::vector<float> reference(const std::vector<float>& input) const
    {
        std::vector<float> a = convolve(input, 3, 4, 3, first.weights, first.biases);
        for (float& v : a)
            v = std::max(v, 0.0f);
        std::vector<float> b = convolve(a, 4, 4, 3, second.weights, second.biases);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] += a[i];
        return convolve(b, 4, 2, 1, last.weights, last.biases);
    }

    std::vector<float> run(const std::vector<float>& input)
    {
        // Uploads the input and runs the layers; image 6, the output, is then read back into its
        // hostCopy.
        EXPECT_TRUE(m.model.processImage(testDevice().queue, input.data(), false)) << m.reports;
        NNImage& out = *m.model.images[6];
        EXPECT_TRUE(out.readFromGPU(testDevice().queue, nullptr));
        return out.hostCopy;
    }
};

}  // namespace

TEST_F(ResidualNetwork, RunsAgainstTheReferenceAndAgainOnNewData)
{
    const std::vector<float> a = values(W * H * 3, 1), b = values(W * H * 3, 2);
    expectNear(run(a), reference(a), "first run");
    // Layers 1, 2, 3, 4 and 6 are launched; the input is an upload, not a launch.
    EXPECT_EQ(launches, 5) << "the layer that feeds no output does not run";
    expectNear(run(b), reference(b), "second run");
    // Layer 5 never ran, so it holds no valid cached result even after two runs.
    EXPECT_FALSE(m.model.layers[5]->cacheValid);
}

TEST_F(ResidualNetwork, EachComputedLayerIsToldOnceItHasFinishedOnTheDevice)
{
    std::vector<std::pair<size_t, size_t>> told;
    cl_int firstStatus = CL_QUEUED;
    // Called for each finished layer with a running count and the total. On the first call it
    // records the first launch's status, which shows the work finished on the device before the
    // callback ran.
    m.model.layerDone = [&](size_t done, size_t total) {
        if (told.empty() && firstLaunch)
            clGetEventInfo(firstLaunch, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof firstStatus, &firstStatus, nullptr);
        told.emplace_back(done, total);
    };
    run(values(W * H * 3, 8));
    // Five layers run (the input is uploaded, layer 5 feeds no output).
    EXPECT_EQ(told, (std::vector<std::pair<size_t, size_t>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
    EXPECT_EQ(firstStatus, CL_COMPLETE);
}

TEST_F(ResidualNetwork, ARunWithNothingInvalidatedLaunchesNothing)
{
    const std::vector<float> a = values(W * H * 3, 3);
    run(a);
    launches = 0;
    // There is no new upload and every cache is still valid from the run, so nothing should
    // launch.
    EXPECT_TRUE(m.model.processLayers(testDevice().queue, false));
    EXPECT_EQ(launches, 0);
}

TEST_F(ResidualNetwork, AFailingLayerStopsTheRun)
{
    const std::vector<float> a = values(W * H * 3, 4);
    failAtLaunch = 1;  // layer 2
    EXPECT_FALSE(m.model.processImage(testDevice().queue, a.data(), false));
    EXPECT_EQ(launches, 2) << "nothing after the failed launch";
    // The report has the heading AILayers, then the layer number followed directly by its type
    // tag, then a '|' separator.
    EXPECT_NE(m.reports.find("AILayers\nError processing layer 2relu|"), std::string::npos) << m.reports;
    // Layer 3 comes after the failed layer and never ran, so its cache is not valid.
    EXPECT_FALSE(m.model.layers[3]->cacheValid);
    // The launch before the failure has finished: nothing is left running on the model's buffers.
    ASSERT_NE(firstLaunch, nullptr);
    cl_int status = CL_QUEUED;
    ASSERT_EQ(clGetEventInfo(firstLaunch, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(status, CL_COMPLETE);
}

TEST(GraphExecution, GroupNormalisationAndGlobalPooling)
{
    // Four channels in two groups, so channels 0–1 and 2–3 are normalised separately.
    const int C = 4, G = 2;
    const std::vector<float> scale = {1.0f, 0.5f, 2.0f, -1.0f}, offset = {0.1f, 0.2f, -0.3f, 0.0f};
    ModelWriter writer(5);
    writer.addInput(C);
    writer.addGroupNorm(0, G, scale, offset);
    writer.addLayer("gavg", {1});
    // gmax reads the raw input (layer 0), not the normalised image, so its reference below takes
    // the maximum of in.
    writer.addLayer("gmax", {0});
    // All three results are listed as outputs, so each is computed and can be read back.
    writer.outputs = {1, 2, 3};
    LoadedModel m;
    ASSERT_TRUE(m.load(writer.bytes())) << m.reports;
    m.model.setInputsSizes({{W, H, C}});
    ASSERT_TRUE(m.model.calculateImageSizes(testDevice().context, testDevice().device, C)) << m.reports;
    const std::vector<float> in = values(W * H * C, 5);
    ASSERT_TRUE(m.model.processImage(testDevice().queue, in.data(), false)) << m.reports;

    std::vector<float> norm(in.size()), average(C, 0.0f), maximum(C, -1e30f);
    for (int g = 0; g < G; ++g) {
        double sum = 0, squares = 0;
        // Values per group: 7*5 pixels × 2 channels = 70.
        const int n = W * H * (C / G);
        for (int p = 0; p < W * H; ++p)
            for (int c = g * C / G; c < (g + 1) * C / G; ++c)
                sum += in[size_t(p * C + c)];
        const double mean = sum / n;
        for (int p = 0; p < W * H; ++p)
            for (int c = g * C / G; c < (g + 1) * C / G; ++c)
                squares += (in[size_t(p * C + c)] - mean) * (in[size_t(p * C + c)] - mean);
        // Uses the population variance (divided by n), plus 0.01 before the square root.
        const double deviation = std::sqrt(squares / n + 0.01);
        for (int p = 0; p < W * H; ++p)
            for (int c = g * C / G; c < (g + 1) * C / G; ++c)
                norm[size_t(p * C + c)] = float((in[size_t(p * C + c)] - mean) * scale[size_t(c)] / deviation +
                                                offset[size_t(c)]);
    }
    for (int p = 0; p < W * H; ++p)
        for (int c = 0; c < C; ++c) {
            // gavg reads layer 1, so the average is taken over the normalised values.
            average[size_t(c)] += norm[size_t(p * C + c)] / float(W * H);
            maximum[size_t(c)] = std::max(maximum[size_t(c)], in[size_t(p * C + c)]);
        }
    for (int image : {1, 2, 3})
        ASSERT_TRUE(m.model.images[size_t(image)]->readFromGPU(testDevice().queue, nullptr));
    expectNear(m.model.images[1]->hostCopy, norm, "group normalisation");
    expectNear(m.model.images[2]->hostCopy, average, "global average");
    expectNear(m.model.images[3]->hostCopy, maximum, "global maximum");
}

TEST(GraphExecution, SwitchableNonLinearityByMode)
{
    ModelWriter writer(5);
    writer.addInput(2);
    writer.addInts("SwNL", {0}, {1});  // logarithm
    writer.addInts("SwNL", {0}, {2});  // exponential
    writer.addInts("SwNL", {2}, {0});  // copy, planned in place
    writer.outputs = {1, 3};
    LoadedModel m;
    ASSERT_TRUE(m.load(writer.bytes())) << m.reports;
    m.model.setInputsSizes({{W, H, 2}});
    ASSERT_TRUE(m.model.calculateImageSizes(testDevice().context, testDevice().device, 2)) << m.reports;
    std::vector<float> in = values(W * H * 2, 6);
    for (float& v : in)
        v = std::fabs(v) + 0.5f;
    ASSERT_TRUE(m.model.processImage(testDevice().queue, in.data(), false)) << m.reports;
    std::vector<float> logs, exps;
    for (float v : in) {
        // The kernels' log and exp are scaled to map [0, 1] onto [0, 1].
        const double range = std::log(1.001 / 0.001);
        logs.push_back(float((std::log(v + 0.001) - std::log(0.001)) / range));
        // The exponential is applied to in because layer 2 reads layer 0, and layer 3 is a copy of
        // layer 2.
        exps.push_back(float(std::exp(v * range + std::log(0.001)) - 0.001));
    }
    ASSERT_TRUE(m.model.images[1]->readFromGPU(testDevice().queue, nullptr));
    ASSERT_TRUE(m.model.images[3]->readFromGPU(testDevice().queue, nullptr));
    expectNear(m.model.images[1]->hostCopy, logs, "logarithm");
    expectNear(m.model.images[3]->hostCopy, exps, "exponential then copy");
    EXPECT_EQ(m.model.colocationRoot(3), m.model.colocationRoot(2)) << "the copy shares its input's buffer";
}

TEST(GraphExecution, ChangedArgumentsRunTheLayersAgain)
{
    ModelWriter writer(5);
    writer.addInput(3);
    // Computes a*x + b with a = 2 and b = 1.
    writer.addFloats("AX+B", {0}, {2.0f, 1.0f});
    writer.addLayer("relu", {1});
    LoadedModel m;
    ASSERT_TRUE(m.load(writer.bytes())) << m.reports;
    m.model.setInputsSizes({{W, H, 3}});
    ASSERT_TRUE(m.model.calculateImageSizes(testDevice().context, testDevice().device, 3)) << m.reports;
    const std::vector<float> in = values(W * H * 3, 7);
    ASSERT_TRUE(m.model.processImage(testDevice().queue, in.data(), false));

    // Argument 0 of layer 1 is a, which is already 2.
    m.model.setLayerArgumentsFloat(1, 0, 2.0f);
    EXPECT_TRUE(m.model.layers[2]->cacheValid) << "the same value changes nothing";
    // Changing b to -1 must invalidate the relu that reads layer 1.
    m.model.setLayerArgumentsFloat(1, 1, -1.0f);
    EXPECT_FALSE(m.model.layers[2]->cacheValid);
    // a*x + b wrote over the input's buffer: a re-run needs the input again.
    EXPECT_FALSE(m.model.processLayers(testDevice().queue, false));
    EXPECT_NE(m.reports.find("processLayers error: input 0 must be uploaded again"), std::string::npos) << m.reports;
    ASSERT_TRUE(m.model.processImage(testDevice().queue, in.data(), false)) << m.reports;
    ASSERT_TRUE(m.model.images[2]->readFromGPU(testDevice().queue, nullptr));
    std::vector<float> expected;
    for (float v : in)
        expected.push_back(std::max(2.0f * v - 1.0f, 0.0f));
    expectNear(m.model.images[2]->hostCopy, expected, "a*x + b after the change");

    try {
        // Layer 2 takes no float arguments; the runtime_error's text names only the layer index.
        m.model.setLayerArgumentsFloat(2, 0, 1.0f);
        ADD_FAILURE() << "relu has no arguments";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "setLayerArgumentsFloat 2");
    }
}

TEST(GraphExecution, MatrixProductOfTwoInputsFillsEveryOutputChannel)
{
    // A is 3 x 4 (rows are pixels, columns channels), B is 4 x 5.
    const int rows = 3, inner = 4, columns = 5;
    ModelWriter writer(5);
    // Two inputs, A and B, both added before the matrix product reads them.
    writer.inputCount = 2;
    writer.addInput(inner);
    writer.addInput(columns);
    writer.addLayer("mmul", {0, 1});
    LoadedModel m;
    ASSERT_TRUE(m.load(writer.bytes())) << m.reports;
    // Each input is one pixel wide, its rows are its height and its columns are its channels: A is
    // 1x3x4 and B is 1x4x5.
    m.model.setInputsSizes({{1, rows, inner}, {1, inner, columns}});
    ASSERT_TRUE(m.model.calculateImageSizes(testDevice().context, testDevice().device, inner)) << m.reports;
    const std::vector<float> a = values(rows * inner, 8), b = values(inner * columns, 9);
    ASSERT_TRUE(m.model.process2Inputs(testDevice().queue, a.data(), b.data(), false)) << m.reports;

    // The 3x5 product is laid out row by row, which matches image 2's layout of pixel then
    // channel.
    std::vector<float> product(size_t(rows * columns), 0.0f);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x)
            for (int k = 0; k < inner; ++k)
                product[size_t(y * columns + x)] += a[size_t(y * inner + k)] * b[size_t(k * columns + x)];
    ASSERT_TRUE(m.model.images[2]->readFromGPU(testDevice().queue, nullptr));
    expectNear(m.model.images[2]->hostCopy, product, "matrix product");
}

// A convolution that reads a concatenation reads the concatenation's inputs
// instead, when it is the concatenation's only reader: two and three parts,
// channel counts that are not multiples of 4, widths with work items inside
// the image and at both borders, and a second plan at another size. The
// reference is the same model with the concatenations kept (as outputs, they
// are computed); the folded convolution adds the same products part by part,
// so the sums may differ in their last bits.
TEST(GraphExecution, ConvolutionReadsTheInputsOfTheConcatenationItFolds)
{
    // Builds a convolution with relu whose weights and biases come from values() with the given
    // seeds, so the folded and kept models get identical data.
    const auto convolution = [](int in, int out, int filter, int seed) {
        ModelConvolution c;
        c.inputChannels = in;
        c.outputChannels = out;
        c.filterWidth = c.filterHeight = filter;
        c.activation = "relu";
        c.weights = values(size_t(filter * filter * in * out), seed);
        c.biases = values(size_t(out), seed + 1);
        return c;
    };
    ModelWriter writer(5);
    writer.addInput(3);                                    // 0
    writer.addConvolution(0, convolution(3, 5, 3, 1));     // 1
    writer.addConvolution(1, convolution(5, 6, 1, 2));     // 2
    writer.addLayer("conc", {0, 1});                       // 3: 8 channels
    writer.addConvolution(3, convolution(8, 7, 3, 3));     // 4
    writer.addLayer("conc", {1, 0, 2});                    // 5: 14 channels
    writer.addConvolution(5, convolution(14, 3, 3, 4));    // 6
    writer.addLayer("add ", {6, 0});                       // 7
    // Sets the outputs, plans at the given size, runs, and reads back layers 4, 6 and 7 from the
    // same seeded input.
    const auto run = [&](std::vector<int> outputs, int width, int height, LoadedModel& m) {
        // Listing 3 and 5 as outputs keeps those concatenations computed; leaving them out lets
        // them be folded.
        m.model.outputs = std::move(outputs);
        m.model.setInputsSizes({{width, height, 3}});
        EXPECT_TRUE(m.model.calculateImageSizes(testDevice().context, testDevice().device, 3)) << m.reports;
        const std::vector<float> input = values(size_t(width * height * 3), 5);
        EXPECT_TRUE(m.model.processImage(testDevice().queue, input.data(), false)) << m.reports;
        std::vector<std::vector<float>> results;
        for (int layer : {4, 6, 7}) {
            EXPECT_TRUE(m.model.images[size_t(layer)]->readFromGPU(testDevice().queue, nullptr));
            results.push_back(m.model.images[size_t(layer)]->hostCopy);
        }
        return results;
    };
    // Two models are loaded from the same bytes, so the folded and kept plans do not share state.
    LoadedModel folded, kept;
    ASSERT_TRUE(folded.load(writer.bytes())) << folded.reports;
    ASSERT_TRUE(kept.load(writer.bytes())) << kept.reports;
    // Both models are planned again at the second size, so the folding must hold across plans.
    for (const auto& [width, height] : {std::pair{21, 11}, std::pair{10, 7}}) {
        const auto expected = run({3, 4, 5, 6, 7}, width, height, kept);
        const auto actual = run({4, 6, 7}, width, height, folded);
        for (int layer : {3, 5}) {
            EXPECT_TRUE(folded.model.layers[size_t(layer)]->foldedIntoReader) << layer;
            // A folded concatenation gets no device buffer of its own.
            EXPECT_EQ(folded.model.images[size_t(layer)]->deviceBuffer, nullptr) << layer;
            EXPECT_FALSE(kept.model.layers[size_t(layer)]->foldedIntoReader) << layer;
        }
        // Layer 4 reads the two parts of concatenation 3, and layer 6 reads the three parts of
        // concatenation 5.
        EXPECT_EQ(folded.model.layers[4]->connectedInputCount(), 2);
        EXPECT_EQ(folded.model.layers[6]->connectedInputCount(), 3);
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(actual[i].size(), expected[i].size());
            for (size_t k = 0; k < expected[i].size(); ++k)
                ASSERT_NEAR(actual[i][k], expected[i][k], 1e-5f * std::max(1.0f, std::fabs(expected[i][k])))
                    << "output " << i << " value " << k << " at " << width << " x " << height;
        }
    }
}
