// Kernel set-up per layer type and the model's program assembly: texts, names,
// local sizes, launch kinds and in-place flags, refusals, and compiling a model.
#include <gtest/gtest.h>

#include "NNInference/NNLayer.h"
#include "NNInference/error_reporting.h"
#include "NNInference/kernel_program.h"
#include "NNInference/kernel_texts.h"
#include "tests/NNInference/model_fixture.h"
#include "tests/support/model_writer.h"

namespace {

using Texts = std::vector<std::pair<const std::string*, std::string>>;

// Builds the expected source of a layer: each text with KERNEL_NAME replaced by its own name and
// followed by a newline, in the order of the layer's kernels.
std::string joined(const Texts& texts)
{
    std::string source;
    for (const auto& [text, name] : texts) {
        std::string named = *text;
        replaceAll(named, "KERNEL_NAME", name);
        source += named + "\n";
    }
    return source;
}

// Wraps one named text between #define selector 1 and #undef selector, with a blank line after, so
// one text can yield different kernels, as the group-norm row expects.
std::string selected(const char* selector, const std::string& text, const std::string& name)
{
    std::string named = text;
    replaceAll(named, "KERNEL_NAME", name);
    return std::string("#define ") + selector + " 1\n" + named + "\n#undef " + selector + "\n\n";
}

// One layer type's expected set-up: the label, how layer 1 is written, the full source,
// localSizeX, the launch kind and whether the layer may write into its input.
struct SetUpCase {
    const char* name;
    std::function<void(ModelWriter&)> add;  // adds layer 1 after the input layer 0
    std::string source;
    int localX;
    kernelDimensionsEnum kind;
    bool inPlace;
};

}  // namespace

