// The whole road on PoCL: a photo with planted dark spots, a writer-made
// network that marks dark pixels, LoadTexture, the tiled run and the output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ailayers/AILayers.h"
#include "retouch/PhotoCreator.h"
#include "tests/support/model_writer.h"

namespace {

// One 1x1 convolution: max(0, 2 - 4 * green); dark skin (green 0.35) gives
// 0.6, normal skin (green about 0.6) gives 0.
std::string darkSpotModel()
{
    ModelWriter writer;
    const int input = writer.addInput(3);
    ModelConvolution marker;
    marker.activation = "relu";
    marker.inputChannels = 3;
    marker.outputChannels = 1;
    marker.filterWidth = marker.filterHeight = 1;
    // Only the second input channel (green) feeds the output, so red and blue never change the
    // mark.
    marker.weights = {0.0f, -4.0f, 0.0f};
    marker.biases = {2.0f};
    writer.outputs = {writer.addConvolution(input, marker)};
    return writer.bytes();
}

}  // namespace

TEST(PipelineOnPoCL, PlantedSpotsAreFilledAndTheRestIsUntouched)
{
#if defined(__SANITIZE_THREAD__)
    // PoCL's own worker threads are not instrumented and report false races.
    GTEST_SKIP() << "the OpenCL runtime is not run under ThreadSanitizer";
#endif
    PhotoCreator creator(false);
    AILayers* front = new AILayers(0, "Velk", ModelSystemOpenCL);
    creator.aiLayers.push_back(front);
    const std::string model = darkSpotModel();
    // The model bytes are copied into creator.modelData, and loadModel reads straight from that
    // stored buffer.
    creator.modelData.emplace_back(model.begin(), model.end());
    char build[16] = {};
    front->initializeAILayers("Morvalinde Velk", build);
    if (!front->loadModel(reinterpret_cast<const char*>(creator.modelData[0].data()),
                          static_cast<unsigned>(creator.modelData[0].size()), "", "")) {
        // Only an error mentioning the missing model logic turns into a skip; any other load
        // failure fails the test with the error text.
        const std::string error = front->getErrorText(2048);
        if (error.find("modelLogic is null") != std::string::npos)
            GTEST_SKIP() << "this build has no OpenCL model logic";
        FAIL() << error;
    }

    const int w = 200, h = 150;
    const std::vector<std::pair<int, int>> spots = {{30, 40}, {120, 75}, {170, 20}, {60, 120}};
    image_template<float> photo(w, h, 3);
    for (size_t i = 0; i < photo.storageCount(); ++i)
        photo.data[i] = 0.6f + 0.02f * float((i * 7919) % 13) / 13.0f;
    // Each spot becomes a 3x3 block of 0.35 in all channels; every centre is at least one pixel
    // from the border, so the writes stay inside the photo.
    for (auto [sx, sy] : spots)
        for (int y = sy - 1; y <= sy + 1; ++y)
            for (int x = sx - 1; x <= sx + 1; ++x)
                for (int c = 0; c < 3; ++c)
                    photo.data[(size_t(y) * w + x) * 3 + c] = 0.35f;
    // The copy is taken before LoadTexture so unmarked pixels can be compared bit for bit later.
    const std::vector<float> original(photo.data, photo.data + size_t(w) * h * 3);

    ASSERT_TRUE(creator.LoadTexture(photo));
    image_template<float> out;
    ASSERT_TRUE(creator.GetOutputImage(out, nullptr, false)) << creator.GetErrorText();
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    ASSERT_EQ(out.channels, 4);

    for (auto [sx, sy] : spots) {
        EXPECT_NE(creator.labelMap.data[size_t(sy) * w + sx], 0u) << sx << "," << sy;
        // A green value above 0.5 at a spot centre shows the 0.35 block was filled towards the
        // surrounding 0.6 skin.
        EXPECT_GT(out.data[(size_t(sy) * w + sx) * 4 + 1], 0.5f) << sx << "," << sy;
    }
    size_t outside = 0;
    for (size_t p = 0; p < size_t(w) * h; ++p) {
        if (creator.labelMap.data[p] != 0)
            continue;
        ++outside;
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(std::memcmp(&out.data[p * 4 + c], &original[p * 3 + c], sizeof(float)), 0)
                << "pixel " << p;
    }
    // 30000 pixels need over 27000 unmarked, while the planted blocks cover only 36.
    EXPECT_GT(outside, size_t(w) * h * 9 / 10);
    out.release();
}
