/*
 * Loads hand-built model streams through LoadedModel and checks what NNModel takes from them:
 * header fields by format version, each layer family's payload, the exact text of each refused
 * stream, and the model's state around unload and reload. ModelWriter writes the header, the layer
 * records and the output list. The fields it lets a test override (tag, layerCountOverride,
 * inputCount, outputs) produce the damaged forms. A refused load must leave the layer list empty
 * and layerCount at zero, and each expected report ends with '|'.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <streambuf>

#include "NNInference/NNLayer_Blur.h"
#include "NNInference/NNLayer_Pointwise.h"
#include "NNInference/NNLayer_Shape.h"
#include "tests/NNInference/model_fixture.h"
#include "tests/support/model_writer.h"

namespace {

// The smallest valid model: one three-channel input layer feeding one relu, with no outputs named.
ModelWriter inputAndRelu(int version)
{
    ModelWriter writer(version);
    writer.addInput(3);
    writer.addLayer("relu", {0});
    return writer;
}

}  // namespace

TEST(ModelStream, ReadsTheSmallestVersion5Model)
{
    ModelWriter writer = inputAndRelu(5);
    writer.timestamp = 777;
    const std::string bytes = writer.bytes();
    // Pins the byte size of the version 5 encoding, so a change in the writer's layout shows here
    // first.
    ASSERT_EQ(bytes.size(), 132u);

    LoadedModel m;
    ASSERT_TRUE(m.load(bytes)) << m.reports;
    EXPECT_EQ(m.reports, "");
    EXPECT_EQ(m.model.layerCount, 2);
    ASSERT_EQ(m.model.layers.size(), 2u);
    EXPECT_EQ(m.model.timestamp, 777);
    EXPECT_EQ(m.model.inputCount, 1);
    // With no outputs written, the loader leaves the list empty and picks no layer itself.
    EXPECT_TRUE(m.model.outputs.empty());
    EXPECT_EQ(m.model.layers[0]->outputChannels, 3);
    EXPECT_EQ(m.model.layers[1]->inputs[0], 0);
    EXPECT_EQ(m.model.layers[1]->inputs[1], -1);
    // Set during load; a freshly created layer has kernelDimensionsNotSet.
    EXPECT_EQ(m.model.layers[1]->kernelDimensions, kernelDimensionsPixels);
}

TEST(ModelStream, HeaderValuesByVersion)
{
    struct Case {
        int version;
        int timestamp;
        int inputCount;
        int inputChannels;
    };
    // Version 0 is the bare form; versions below 3 have no timestamp; the input
    // layer's channel word and the input count appear in version 4.
    const Case cases[] = {
        {0, 0, 1, 3}, {1, 19000, 1, 3}, {2, 19000, 1, 3}, {3, 31, 1, 3}, {4, 31, 2, 5}, {5, 31, 2, 5}, {7, 31, 2, 5},
    };
    // Every version gets the same writer values; for example, version 2 does not carry the
    // timestamp 31 and reads as 19000, and below version 4 the second addInput(5) still adds a
    // layer while the model reports one input of three channels.
    for (const Case& c : cases) {
        ModelWriter writer(c.version);
        writer.timestamp = 31;
        writer.inputCount = 2;
        writer.paddingMode = 1;
        writer.addInput(5);
        writer.addInput(5);
        writer.addLayer("relu", {0});
        LoadedModel m;
        ASSERT_TRUE(m.load(writer.bytes())) << c.version << " " << m.reports;
        EXPECT_EQ(m.model.timestamp, c.timestamp) << c.version;
        EXPECT_EQ(m.model.inputCount, c.inputCount) << c.version;
        // paddingMode 1 is kept only from version 3 on; older streams give 0.
        EXPECT_EQ(m.model.paddingMode, c.version >= 3 ? 1 : 0) << c.version;
        EXPECT_EQ(m.model.layers[0]->outputChannels, c.inputChannels) << c.version;
        EXPECT_EQ(m.model.layers[0]->inputChannels[0], c.inputChannels) << c.version;
    }
}

TEST(ModelStream, RefusedStreamsReportTheirTexts)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::string report;
    };
    // Each writer below breaks one rule, and each report gives the index of the layer record where
    // loading stopped.
    ModelWriter noTag = inputAndRelu(5);
    noTag.tag = "LAYZ";
    // Inputs may name only earlier layers: layer 1 naming 1 and layer 2 naming 3 are both corrupt.
    ModelWriter ownIndex(5);
    ownIndex.addInput();
    ownIndex.addLayer("relu", {1});
    ModelWriter laterIndex(5);
    laterIndex.addInput();
    laterIndex.addLayer("relu", {0});
    laterIndex.addLayer("add ", {1, 3});
    ModelWriter belowMinusOne(5);
    belowMinusOne.addInput();
    belowMinusOne.addLayer("relu", {0, -2});
    // -1 is allowed only after a real first input, so {-1, 0} is refused.
    ModelWriter noFirstInput(5);
    noFirstInput.addInput();
    noFirstInput.addLayer("relu", {-1, 0});
    ModelWriter unknown(5);
    unknown.addInput();
    unknown.addLayer("Bila", {0});
    ModelWriter noLayers = inputAndRelu(5);
    // Announcing 0 layers is refused at once; announcing 3 when two records follow fails at record
    // 2 with the creation error for code none.
    noLayers.layerCountOverride = 0;
    ModelWriter moreLayers = inputAndRelu(5);
    moreLayers.layerCountOverride = 3;
    ModelWriter moreInputs = inputAndRelu(5);
    // Two announced inputs against one input layer.
    moreInputs.inputCount = 2;
    ModelWriter badOutput = inputAndRelu(5);
    // In a two-layer model, index 1 is valid and 2 names nothing; the report gives the bad index.
    badOutput.outputs = {1, 2};
    ModelWriter badMode(5);
    badMode.addInput();
    // SwNL accepts mode 2, loaded below, but not 3.
    badMode.addInts("SwNL", {0}, {3});
    ModelWriter zeroStride(5);
    zeroStride.addInput();
    zeroStride.addPooling("maxp", 0, 0, 2);
    ModelWriter emptySplit(5);
    emptySplit.addInput();
    // Channels 2 to 2 make an empty split, while 3 to 7 below gives four channels.
    emptySplit.addSplit(0, 2, 2);
    ModelWriter shortPayload(5);
    shortPayload.addInput();
    // Satu needs one float and finds its record ended.
    shortPayload.addLayer("Satu", {0});
    // Kernels read one bias per output channel and the depth-wise weights by the
    // point-wise input channels.
    ModelConvolution oneBias;
    // Eight output channels with one bias, where the kernels would read eight.
    oneBias.outputChannels = 8;
    oneBias.biases = {0.5f};
    ModelWriter shortConvolutionBias(5);
    shortConvolutionBias.addInput();
    shortConvolutionBias.addConvolution(0, oneBias);
    ModelWriter shortDenseBias(5);
    shortDenseBias.addInput();
    // Three inputs to four outputs with one bias.
    shortDenseBias.addDense(0, 3, 4, {}, {0.0f});
    ModelWriter shortDepthwise(5);
    shortDepthwise.addInput(8);
    // The depth-wise block declares one channel while the point-wise block expects eight input
    // channels, so the kernels would read past the nine depth-wise weights.
    shortDepthwise.addLayer("sepa", {0},
                            ModelPayload()
                                .i32(1).i32(1).i32(1).i32(1)               // stride and dilation pairs
                                .code("line").i32(2).i32(3).i32(3).i32(1)  // 3 x 3 depth-wise, one channel
                                .floats(std::vector<float>(9, 1.0f))
                                .i32(2).i32(8).i32(8).i32(8)               // 2 point-wise outputs of 8 channels
                                .floats(std::vector<float>(16, 1.0f))
                                .i32(2).floats({0.0f, 0.0f}));

    // Three bytes count as a zero-size model, while four bytes fail at record 0 with code none; a
    // tag other than LAYS is reported as a corrupt file.
    const Case cases[] = {
        {"3 bytes", "NNi", "Fatal NN error: Model has 0 size|"},
        {"4 bytes", std::string("\x02\0\0\0", 4), "Fatal NN error: load layer exception:0\nNNLayer creation error: none|"},
        {"short header", noTag.bytes().substr(0, 20), "Fatal NN error: Model truncated|"},
        {"no LAYS tag", noTag.bytes(), "Fatal NN error: File corrupt|"},
        {"no layers", noLayers.bytes(), "Fatal NN error: No layers in model|"},
        {"more layers announced", moreLayers.bytes(), "Fatal NN error: load layer exception:2\nNNLayer creation error: none|"},
        {"own index", ownIndex.bytes(), "Fatal NN error: load layer error, model corrupt:1|"},
        {"later index", laterIndex.bytes(), "Fatal NN error: load layer error, model corrupt:2|"},
        {"index below -1", belowMinusOne.bytes(), "Fatal NN error: load layer error, model corrupt:1|"},
        {"no first input", noFirstInput.bytes(), "Fatal NN error: load layer error, model corrupt:1|"},
        {"unknown code", unknown.bytes(), "Fatal NN error: load layer exception:1\nNNLayer creation error: Bila|"},
        {"more inputs than input layers", moreInputs.bytes(),
         "Fatal NN error: model announces 2 inputs but has 1 input layers|"},
        {"output names no layer", badOutput.bytes(), "Fatal NN error: model output names no layer:2|"},
        {"non-linearity mode", badMode.bytes(), "Fatal NN error: load layer exception:1\nSwitchable NonLin invalid settings|"},
        {"stride 0", zeroStride.bytes(), "Fatal NN error: load layer exception:1\nInvalid strides 0 in layer record|"},
        {"empty split", emptySplit.bytes(), "Fatal NN error: load layer exception:1\nInvalid end channel 2 in layer record|"},
        {"payload cut short", shortPayload.bytes(), "Fatal NN error: load layer exception:1\nModel truncated inside layer record|"},
        {"convolution bias short", shortConvolutionBias.bytes(),
         "Fatal NN error: load layer exception:1\nInvalid bias count 1 for 8 output channels in layer record|"},
        {"dense bias short", shortDenseBias.bytes(),
         "Fatal NN error: load layer exception:1\nInvalid bias count 1 for 4 output channels in layer record|"},
        {"depth-wise weights short", shortDepthwise.bytes(),
         "Fatal NN error: load layer exception:1\nInvalid depth-wise input channels 1 for 8 point-wise input channels "
         "in layer record|"},
    };
    // Whatever failed, the model must hold no layers and a layerCount of 0.
    for (const Case& c : cases) {
        LoadedModel m;
        EXPECT_FALSE(m.load(c.bytes)) << c.what;
        EXPECT_EQ(m.reports, c.report) << c.what;
        EXPECT_TRUE(m.model.layers.empty()) << c.what;
        EXPECT_EQ(m.model.layerCount, 0) << c.what;
    }
}

TEST(ModelStream, NullContextOrDeviceFailsSilently)
{
    // The callback fails the test if it is called at all: a null context or device returns false
    // without any report.
    NNModel model([](std::string message) { ADD_FAILURE() << message; });
    std::istringstream stream(inputAndRelu(5).bytes());
    EXPECT_FALSE(model.loadModelFromStream(nullptr, testDevice().device, stream));
    EXPECT_FALSE(model.loadModelFromStream(testDevice().context, nullptr, stream));
}

TEST(ModelStream, ConvolutionPayloadsByVersion)
{
    // A version 1 convolution record has no dilation, so the layer keeps 1; versions 2 and 5 carry
    // the 2.
    for (int version : {1, 2, 5}) {
        ModelWriter writer(version);
        writer.addInput(3);
        ModelConvolution conv;
        conv.activation = "relu";
        conv.outputChannels = 4;
        conv.filterWidth = 3;
        conv.filterHeight = 1;
        conv.strides = 2;
        conv.dilation = 2;
        writer.addConvolution(0, conv);
        LoadedModel m;
        ASSERT_TRUE(m.load(writer.bytes())) << version << m.reports;
        const NNLayer& layer = *m.model.layers[1];
        EXPECT_EQ(layer.activation, nnCode("relu"));
        EXPECT_EQ(layer.strides, 2);
        EXPECT_EQ(layer.dilation, version >= 2 ? 2 : 1) << version;
        EXPECT_EQ(layer.outputChannels, 4);
        EXPECT_EQ(layer.inputChannels[0], 3);
        // 36 = 3 input channels x 4 outputs x a 3 x 1 filter.
        EXPECT_EQ(layer.weightCount, 36);
        EXPECT_EQ(layer.weights, ModelWriter::pattern(36));
        EXPECT_EQ(layer.biases, ModelWriter::pattern(4, 0.1f));
        EXPECT_NE(layer.weightsBuffer, nullptr);
        EXPECT_NE(layer.biasesBuffer, nullptr);
        // A plain convolution gets no point-wise buffer.
        EXPECT_EQ(layer.pointwiseWeightsBuffer, nullptr);
    }
}

TEST(ModelStream, DepthwiseAndSeparablePayloads)
{
    ModelWriter writer(5);
    writer.addInput(8);
    ModelConvolution depthwise;
    depthwise.type = "depw";
    depthwise.inputChannels = 8;
    depthwise.outputChannels = 1;
    // Written with one output, the depth-wise layer still loads eight: one per input channel, each
    // with a 3 x 3 filter.
    writer.addConvolution(0, depthwise);
    ModelConvolution separable;
    separable.type = "sepa";
    separable.inputChannels = 8;
    separable.outputChannels = 5;
    separable.filterWidth = 3;
    separable.filterHeight = 3;
    writer.addConvolution(1, separable);

    LoadedModel m;
    ASSERT_TRUE(m.load(writer.bytes())) << m.reports;
    const NNLayer& dw = *m.model.layers[1];
    EXPECT_EQ(dw.weights.size(), 8u * 3 * 3);
    EXPECT_EQ(dw.outputChannels, 8);
    const NNLayer& sep = *m.model.layers[2];
    // The separable layer keeps 3 x 3 x 8 depth-wise weights and 8 inputs x 5 outputs = 40
    // point-wise weights, held in their own buffer.
    EXPECT_EQ(sep.weights.size(), 3u * 3 * 8);
    EXPECT_EQ(sep.outputChannels, 5);
    EXPECT_EQ(sep.inputChannels[0], 8);
    EXPECT_EQ(sep.pointwiseWeightCount, 40);
    EXPECT_EQ(sep.pointwiseWeights, ModelWriter::pattern(40, 0.02f));
    EXPECT_NE(sep.pointwiseWeightsBuffer, nullptr);
}

TEST(ModelStream, OtherLayerPayloads)
{
    ModelWriter writer(5);
    writer.addInput(8);                                       // 0
    writer.addSplit(0, 3, 7);                                 // 1
    // Reads the four channels split out by layer 1, so the dense layer holds 4 x 2 = 8 weights.
    writer.addDense(1, 4, 2);                                 // 2
    writer.addPooling("maxp", 0, 2, 2);                       // 3
    writer.addPooling("avg2", 0, 1, 3);                       // 4
    writer.addGroupNorm(0, 2, ModelWriter::pattern(8), ModelWriter::pattern(8, 0.5f));  // 5
    writer.addFloats("Satu", {0}, {1.5f});                    // 6
    writer.addFloats("AX+B", {0}, {2.0f, -1.0f});             // 7
    writer.addFloats("SBlu", {0}, {4.0f, 0.25f});             // 8
    writer.addFloats("IIRB", {0}, {-3.0f, -1.0f});            // 9
    writer.addFloats("Clip", {0}, {-2.0f, 5.0f});             // 10
    writer.addFloats("Mix2", {0, 6}, {1, 2, 3, 4, 5, 6});     // 11
    writer.addFloats("mix3", {0, 6, 7}, {6, 5, 4, 3, 2, 1});  // 12
    writer.addInts("SwNL", {0}, {2});                         // 13
    writer.addInts("tpos", {0}, {1});                         // 14
    writer.addInts("Tile", {2}, {16, 8, 2});                  // 15
    writer.addInts("Resh", {2}, {1, 1, 2});                   // 16
    writer.addLayer("conc", {0, 1});                          // 17
    // Outputs keep their written order, 17 before 5, and may name any layer.
    writer.outputs = {17, 5};

    LoadedModel m;
    ASSERT_TRUE(m.load(writer.bytes())) << m.reports;
    const auto& L = m.model.layers;
    EXPECT_EQ(m.model.outputs, (std::vector<int>{17, 5}));
    EXPECT_EQ(L[1]->channelOffset, 3);
    EXPECT_EQ(L[1]->outputChannels, 4);
    EXPECT_EQ(L[2]->inputChannels[0], 4);
    EXPECT_EQ(L[2]->outputChannels, 2);
    EXPECT_EQ(L[2]->weights.size(), 8u);
    EXPECT_NE(L[2]->weightsBuffer, nullptr);
    EXPECT_EQ(L[3]->strides, 2);
    EXPECT_EQ(L[3]->poolSize, 2);
    EXPECT_EQ(L[4]->strides, 1);
    EXPECT_EQ(L[4]->poolSize, 3);
    EXPECT_EQ(L[5]->groups, 2);
    EXPECT_EQ(L[5]->weights, ModelWriter::pattern(8));
    EXPECT_EQ(L[5]->biases, ModelWriter::pattern(8, 0.5f));
    EXPECT_EQ(L[5]->outputChannels, 8);
    EXPECT_NE(L[5]->biasesBuffer, nullptr);
    EXPECT_EQ(L[6]->arguments, (std::vector<float>{1.5f}));
    EXPECT_EQ(L[7]->arguments, (std::vector<float>{2.0f, -1.0f}));
    EXPECT_EQ(L[8]->arguments, (std::vector<float>{4.0f, 0.25f}));
    EXPECT_EQ(L[9]->arguments, (std::vector<float>{0.0f, 0.0f})) << "radius and threshold are at least 0";
    EXPECT_EQ(dynamic_cast<NNLayer_Clip&>(*L[10]).clipMin, -2.0f);
    EXPECT_EQ(dynamic_cast<NNLayer_Clip&>(*L[10]).clipMax, 5.0f);
    EXPECT_EQ(L[11]->arguments, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(L[12]->arguments, (std::vector<float>{6, 5, 4, 3, 2, 1}));
    // mix3 keeps its third input, index 7.
    EXPECT_EQ(L[12]->inputs[2], 7);
    EXPECT_EQ(L[13]->mode, 2);
    EXPECT_EQ(dynamic_cast<NNLayer_Transpose&>(*L[14]).transposeMode, 1);
    // Tile's three ints become target width, height and channels.
    EXPECT_EQ(L[15]->targetWidth, 16);
    EXPECT_EQ(L[15]->targetHeight, 8);
    EXPECT_EQ(L[15]->targetChannels, 2);
    // Resh's values (1, 1, 2) are checked here only through targetChannels.
    EXPECT_EQ(L[16]->targetChannels, 2);
    EXPECT_EQ(L[17]->inputs[1], 1);
}

TEST(ModelStream, ReloadKeepsOneCopyOfTheOutputList)
{
    ModelWriter writer = inputAndRelu(5);
    writer.outputs = {1};
    LoadedModel m;
    ASSERT_TRUE(m.load(writer.bytes()));
    // unload drops the layers and resets paddingMode but keeps outputs, so the second load must
    // replace the list rather than append to it, leaving {1}.
    m.model.unload();
    EXPECT_EQ(m.model.outputs, std::vector<int>{1}) << "unload keeps the outputs";
    EXPECT_EQ(m.model.paddingMode, 0);
    ASSERT_TRUE(m.load(writer.bytes()));
    EXPECT_EQ(m.model.outputs, std::vector<int>{1});
    EXPECT_EQ(m.model.layers.size(), 2u);
}

TEST(ModelStream, FreshModelStartsEmpty)
{
    // A null callback is accepted at construction.
    NNModel model(nullptr);
    EXPECT_EQ(model.inputCount, 0);
    EXPECT_EQ(model.timestamp, 0);
    EXPECT_EQ(model.paddingMode, 0);
    EXPECT_EQ(model.logName, "AILayers");
    EXPECT_TRUE(model.useProgramCache);
    EXPECT_EQ(model.program, nullptr);
}