TEST(KernelSetUp, TextsNamesAndLaunchSettingsPerType)
{
    ModelConvolution oneByOne;
    oneByOne.filterWidth = oneByOne.filterHeight = 1;
    ModelConvolution oneByThree;
    oneByThree.filterWidth = 1;
    // Kernel names are kernel plus the layer index, with _0, _1 and so on when a layer has
    // several. A convolution with a 1 x 1 filter takes the point-wise text and a pixel launch,
    // while one with only filterWidth 1 takes the general text in pixel blocks. Average pooling
    // picks among three texts by stride and pool size. Only the relu, mult, subt, IIRB, SwNL and
    // grpn rows expect inPlace.
    const SetUpCase cases[] = {
        {"co2d 1x1", [&](ModelWriter& w) { w.addConvolution(0, oneByOne); },
         joined({{&kernel_point_wise_conv, "kernel1"}}), 32, kernelDimensionsPixels, false},
        {"co2d 1x3", [&](ModelWriter& w) { w.addConvolution(0, oneByThree); },
         joined({{&kernel_conv2dt, "kernel1"}}), 32, kernelDimensionsPixelBlocks, false},
        {"avg2 stride 1 pool 2", [](ModelWriter& w) { w.addPooling("avg2", 0, 1, 2); },
         joined({{&kernel_average_pooling_strides1, "kernel1"}}), 16, kernelDimensionsPixels, false},
        {"avg2 stride 1 pool 3", [](ModelWriter& w) { w.addPooling("avg2", 0, 1, 3); },
         joined({{&kernel_average_pooling_3x3strides1, "kernel1"}}), 16, kernelDimensionsPixels, false},
        {"avg2 stride 2 pool 3", [](ModelWriter& w) { w.addPooling("avg2", 0, 2, 3); },
         joined({{&kernel_average_pooling, "kernel1"}}), 16, kernelDimensionsPixels, false},
        {"maxp", [](ModelWriter& w) { w.addPooling("maxp", 0, 2, 2); },
         joined({{&kernel_max_pooling, "kernel1"}}), 16, kernelDimensionsPixels, false},
        {"relu", [](ModelWriter& w) { w.addLayer("relu", {0}); },
         joined({{&kernel_activation_relu, "kernel1"}}), 16, kernelDimensionsPixels, true},
        {"mult", [](ModelWriter& w) { w.addLayer("mult", {0, 0}); },
         joined({{&kernel_mult, "kernel1"}}), 8, kernelDimensionsPixels, true},
        {"subt", [](ModelWriter& w) { w.addLayer("subt", {0, 0}); },
         joined({{&kernel_subtract, "kernel1"}}), 8, kernelDimensionsPixels, true},
        {"conc of three", [](ModelWriter& w) { w.addLayer("conc", {0, 0, 0}); },
         joined({{&kernel_concatenate3, "kernel1"}}), 8, kernelDimensionsPixels, false},
        {"gmax", [](ModelWriter& w) { w.addLayer("gmax", {0}); },
         joined({{&kernel_global_max_pooling, "kernel1"}}), 32, kernelDimensionsChannels, false},
        {"dens", [](ModelWriter& w) { w.addDense(0, 3, 2); },
         joined({{&kernel_dense, "kernel1"}}), 16, kernelDimensionsChannels, false},
        {"tpos", [](ModelWriter& w) { w.addInts("tpos", {0}, {1}); },
         joined({{&kernel_transpose, "kernel1"}}), 8, kernelDimensionsPixels, false},
        {"IIRB", [](ModelWriter& w) { w.addFloats("IIRB", {0}, {2.0f, 0.1f}); },
         joined({{&kernel_iir_blur_horizontal, "kernel1_0"}, {&kernel_iir_blur_vertical, "kernel1_1"}}), 32,
         kernelDimensionsPixels, true},
        {"SBlu", [](ModelWriter& w) { w.addFloats("SBlu", {0}, {2.0f, 0.1f}); },
         joined({{&kernel_iir_blur_horizontal, "kernel1_0"},
                 {&kernel_iir_blur_vertical, "kernel1_1"},
                 {&kernel_bilateral_filter, "kernel1_2"},
                 {&kernel_median_filter, "kernel1_3"},
                 {&kernel_rgb2yuv, "kernel1_4"},
                 {&kernel_median_luma_filter, "kernel1_5"},
                 {&kernel_yuv2rgb, "kernel1_6"},
                 {&kernel_boxrgb_filter, "kernel1_7"}}),
         32, kernelDimensionsPixels, false},
        {"SwNL", [](ModelWriter& w) { w.addInts("SwNL", {0}, {1}); },
         joined({{&kernel_copy, "kernel1_0"}, {&kernel_activation_log, "kernel1_1"}, {&kernel_activation_exp, "kernel1_2"}}),
         32, kernelDimensionsPixels, true},
        {"grpn", [](ModelWriter& w) { w.addGroupNorm(0, 1, {1, 1, 1}, {0, 0, 0}); },
         selected("SUM", kernel_groupnorm, "kernel1_0") + selected("PLUS", kernel_matrix_vector, "kernel1_1") +
             selected("SQUARE", kernel_groupnorm, "kernel1_2") + selected("MULTIPLY", kernel_matrix_vector, "kernel1_3") +
             selected("AVERAGE", kernel_groupnorm_step2, "kernel1_4") +
             selected("DEVIATION", kernel_groupnorm_step2, "kernel1_5"),
         8, kernelDimensionsPixels, true},
    };
    // Each case writes a 3-channel input layer 0 and the case's layer 1, loads the bytes and reads
    // layer 1's set-up. localSizeY is 1 for every type here, and the input layer gets no source.
    for (const SetUpCase& c : cases) {
        ModelWriter writer;
        writer.addInput(3);
        c.add(writer);
        LoadedModel loaded;
        // ASSERT ends the test on a failed load, since layer 1 is read next.
        ASSERT_TRUE(loaded.load(writer.bytes())) << c.name << ": " << loaded.reports;
        const NNLayer& layer = *loaded.model.layers[1];
        EXPECT_EQ(layer.source, c.source) << c.name;
        EXPECT_EQ(layer.localSizeX, c.localX) << c.name;
        EXPECT_EQ(layer.localSizeY, 1) << c.name;
        EXPECT_EQ(layer.kernelDimensions, c.kind) << c.name;
        EXPECT_EQ(layer.inPlace, c.inPlace) << c.name;
        EXPECT_TRUE(loaded.model.layers[0]->source.empty());
    }
}

