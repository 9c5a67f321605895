/*
 * Checks NNModel's size planning. It covers the output width, height and channels for each layer
 * type given the input sizes, how one input size is repeated across inputs, and which graphs and
 * shapes planning refuses with their exact report text. It also checks that planning on the OpenCL
 * device creates each image's buffer. Each model is built with ModelWriter and loaded through
 * LoadedModel. Its input sizes are then set with setInputsSizes before planImageSizes or
 * calculateImageSizes runs.
 */
#include <gtest/gtest.h>

#include "tests/NNInference/model_fixture.h"
#include "tests/support/model_writer.h"

namespace {

// The output shape is compared as one value, so a failure prints it as WxHxC.
struct Size {
    int width, height, channels;
    bool operator==(const Size&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Size& s)
{
    return out << s.width << "x" << s.height << "x" << s.channels;
}

// Reads the output size that planning stored on the layer.
Size outputOf(const NNModel& model, int layer)
{
    const NNLayer& l = *model.layers[size_t(layer)];
    return {l.outputWidth, l.outputHeight, l.outputChannels};
}

// Strides default to 1; the filter size stays at ModelConvolution's default.
ModelConvolution convolution(int inputChannels, int outputChannels, int strides = 1)
{
    ModelConvolution c;
    c.inputChannels = inputChannels;
    c.outputChannels = outputChannels;
    c.strides = strides;
    return c;
}

}  // namespace

TEST(ImageSizes, SizeRulesByType)
{
    struct Case {
        const char* what;
        std::function<void(ModelWriter&)> build;  // layer 0 is the input
        std::vector<image_sizes> inputs;
        int inputChannelCount;
        Size expected;  // of the last layer
    };
    // Worked sizes: 768 at stride 2 gives 384, and ups2 doubles it back. The odd 769 at stride 2
    // gives 384 and a height of 9 gives 4. 10 at stride 3 gives 3. Concatenating 3+5+8 gives 16
    // channels. A reshape keeps 4*4*3 = 48 = 8*6*1. Transpose 1 swaps width and channels, and 1000
    // swaps height and channels. With the channel count 0, the count passed to planImageSizes (4)
    // is used.
    const Case cases[] = {
        {"strided convolution", [](ModelWriter& w) { w.addConvolution(0, convolution(3, 16, 2)); },
         {{768, 768, 3}}, 3, {384, 384, 16}},
        {"up-sampling after it",
         [](ModelWriter& w) {
             w.addConvolution(0, convolution(3, 16, 2));
             w.addLayer("ups2", {1});
         },
         {{768, 768, 3}}, 3, {768, 768, 16}},
        {"odd width at stride 2", [](ModelWriter& w) { w.addPooling("maxp", 0, 2, 2); }, {{769, 9, 3}}, 3, {384, 4, 3}},
        {"stride 3", [](ModelWriter& w) { w.addPooling("avg2", 0, 3, 3); }, {{10, 10, 3}}, 3, {3, 3, 3}},
        {"global pooling", [](ModelWriter& w) { w.addLayer("gavg", {0}); }, {{96, 64, 32}}, 32, {1, 1, 32}},
        {"dense", [](ModelWriter& w) { w.addLayer("gmax", {0}); w.addDense(1, 8, 5); }, {{9, 7, 8}}, 8, {1, 1, 5}},
        {"split", [](ModelWriter& w) { w.addSplit(0, 1, 3); }, {{5, 4, 3}}, 3, {5, 4, 2}},
        {"concatenation of 3, 5 and 8",
         [](ModelWriter& w) {
             w.addConvolution(0, convolution(3, 5));
             w.addConvolution(0, convolution(3, 8));
             w.addLayer("conc", {0, 1, 2});
         },
         {{6, 6, 3}}, 3, {6, 6, 16}},
        {"reshape 4x4x3 to 8x6x1", [](ModelWriter& w) { w.addInts("Resh", {0}, {8, 6, 1}); }, {{4, 4, 3}}, 3, {8, 6, 1}},
        {"tile", [](ModelWriter& w) { w.addInts("Tile", {0}, {7, 5, 3}); }, {{1, 1, 3}}, 3, {7, 5, 3}},
        {"transpose 1", [](ModelWriter& w) { w.addInts("tpos", {0}, {1}); }, {{2, 3, 4}}, 4, {4, 3, 2}},
        {"transpose 1000", [](ModelWriter& w) { w.addInts("tpos", {0}, {1000}); }, {{2, 3, 4}}, 4, {2, 4, 3}},
        {"non-linearity", [](ModelWriter& w) { w.addInts("SwNL", {0}, {1}); }, {{5, 3, 2}}, 2, {5, 3, 2}},
        {"blur", [](ModelWriter& w) { w.addFloats("IIRB", {0}, {2, 1}); }, {{5, 3, 3}}, 3, {5, 3, 3}},
        {"input channels from the caller", [](ModelWriter& w) { w.addLayer("relu", {0}); }, {{4, 4, 0}}, 0, {4, 4, 4}},
    };
    for (const Case& c : cases) {
        ModelWriter writer(5);
        writer.addInput(c.inputChannelCount);
        c.build(writer);
        LoadedModel m;
        ASSERT_TRUE(m.load(writer.bytes())) << c.what << m.reports;
        m.model.setInputsSizes(c.inputs);
        // The second argument is the input channel count used when the model's input gives 0.
        ASSERT_TRUE(m.model.planImageSizes(testDevice().context, 4)) << c.what << ": " << m.reports;
        EXPECT_EQ(outputOf(m.model, int(m.model.layers.size()) - 1), c.expected) << c.what;
        // Planning makes one image per layer.
        EXPECT_EQ(m.model.images.size(), m.model.layers.size()) << c.what;
        // A successful plan leaves no reports.
        EXPECT_EQ(m.reports, "") << c.what;
    }
}

TEST(ImageSizes, MatrixProductOfTwoInputs)
{
    ModelWriter writer(5);
    writer.inputCount = 2;
    writer.addInput(4);
    writer.addInput(7);
    writer.addLayer("mmul", {0, 1});
    LoadedModel m;
    ASSERT_TRUE(m.load(writer.bytes())) << m.reports;
    m.model.setInputsSizes({{1, 10, 4}, {1, 4, 7}});
    ASSERT_TRUE(m.model.planImageSizes(testDevice().context, 4)) << m.reports;
    // The output is A's 10 rows by B's 7 columns. The inner size 4 is both A's channel count and
    // B's height.
    EXPECT_EQ(outputOf(m.model, 2), (Size{1, 10, 7}));
}

TEST(ImageSizes, OneSizeIsRepeatedForEveryInput)
{
    NNModel model(nullptr);
    model.inputCount = 2;
    // A single size is copied to both inputs; two sizes are used as given.
    model.setInputsSizes({{8, 6, 3}});
    ASSERT_EQ(model.inputSizes.size(), 2u);
    EXPECT_EQ(model.inputSizes[1].width, 8);
    model.setInputsSizes({{8, 6, 3}, {4, 4, 1}});
    EXPECT_EQ(model.inputSizes[1].width, 4);
}

TEST(ImageSizes, RefusedGraphsAndShapes)
{
    struct Case {
        const char* what;
        std::function<void(ModelWriter&)> build;
        std::string report;
    };
    // The 4x4x3 input has 48 values, which is what the dense and reshape checks compare against
    // (8*8*1 = 64). 4 at stride 8 gives an empty output. The split gives Mix2 one-channel inputs.
    const Case cases[] = {
        {"gap between inputs", [](ModelWriter& w) { w.addLayer("relu", {0}); w.addLayer("add ", {0, -1, 1}); },
         "Layer 2 (add ) has a gap between its inputs"},
        {"add with one input", [](ModelWriter& w) { w.addLayer("add ", {0}); }, "Layer 1 (add ) has 1 inputs"},
        {"relu with two inputs", [](ModelWriter& w) { w.addLayer("relu", {0, 0}); }, "Layer 1 (relu) has 2 inputs"},
        {"input after a layer", [](ModelWriter& w) { w.addLayer("relu", {0}); w.addInput(3); },
         "Layer 2 (inpu): input layers must come first"},
        {"convolution weights for other channels", [](ModelWriter& w) { w.addConvolution(0, convolution(4, 2)); },
         "1: co2d Convolution channels mismatch!!!\n"},
        {"sum of different shapes",
         [](ModelWriter& w) { w.addConvolution(0, convolution(3, 2)); w.addLayer("add ", {0, 1}); },
         "Layer 2 (add ): its inputs differ in size"},
        {"split beyond the channels", [](ModelWriter& w) { w.addSplit(0, 2, 5); },
         "Layer 1 (spli): the channels taken lie outside its input"},
        {"dense of the wrong size", [](ModelWriter& w) { w.addDense(0, 3, 2); },
         "Layer 1 (dens): its weights expect 3 inputs, not 48"},
        {"transpose mode", [](ModelWriter& w) { w.addInts("tpos", {0}, {2}); },
         "invalid transpose mode" "NNModel Unknown layer in calculateImageSizes"},
        {"reshape count", [](ModelWriter& w) { w.addInts("Resh", {0}, {8, 8, 1}); },
         "Reshape calculateOutputSize error: 8x8x1 != 48" "NNModel Unknown layer in calculateImageSizes"},
        {"empty output", [](ModelWriter& w) { w.addConvolution(0, convolution(3, 2, 8)); },
         "Layer 1 (co2d) has an empty output"},
        {"mix of grey images", [](ModelWriter& w) {
             w.addSplit(0, 0, 1);
             w.addFloats("Mix2", {1, 1}, {1, 2, 3, 4, 5, 6});
         }, "Layer 2 (Mix2): its inputs must be colour images of one size"},
    };
    for (const Case& c : cases) {
        ModelWriter writer(5);
        writer.addInput(3);
        c.build(writer);
        std::string layerReports;
        LoadedModel m;
        ASSERT_TRUE(m.load(writer.bytes())) << c.what << m.reports;
        // Layer errors go to errorCallback, not to reports, so they are gathered separately and
        // placed first in the compared text.
        for (NNLayer* layer : m.model.layers)
            layer->errorCallback = [&](std::string message) { layerReports += message; };
        m.model.setInputsSizes({{4, 4, 3}});
        EXPECT_FALSE(m.model.planImageSizes(testDevice().context, 3)) << c.what;
        std::string all = layerReports;
        // The '|' separators in reports are dropped, so the expected strings are the reports
        // without them.
        for (char& ch : m.reports)
            if (ch != '|')
                all += ch;
        EXPECT_EQ(all, c.report) << c.what;

        // The real runtime refuses the same model before anything launches.
        EXPECT_FALSE(m.model.calculateImageSizes(testDevice().context, testDevice().device, 3)) << c.what;
        const std::vector<float> input(4 * 4 * 3, 0.5f);
        EXPECT_FALSE(m.model.processImage(testDevice().queue, input.data(), false)) << c.what;
    }
}

TEST(ImageSizes, PlanningOnPoclCreatesTheBuffers)
{
    ModelWriter writer(5);
    writer.addInput(3);
    writer.addConvolution(0, convolution(3, 4));
    writer.addGroupNorm(1, 2, ModelWriter::pattern(4), ModelWriter::pattern(4));
    LoadedModel m;
    ASSERT_TRUE(m.load(writer.bytes()));
    m.model.setInputsSizes({{10, 6, 3}});
    // Planning a second time at the same size must still leave the model allocated with every
    // buffer set.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(m.model.calculateImageSizes(testDevice().context, testDevice().device, 3)) << m.reports;
        EXPECT_TRUE(m.model.allocated);
        EXPECT_EQ(m.model.allocatedWidth, 10);
        for (NNImage* image : m.model.images)
            EXPECT_NE(image->deviceBuffer, nullptr);
        const NNLayer& norm = *m.model.layers[2];
        // Expected counts for a 10x6 image with 4 channels in 2 groups: 40 partial sums and 4
        // channel sums.
        EXPECT_EQ(norm.groupNormPartialSums.size(), 40u);
        EXPECT_EQ(norm.groupNormChannelSums.size(), 4u);
        EXPECT_NE(norm.groupNormPartialSumsBuffer, nullptr);
    }
}
