/*
 * Checks how launch sizes are chosen and how a failed kernel launch is retried. The first test
 * runs a table of launch kinds and image sizes through launchSizes. It compares the dimension
 * count and the three global and three local sizes of each row. The fixture swaps the
 * enqueueKernel pointer for fakeEnqueue, which records each launch's local size in seenLocal and
 * returns the statuses queued in scripted one by one, so executeKernel's retries can be followed
 * call by call. TearDown puts clEnqueueNDRangeKernel back, and because scripted and seenLocal are
 * globals, each case resets them before it launches.
 */
#include <gtest/gtest.h>

#include <vector>

#include "NNInference/NNImage.h"
#include "NNInference/NNLayer.h"
#include "NNInference/error_reporting.h"
#include "NNInference/kernel_dispatch.h"

TEST(KernelDispatch, WorkSizesAndTheLocalFit)
{
    // One row: launch kind, image size, output channels and the requested local lx and ly, then
    // the expected dimension count and three global and three local sizes, unused entries 0.
    struct Case {
        kernelDimensionsEnum kind;
        int width, height, channels, outputChannels, lx, ly;
        cl_uint dimensions;
        std::vector<size_t> global, local;
    };
    // In every row with a launch, the expected local size in x and y is the largest divisor of the
    // global size not above lx or ly: 100 with 32 gives 25, the prime 97 gives 1, 300 with 16
    // gives 15. Pixels-and-channels multiplies the pixels by the output channels, or by the
    // image's 3 when those are 0 (10 x 10 x 3 = 300). Unknown kinds give 0 dimensions and all-zero
    // sizes.
    const Case cases[] = {
        {kernelDimensionsPixels, 768, 768, 3, 3, 16, 1, 2, {768, 768, 0}, {16, 1, 0}},
        {kernelDimensionsColumns, 100, 5, 3, 3, 32, 1, 1, {100, 0, 0}, {25, 0, 0}},
        {kernelDimensionsColumns, 97, 5, 3, 3, 16, 1, 1, {97, 0, 0}, {1, 0, 0}},
        {kernelDimensionsPixels, 100, 7, 3, 3, 16, 1, 2, {100, 7, 0}, {10, 1, 0}},
        {kernelDimensionsSingle, 100, 7, 3, 3, 16, 4, 1, {1, 0, 0}, {1, 0, 0}},
        {kernelDimensionsPixelsChannels, 10, 10, 3, 0, 16, 1, 1, {300, 0, 0}, {15, 0, 0}},
        {kernelDimensionsPixelsChannels, 10, 10, 3, 2, 16, 1, 1, {200, 0, 0}, {10, 0, 0}},
        {kernelDimensionsVolume, 8, 4, 3, 5, 8, 2, 3, {8, 4, 5}, {8, 2, 1}},
        {kernelDimensionsChannels, 8, 4, 3, 12, 32, 1, 1, {12, 0, 0}, {12, 0, 0}},
        {kernelDimensionsRows, 8, 6, 3, 3, 32, 1, 1, {6, 0, 0}, {6, 0, 0}},
        // Blocks of kConvolutionPixelsPerItem (8) pixels of a row, the last one short.
        {kernelDimensionsPixelBlocks, 768, 768, 3, 12, 32, 1, 2, {96, 768, 0}, {32, 1, 0}},
        {kernelDimensionsPixelBlocks, 41, 5, 3, 12, 32, 1, 2, {6, 5, 0}, {6, 1, 0}},
        {kernelDimensionsEnum(7), 8, 6, 3, 3, 32, 1, 0, {0, 0, 0}, {0, 0, 0}},
        {kernelDimensionsNotSet, 8, 6, 3, 3, 32, 1, 0, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const NNImage image(c.width, c.height, c.channels);
        const LaunchSizes s = launchSizes(c.kind, image, c.outputChannels, c.lx, c.ly);
        EXPECT_EQ(s.dimensions, c.dimensions) << int(c.kind);
        // Both size arrays are read as three entries, so the unused ones are checked to be 0 too.
        EXPECT_EQ(std::vector<size_t>(s.global, s.global + 3), c.global) << int(c.kind) << " " << c.width;
        EXPECT_EQ(std::vector<size_t>(s.local, s.local + 3), c.local) << int(c.kind) << " " << c.width;
    }
}

namespace {

std::vector<cl_int> scripted;
std::vector<std::vector<size_t>> seenLocal;

cl_int fakeEnqueue(cl_command_queue, cl_kernel, cl_uint dims, const size_t*, const size_t*, const size_t* local,
                   cl_uint, const cl_event*, cl_event*)
{
    // A one-dimensional launch may pass a single local entry, so the second is read only when dims
    // > 1 and recorded as 0 otherwise.
    seenLocal.push_back({local[0], dims > 1 ? local[1] : 0});
    // Once the script runs out, every further launch succeeds.
    const cl_int status = scripted.empty() ? CL_SUCCESS : scripted.front();
    if (!scripted.empty())
        scripted.erase(scripted.begin());
    return status;
}

struct InjectedLaunches : ::testing::Test {
    void SetUp() override
    {
        enqueueKernel = fakeEnqueue;
        seenLocal.clear();
        oclErrorLog.clear();
    }
    // Puts the real entry point back so later tests' launches reach OpenCL again.
    void TearDown() override { enqueueKernel = clEnqueueNDRangeKernel; }
};

}  // namespace

TEST_F(InjectedLaunches, RetriesWithSmallerLocalSizes)
{
    struct Case {
        std::vector<cl_int> statuses;
        std::vector<std::vector<size_t>> locals;
        bool result;
        std::string report;
    };
    // Each row gives the statuses the fake returns, the local sizes it must see, executeKernel's
    // result and the reported text. CL_OUT_OF_RESOURCES drops from 16 x 2 to 4 x 1, and
    // CL_INVALID_WORK_GROUP_SIZE drops straight to 1 x 1 from either size. A failure at 1 x 1, or
    // a second out-of-resources at 4 x 1, ends the retries and reports the last status.
    const Case cases[] = {
        {{CL_SUCCESS}, {{16, 2}}, true, ""},
        {{CL_OUT_OF_RESOURCES, CL_SUCCESS}, {{16, 2}, {4, 1}}, true, ""},
        {{CL_OUT_OF_RESOURCES, CL_INVALID_WORK_GROUP_SIZE, CL_SUCCESS}, {{16, 2}, {4, 1}, {1, 1}}, true, ""},
        {{CL_INVALID_WORK_GROUP_SIZE, CL_SUCCESS}, {{16, 2}, {1, 1}}, true, ""},
        {{CL_OUT_OF_RESOURCES, CL_INVALID_WORK_GROUP_SIZE, CL_INVALID_WORK_GROUP_SIZE},
         {{16, 2}, {4, 1}, {1, 1}}, false, "executeKernel error: CL_INVALID_WORK_GROUP_SIZE"},
        {{CL_OUT_OF_RESOURCES, CL_OUT_OF_RESOURCES}, {{16, 2}, {4, 1}}, false, "executeKernel error: CL_OUT_OF_RESOURCES"},
    };
    for (const Case& c : cases) {
        NNLayer layer(nnCode("relu"));
        std::string report;
        layer.errorCallback = [&](std::string message) { report += message; };
        // Relu's local width of 16 with this 2 makes the first attempt 16 x 2, and both divide
        // 768.
        layer.localSizeY = 2;
        NNImage image(768, 768, 3);
        scripted = c.statuses;
        // SetUp runs once for the whole loop, so each case clears what the previous one recorded.
        seenLocal.clear();
        EXPECT_EQ(layer.executeKernel(image, nullptr, nullptr, 0, kernelDimensionsPixels, 0), c.result);
        EXPECT_EQ(seenLocal, c.locals);
        EXPECT_EQ(report, c.report);
    }
    // A failing launch logs its global and local sizes; this finds the 4 x 1 attempt of a failing
    // case.
    EXPECT_NE(oclErrorLog.find("GlobalWorkSize: 768 768 0, localWorkSize: 4 1 0 \n\n"), std::string::npos)
        << oclErrorLog;
}

TEST_F(InjectedLaunches, AnUnboundArgumentMeansNoLaunch)
{
    // A layer built from a type code alone has no compiled kernel, so argument binding fails in
    // both entry points before any launch, and nothing reaches the fake.
    NNLayer layer(nnCode("relu"));
    std::string report;
    layer.errorCallback = [&](std::string message) { report += message; };
    layer.kernelDimensions = kernelDimensionsPixels;
    NNImage in(4, 4, 3), out(4, 4, 3);
    EXPECT_FALSE(layer.processImages(in, out, nullptr));  // no kernel: the first binding fails
    EXPECT_FALSE(layer.processImages2Inputs(in, in, out, nullptr));
    EXPECT_TRUE(seenLocal.empty());
    EXPECT_NE(report.find("setKernelArg error"), std::string::npos);
}