// Layers whose kernels would read outside their buffers, or silently compute
// something else, do not load.
TEST(KernelSetUp, RefusedLayers)
{
    // Each row is refused while loading: dilation on depth-wise or separable kernels, max pooling
    // at stride 1 or 3, 2 groups over 3 channels, a third concatenation input of -2, and four
    // concatenated inputs. The report names layer 1 as the one that threw.
    ModelConvolution dilated;
    dilated.type = "depw";
    dilated.outputChannels = 3;
    dilated.dilation = 2;
    ModelConvolution separableDilated = dilated;
    separableDilated.type = "sepa";
    const std::pair<const char*, std::function<void(ModelWriter&)>> cases[] = {
        {"max pooling at stride 1", [](ModelWriter& w) { w.addPooling("maxp", 0, 1, 2); }},
        {"max pooling at stride 3", [](ModelWriter& w) { w.addPooling("maxp", 0, 3, 3); }},
        {"dilated depth-wise", [&](ModelWriter& w) { w.addConvolution(0, dilated); }},
        {"dilated separable", [&](ModelWriter& w) { w.addConvolution(0, separableDilated); }},
        {"groups not dividing", [](ModelWriter& w) { w.addGroupNorm(0, 2, {1, 1, 1}, {0, 0, 0}); }},
        {"concatenation with a bad third input", [](ModelWriter& w) { w.addLayer("conc", {0, 0, -2}); }},
        {"concatenation of four", [](ModelWriter& w) { w.addLayer("conc", {0, 0, 0, 0}); }},
    };
    for (const auto& [name, add] : cases) {
        ModelWriter writer;
        writer.addInput(3);
        add(writer);
        LoadedModel loaded;
        EXPECT_FALSE(loaded.load(writer.bytes())) << name;
        EXPECT_NE(loaded.reports.find("load layer exception:1\n"), std::string::npos) << name << ": " << loaded.reports;
    }
}

namespace {

// Sizes of a chain of layers each reading the previous one, as the planning
// pass would give them for a W x H input.
void planChain(NNModel& model, int width, int height)
{
    // Layer 0 is fixed at 3 channels and the given size. Every later layer takes its input from
    // the running size and channels, then integer-divides the size by its strides, so 7 x 5
    // through a stride-2 layer becomes 3 x 2. A second input, when inputs[1] >= 0, gets the same
    // channel count, and an unset output channel count copies the input's.
    int channels = model.layers[0]->outputChannels = 3;
    model.layers[0]->outputWidth = width;
    model.layers[0]->outputHeight = height;
    for (size_t i = 1; i < model.layers.size(); ++i) {
        NNLayer& l = *model.layers[i];
        l.inputChannels[0] = channels;
        l.inputChannels[1] = l.inputs[1] >= 0 ? channels : 0;
        l.inputWidth = width;
        l.inputHeight = height;
        width /= l.strides;
        height /= l.strides;
        if (l.outputChannels == 0)
            l.outputChannels = channels;
        channels = l.outputChannels;
    }
}

}  // namespace

TEST(ModelCompile, CompilesCreatesKernelsAndReplacesThemPerPlan)
{
    // A convolution to 8 channels with relu, a 2-group norm, stride-2 max pooling and an IIRB
    // blur, each reading the layer before, so planChain can size the chain.
    ModelWriter writer;
    writer.addInput(3);
    ModelConvolution conv;
    conv.outputChannels = 8;
    conv.activation = "relu";
    writer.addConvolution(0, conv);
    writer.addGroupNorm(1, 2, std::vector<float>(8, 1.0f), std::vector<float>(8, 0.0f));
    writer.addPooling("maxp", 2, 2, 2);
    writer.addFloats("IIRB", {3}, {2.0f, 0.1f});
    LoadedModel loaded;
    ASSERT_TRUE(loaded.load(writer.bytes())) << loaded.reports;
    NNModel& model = loaded.model;
    const TestDevice& d = testDevice();

    // 7 x 5 for layers 1 to 3; the pooling halves it to 3 x 2 for the blur.
    planChain(model, 7, 5);
    ASSERT_TRUE(model.compileKernels(d.context, d.device, false)) << loaded.reports;
    EXPECT_NE(model.program, nullptr);
    // The input layer gets no kernel, the group norm gets six and the blur at least two.
    EXPECT_EQ(model.layers[0]->kernels[0], nullptr);
    EXPECT_NE(model.layers[1]->kernels[0], nullptr);
    EXPECT_EQ(model.layers[2]->kernelCount, 6);
    for (int k = 0; k < 6; ++k)
        EXPECT_NE(model.layers[2]->kernels[k], nullptr) << k;
    EXPECT_NE(model.layers[4]->kernels[1], nullptr);
    const cl_kernel firstConv = model.layers[1]->kernels[0];
    cl_uint references = 0;
    // A count of 1 means only the layer holds this kernel object.
    clGetKernelInfo(firstConv, CL_KERNEL_REFERENCE_COUNT, sizeof(references), &references, nullptr);
    EXPECT_EQ(references, 1u);

    // A new plan (padding mode, other size) replaces program and kernels; the
    // source keeps its macro names for the next plan.
    planChain(model, 9, 6);
    ASSERT_TRUE(model.compileKernels(d.context, d.device, true)) << loaded.reports;
    EXPECT_NE(model.layers[1]->kernels[0], nullptr);
    // The convolution's stored source still has the plain +(STRIDES/2), though this compile ran in
    // padding mode.
    EXPECT_NE(model.layers[1]->source.find("+(STRIDES/2)"), std::string::npos);
    // Neither compile added anything to the reports.
    EXPECT_EQ(loaded.reports, "");
}

namespace {

std::string functionName(cl_kernel kernel)
{
    // The zeroed buffer and the size one short of it keep the last byte 0, so the name read back
    // is always terminated.
    char name[64] = {};
    clGetKernelInfo(kernel, CL_KERNEL_FUNCTION_NAME, sizeof(name) - 1, name, nullptr);
    return name;
}

}  // namespace

// Layers whose texts come out equal but for their kernel names share the
// first one's kernel functions, each layer with kernels of its own; any value
// that differs keeps a layer's own functions.
TEST(ModelCompile, LayersWithEqualTextsShareKernelFunctions)
{
    ModelWriter writer;
    writer.addInput(3);
    writer.addLayer("relu", {0});                                                          // 1
    writer.addGroupNorm(1, 3, std::vector<float>(3, 1.0f), std::vector<float>(3, 0.0f));  // 2
    writer.addPooling("maxp", 2, 2, 2);                                                  // 3: half size
    writer.addLayer("relu", {3});                                                          // 4: as 1
    writer.addLayer("lre1", {4});                                                          // 5: other text
    writer.addGroupNorm(3, 3, std::vector<float>(3, 1.0f), std::vector<float>(3, 0.0f));  // 6: other size
    writer.addGroupNorm(2, 3, std::vector<float>(3, 1.0f), std::vector<float>(3, 0.0f));  // 7: as 2
    LoadedModel loaded;
    ASSERT_TRUE(loaded.load(writer.bytes())) << loaded.reports;
    NNModel& model = loaded.model;
    // This gives layers 1 and 2 a size of 8 x 6, and every layer from 4 on a size of 4 x 3, after
    // the pooling.
    planChain(model, 8, 6);
    // Layers 6 and 7 read layers 3 and 2, not the one before them.
    model.layers[6]->inputWidth = 4;
    model.layers[6]->inputHeight = 3;
    model.layers[7]->inputWidth = 8;
    model.layers[7]->inputHeight = 6;
    const TestDevice& d = testDevice();
    ASSERT_TRUE(model.compileKernels(d.context, d.device, false)) << loaded.reports;

    // Layers 4 and 7 add no functions: 1 + 6 + 1 + 1 + 6 = 15 of the 1 + 6 + 1 + 1 + 1 + 6 + 6 =
    // 22 that the seven layers use.
    size_t programKernels = 0;
    clGetProgramInfo(model.program, CL_PROGRAM_NUM_KERNELS, sizeof(programKernels), &programKernels, nullptr);
    EXPECT_EQ(programKernels, 1u + 6u + 1u + 1u + 6u);  // relu, grpn at 8 x 6, maxp, lre1, grpn at 4 x 3
    EXPECT_EQ(functionName(model.layers[1]->kernels[0]), "kernel1");
    EXPECT_EQ(functionName(model.layers[4]->kernels[0]), "kernel1");
    // Same function but separate cl_kernel objects, so each layer's argument bindings stay its
    // own.
    EXPECT_NE(model.layers[4]->kernels[0], model.layers[1]->kernels[0]);
    EXPECT_EQ(functionName(model.layers[3]->kernels[0]), "kernel3");
    EXPECT_EQ(functionName(model.layers[5]->kernels[0]), "kernel5");
    for (int k = 0; k < 6; ++k) {
        const std::string suffix = "_" + std::to_string(k);
        EXPECT_EQ(functionName(model.layers[2]->kernels[k]), "kernel2" + suffix);
        EXPECT_EQ(functionName(model.layers[6]->kernels[k]), "kernel6" + suffix);
        // Layer 7 matches layer 2 in size and text and so uses the kernel2 functions; layer 6
        // differs only in size and keeps kernel6.
        EXPECT_EQ(functionName(model.layers[7]->kernels[k]), "kernel2" + suffix);
        EXPECT_NE(model.layers[7]->kernels[k], model.layers[2]->kernels[k]);
    }
    EXPECT_EQ(loaded.reports, "");
}

// Only whole occurrences of the name, or the name followed by _, become KERNEL_NAME: kernel10 and
// xkernel1 stay, and kernel1_0 becomes KERNEL_NAME_0. An empty name changes nothing.
TEST(KernelNames, OnlyTheLayersOwnNamesAreTakenOut)
{
    const std::string text = "__kernel void kernel1(int kernel10) { kernel1_0(); xkernel1(); kernel1; }";
    EXPECT_EQ(kernel_program::withoutKernelName(text, "kernel1"),
              "__kernel void KERNEL_NAME(int kernel10) { KERNEL_NAME_0(); xkernel1(); KERNEL_NAME; }");
    EXPECT_EQ(kernel_program::withoutKernelName("kernel1", ""), "kernel1");
}

TEST(ModelCompile, FailureReports)
{
    const TestDevice& d = testDevice();
    // Loads, plans at 7 x 5 and drops the load-time reports, so each check sees only what the
    // compile reported.
    auto load = [](ModelWriter& writer, LoadedModel& loaded) {
        ASSERT_TRUE(loaded.load(writer.bytes())) << loaded.reports;
        planChain(loaded.model, 7, 5);
        loaded.reports.clear();
    };
    {
        ModelWriter writer;
        writer.addInput(3);
        writer.addLayer("relu", {0});
        LoadedModel loaded;
        load(writer, loaded);
        // A count above the two loaded layers, and then a count of zero, each stop the compile
        // with its own message.
        loaded.model.layerCount = 3;
        EXPECT_FALSE(loaded.model.compileKernels(d.context, d.device, false));
        EXPECT_EQ(loaded.reports, "CompileKernels Error: Not all layers loaded: 2 of 3\n|");
        loaded.reports.clear();
        loaded.model.layerCount = 0;
        EXPECT_FALSE(loaded.model.compileKernels(d.context, d.device, false));
        EXPECT_EQ(loaded.reports, "NNInference: No layers found!\n|");
    }
    {
        // An average pooling at stride 3 gets no text; the compile stops there.
        ModelWriter writer;
        writer.addInput(3);
        writer.addPooling("avg2", 0, 3, 3);
        LoadedModel loaded;
        ASSERT_TRUE(loaded.load(writer.bytes()));
        // The load itself succeeds and only logs the missing text; the refusal comes when
        // compiling.
        EXPECT_NE(oclErrorLog.find("kernel not found avg2\n"), std::string::npos) << oclErrorLog;
        planChain(loaded.model, 7, 5);
        EXPECT_FALSE(loaded.model.compileKernels(d.context, d.device, false));
        EXPECT_NE(oclErrorLog.find("No kernel source for layer avg2"), std::string::npos) << oclErrorLog;
        oclErrorLog.clear();
    }
    {
        // Unknown activation: reported; a convolution then fails to build, a
        // pooling layer does not use it.
        ModelWriter writer;
        writer.addInput(3);
        writer.addConvolution(0, ModelConvolution{});
        writer.addPooling("maxp", 1, 2, 2);
        LoadedModel loaded;
        load(writer, loaded);
        // The unknown activation on the pooling layer is logged, yet the compile succeeds.
        loaded.model.layers[2]->activation = nnCode("foox");
        // Output to the standard streams during these compiles is captured and then discarded.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        loaded.model.useProgramCache = false;
        EXPECT_TRUE(loaded.model.compileKernels(d.context, d.device, false)) << loaded.reports;
        EXPECT_NE(oclErrorLog.find("No activation functions found!\n"), std::string::npos);
        oclErrorLog.clear();
        // On the convolution the same code breaks the build, and the reports name the code.
        loaded.model.layers[1]->activation = nnCode("foox");
        EXPECT_FALSE(loaded.model.compileKernels(d.context, d.device, false));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_NE(loaded.reports.find("foox"), std::string::npos) << loaded.reports;
        EXPECT_NE(loaded.reports.find("Error creating program\n"), std::string::npos) << loaded.reports;
        oclErrorLog.clear();
    }
}

// Planned values that would make a kernel leave its buffers fail the compile.
TEST(ModelCompile, PlannedValuesOutsideTheKernelsBounds)
{
    struct Case {
        const char* name;
        std::function<void(ModelWriter&)> add;
        std::function<void(NNLayer&)> plan;
    } cases[] = {
        {"separable with 1026 channels", [](ModelWriter& w) { w.addLayer("relu", {0}); },
         [](NNLayer& l) { l.type = nnCode("sepa"); l.inputChannels[0] = 1026; }},
        {"group count not dividing the planned channels",
         [](ModelWriter& w) { w.addGroupNorm(0, 3, {1, 1, 1}, {0, 0, 0}); },
         [](NNLayer& l) { l.inputChannels[0] = l.outputChannels = 4; }},
        {"split beyond the input", [](ModelWriter& w) { w.addSplit(0, 1, 3); },
         [](NNLayer& l) { l.inputChannels[0] = 2; }},
        {"saturation of one channel", [](ModelWriter& w) { w.addFloats("Satu", {0}, {1.0f}); },
         [](NNLayer& l) { l.inputChannels[0] = l.outputChannels = 1; }},
        {"sum of different channel counts", [](ModelWriter& w) { w.addLayer("add ", {0, 0}); },
         [](NNLayer& l) { l.inputChannels[1] = 1; }},
    };
    // Each layer loads with valid values; the plan lambda then overrides them. It sets 1026 input
    // channels on a layer retyped as separable, 4 channels for 3 groups, a 2-channel input for the
    // split, one channel for saturation, or a 3- and 1-channel pair for the sum. Compiling must
    // fail and log a refusal.
    const TestDevice& d = testDevice();
    for (const Case& c : cases) {
        ModelWriter writer;
        writer.addInput(3);
        c.add(writer);
        LoadedModel loaded;
        ASSERT_TRUE(loaded.load(writer.bytes())) << c.name << ": " << loaded.reports;
        planChain(loaded.model, 7, 5);
        // Applied after planChain, so these values replace the planned ones.
        c.plan(*loaded.model.layers[1]);
        oclErrorLog.clear();
        EXPECT_FALSE(loaded.model.compileKernels(d.context, d.device, false)) << c.name;
        EXPECT_NE(oclErrorLog.find("refused"), std::string::npos) << c.name << ": " << oclErrorLog;
        oclErrorLog.clear();
    }
}

// Kernels that keep a private float per input channel refuse, when the model is
// planned, more channels than private memory holds, instead of crashing the run.
TEST(ModelCompile, ChannelsKeptInPrivateMemoryHaveALimit)
{
    // Builds a 1 x 1 convolution of the given type over the given number of input channels.
    const auto convolution = [](const char* type, int channels) {
        ModelConvolution c;
        c.type = type;
        c.inputChannels = channels;
        c.filterWidth = c.filterHeight = 1;
        return c;
    };
    struct Case {
        const char* name;
        int channels;
        std::function<void(ModelWriter&)> add;
        bool planned;
    } cases[] = {
        {"point-wise", 4097, [&](ModelWriter& w) { w.addConvolution(0, convolution("co2d", 4097)); }, false},
        {"point-wise in fours", 4100, [&](ModelWriter& w) { w.addConvolution(0, convolution("co2d", 4100)); }, false},
        {"separable in fours", 4100, [&](ModelWriter& w) { w.addConvolution(0, convolution("sepa", 4100)); }, false},
        {"recursive blur", 4097, [](ModelWriter& w) { w.addFloats("IIRB", {0}, {2.0f, 0.5f}); }, false},
        {"switchable blur", 4097, [](ModelWriter& w) { w.addFloats("SBlu", {0}, {2.0f, 0.5f}); }, false},
        {"recursive blur at the limit", 4096, [](ModelWriter& w) { w.addFloats("IIRB", {0}, {2.0f, 0.5f}); }, true},
    };
    const TestDevice& d = testDevice();
    for (const Case& c : cases) {
        ModelWriter writer;
        writer.addInput(c.channels);
        c.add(writer);
        LoadedModel loaded;
        ASSERT_TRUE(loaded.load(writer.bytes())) << c.name << ": " << loaded.reports;
        // A 2 x 2 input, so the float input below holds 4 pixels of c.channels values.
        loaded.model.setInputsSizes({{2, 2, c.channels}});
        oclErrorLog.clear();
        // The refusal comes from planning: calculateImageSizes returns false and logs it.
        EXPECT_EQ(loaded.model.calculateImageSizes(d.context, d.device, c.channels), c.planned) << c.name;
        if (c.planned)
            continue;
        EXPECT_NE(oclErrorLog.find(" refused: more than 4096 input channels, which its kernel keeps in private memory"),
                  std::string::npos)
            << c.name << ": " << oclErrorLog;
        const std::vector<float> input(size_t(4) * size_t(c.channels), 1.0f);
        // A model whose planning was refused also fails to process an image instead of launching.
        EXPECT_FALSE(loaded.model.processImage(d.queue, input.data(), false)) << c.name;
        oclErrorLog.clear();
    }
}
