// The OpenCL model logic and the inference run on PoCL: device switching over
// two devices with a first one that fails, the error log texts, the device
// index, a plan too big for a memory-limited device, and whole images
// through an identity network by tiles. Each case that needs its own OpenCL
// set-up runs in a child process with the environment it needs.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "NNInference/error_reporting.h"
#include "ailayers/AILayers.h"
#include "ailayers/ModelLogicOpenCL.h"
#include "tests/ailayers/tiling_oracle.h"
#include "tests/support/model_writer.h"

namespace {

// A 1x1 convolution with the identity matrix: returns its input exactly.
std::string identityModel(int channels = 3)
{
    ModelWriter writer(5);
    const int in = writer.addInput(channels);
    ModelConvolution c;
    c.inputChannels = c.outputChannels = channels;
    c.filterWidth = c.filterHeight = 1;
    // Weights form a channels x channels matrix in row-major order, so index i * channels + i is
    // the diagonal: with 3 channels, entries 0, 4 and 8 become 1 and the other six stay 0.
    c.weights.assign(static_cast<size_t>(channels * channels), 0.0f);
    for (int i = 0; i < channels; ++i)
        c.weights[static_cast<size_t>(i * channels + i)] = 1.0f;
    // Zero biases keep each output value equal to its input value, which the exact equality checks
    // in the tests below rely on.
    c.biases.assign(static_cast<size_t>(channels), 0.0f);
    writer.addConvolution(in, c);
    return writer.bytes();
}

// Runs `body` in a child process after setting `env` (name=value pairs);
// the child's failures are printed and make it exit non-zero.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "PoCL's own threads are not instrumented"
#else
// Outside a thread sanitizer build the skip expands to a no-op expression, so IN_CHILD can use it
// as a statement in either build.
#define SKIP_UNDER_TSAN() (void)0
#endif

// env is a parenthesised braced list pasted after the vector type, and its outer parentheses keep
// its commas from splitting the macro arguments; any comma in body must likewise sit inside
// parentheses, since braces do not protect it. The threadsafe death-test style re-executes the
// test binary for the child, so the variables are set before that process touches OpenCL and the
// globals below start fresh. gtest assertions in the child do not reach the parent, so check
// collects failure texts, the child writes them to stderr and exits with 1, and the empty matcher
// accepts any stderr.
#define IN_CHILD(env, body)                                                             \
    SKIP_UNDER_TSAN();                                                                  \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                     \
    EXPECT_EXIT(                                                                        \
        {                                                                               \
            for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>> env) \
                setenv(name.c_str(), value.c_str(), 1);                                 \
            std::string failures;                                                       \
            auto check = [&failures](bool ok, const std::string& what) {                \
                if (!ok)                                                                \
                    failures += what + "\n";                                            \
            };                                                                          \
            body;                                                                       \
            std::fputs(failures.c_str(), stderr);                                       \
            std::exit(failures.empty() ? 0 : 1);                                        \
        },                                                                              \
        ::testing::ExitedWithCode(0), "")

// Values cycle through (i % 97) / 97, all in [0, 1): index 100 gives 3 / 97. Neighbouring values
// differ, so a value copied to the wrong place shows in an exact comparison.
std::vector<float> ramp(size_t n)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(i % 97) / 97.0f;
    return v;
}

// The logic whose runs fail, on device failingDevice (every device when -1).
// The test program is linked with --wrap for NNInference::predict, so the
// logic's inference calls come to the wrapper below first.
ModelLogicOpenCL* failingLogic = nullptr;
// Both globals are only set inside a child, so every child starts with no logic armed.
int failingDevice = -1;

}  // namespace

// Under the linker's --wrap, this __real_ name resolves to the library's own predict, while calls
// to predict reach the __wrap_ definition below; the member's object is passed explicitly as self.
extern "C" float* __real__ZN11NNInference7predictEPKfiiib(NNInference* self, const float* input, int width,
                                                        int height, int channels, bool flag);
extern "C" float* __wrap__ZN11NNInference7predictEPKfiiib(NNInference* self, const float* input, int width,
                                                        int height, int channels, bool flag)
{
    // A failure is reported as a null result, and only for the inference object of the armed
    // logic. The device index is read at each call, so once the logic has moved off failingDevice,
    // the same object runs for real again.
    if (failingLogic && &failingLogic->inference() == self &&
        (failingDevice < 0 || failingLogic->currentDeviceIndex() == failingDevice))
        return nullptr;
    return __real__ZN11NNInference7predictEPKfiiib(self, input, width, height, channels, flag);
}

namespace {

// POCL_DEVICES lists two pthread devices and predict fails on device 0. The run must switch to
// device 1, still give the identity output, and leave a log and an error text that name device 0.
TEST(ModelLogicOpenCL, FirstDeviceFailsTheRunMovesToTheSecond)
{
    // getDeviceNameByIndex gives null for -1 and for 2 when two devices are listed. The first name
    // is copied before the run so the log tail and the error text can be matched against it. The
    // second getErrorText call shows the text is handed out once and then cleared.
    IN_CHILD(({{"POCL_DEVICES", "pthread pthread"}}), {
        const std::string model = identityModel();
        ModelLogicOpenCL logic(0, "Velk");
        check(logic.getDeviceNameByIndex(1) != nullptr, "two devices listed");
        check(logic.getDeviceNameByIndex(2) == nullptr && logic.getDeviceNameByIndex(-1) == nullptr,
              "null past the list");
        const std::string first = logic.getDeviceNameByIndex(0);
        check(logic.initModel(model.data(), static_cast<unsigned>(model.size()), "", ""), "load");
        failingDevice = 0;
        failingLogic = &logic;
        const std::vector<float> input = ramp(16 * 8 * 3);
        const image_template<float> out = logic.runModel(input.data(), 16, 8, 3);
        check(out.data != nullptr && out.shape() == "(16, 8, 3)", "result from the second device");
        if (out.data)
            check(std::equal(input.begin(), input.end(), out.data), "identity values");
        check(logic.currentDeviceIndex() == 1, "device index 1");
        const std::string tail = "\n" + first + " - Failed.\nSwitched to : ";
        check(oclErrorLog.size() >= tail.size() &&
                  oclErrorLog.compare(oclErrorLog.size() - tail.size(), tail.size(), tail) == 0,
              "error log ends with the failed device: [" + oclErrorLog + "]");
        const std::string text = logic.getErrorText();
        check(text.find(first + " - Failed.") != std::string::npos, "error text names the device");
        check(logic.getErrorText().empty(), "second read is empty");
    });
}

// Armed for every device, the run exhausts the list and leaves the index at -1. Once the wrapper
// is disarmed, the next run must not stay at -1 but begin again from device 0.
TEST(ModelLogicOpenCL, AllDevicesFailingEndsAtMinusOneAndTheNextRunStartsOver)
{
    IN_CHILD(({{"POCL_DEVICES", "pthread pthread"}}), {
        const std::string model = identityModel();
        ModelLogicOpenCL logic(0, "Velk");
        logic.initModel(model.data(), static_cast<unsigned>(model.size()), "", "");
        failingDevice = -1;  // every device
        failingLogic = &logic;
        const std::vector<float> input = ramp(8 * 8 * 3);
        check(logic.runModel(input.data(), 8, 8, 3).data == nullptr, "failure");
        check(logic.currentDeviceIndex() == -1, "index -1");
        failingLogic = nullptr;
        const image_template<float> again = logic.runModel(input.data(), 8, 8, 3);
        check(again.data != nullptr, "the next run starts over at device 0");
        check(logic.currentDeviceIndex() == 0, "index 0 again");
    });
}

// With deviceSwitching off, one failure on device 0 ends the run. Device 1 is never tried,
// although it would work, so the index stays 0.
TEST(ModelLogicOpenCL, SwitchingDisabledTriesOnce)
{
    IN_CHILD(({{"POCL_DEVICES", "pthread pthread"}}), {
        const std::string model = identityModel();
        ModelLogicOpenCL logic(0, "Velk");
        logic.initModel(model.data(), static_cast<unsigned>(model.size()), "", "");
        logic.deviceSwitching = false;
        failingDevice = 0;
        failingLogic = &logic;
        const std::vector<float> input = ramp(8 * 8 * 3);
        check(logic.runModel(input.data(), 8, 8, 3).data == nullptr, "failure");
        check(logic.currentDeviceIndex() == 0, "index unchanged");
    });
}

// One device is listed, but the logic is built with stored index 5. The constructor must fall back
// to 0, so the load and the run work at once and leave no error text from a failed device.
TEST(ModelLogicOpenCL, StoredIndexPastTheListOpensDeviceZero)
{
    IN_CHILD(({{"POCL_DEVICES", "pthread"}}), {
        const std::string model = identityModel();
        ModelLogicOpenCL logic(5, "Velk");
        check(logic.currentDeviceIndex() == 0, "index 0");
        check(logic.initModel(model.data(), static_cast<unsigned>(model.size()), "", ""), "loads at once");
        const std::vector<float> input = ramp(8 * 8 * 3);
        check(logic.runModel(input.data(), 8, 8, 3).data != nullptr, "runs");
        check(logic.getErrorText().empty(), "no error text");
    });
}

// No variables are set, so the child keeps the environment of the test run. Before any load the
// channel count reads 3 and the model facts read 0. getModelRAM stays 0 until a run has planned
// the buffers. The last run passes a 3-channel input to the 4-channel model and must fail with a
// text that names both counts.
TEST(ModelLogicOpenCL, InputChannelsAndModelFacts)
{
    IN_CHILD(({}), {
        ModelLogicOpenCL logic(0, "Velk");
        check(logic.getInputChannelCount() == 3, "3 before a load");
        check(logic.getModelTimestamp() == 0 && logic.getModelRAM() == 0, "nothing loaded");
        const std::string model = identityModel(4);
        check(logic.initModel(model.data(), static_cast<unsigned>(model.size()), "", ""), "load");
        check(logic.getInputChannelCount() == 4, "4 for a 4-channel input");
        check(logic.getModelTimestamp() == 20240501, "timestamp");
        const std::vector<float> input = ramp(10 * 6 * 4);
        check(logic.runModel(input.data(), 10, 6, 4).data != nullptr, "runs");
        check(logic.getModelRAM() > 0, "memory counted once planned");
        const std::vector<float> three = ramp(10 * 6 * 3);
        check(logic.runModel(three.data(), 12, 6, 3).data == nullptr, "channel mismatch fails");
        check(logic.getErrorText().find("input channels mismatch: got 3 expected 4") != std::string::npos,
              "mismatch text");
    });
}

// POCL_MEMORY_LIMIT caps the single device, and allocate must answer false for a plan beyond it. A
// later 64 x 64 run must still plan and succeed, so the refused plan leaves the inference usable.
TEST(ModelLogicOpenCL, PlanTooBigForTheDeviceFailsCleanly)
{
    IN_CHILD(({{"POCL_MEMORY_LIMIT", "1"}, {"POCL_DEVICES", "pthread"}}), {
        const std::string model = identityModel();
        ModelLogicOpenCL logic(0, "Velk");
        logic.initModel(model.data(), static_cast<unsigned>(model.size()), "", "");
        // 20000 x 20000 x 3 floats: 4.8 GB per image on a 1 GiB device.
        check(!logic.inference().allocate(20000, 20000, 3), "too big");
        const std::vector<float> input = ramp(64 * 64 * 3);
        const image_template<float> out = logic.runModel(input.data(), 64, 64, 3);
        check(out.data != nullptr, "a smaller run succeeds");
    });
}

// AILayers drives the OpenCL logic here. At factor 1, 1000 x 700 with step 200 takes 5 x 4 tiles
// and must give the input back exactly. At factor 2 a block is 400 pixels, so 3 x 2 tiles, and the
// result is compared value for value with literalTiles run with identityNetwork.
TEST(ModelLogicOpenCL, WholeImageByTilesThroughTheIdentityNetwork)
{
    IN_CHILD(({}), {
        const std::string model = identityModel();
        AILayers layers(0, "Velk", ModelSystemOpenCL);
        check(layers.loadModel(model.data(), static_cast<unsigned>(model.size()), nullptr, nullptr), "load");
        image_template<float> image(1000, 700, 3);
        const std::vector<float> values = ramp(image.storageCount());
        std::copy(values.begin(), values.end(), image.data);
        const image_template<float> out1 = layers.predictByTilesImageFloat(image, 256, 200, 1, nullptr, nullptr);
        check(out1.data && out1.shape() == "(1000, 700, 3)", "factor 1 shape");
        if (out1.data)
            check(std::equal(image.data, image.data + image.valueCount(), out1.data), "factor 1 exact");
        const image_template<float> out2 = layers.predictByTilesImageFloat(image, 256, 200, 2, nullptr, nullptr);
        check(out2.data != nullptr, "factor 2 runs");
        image_template<float> expected =
            velk_test::literalTiles(image, 256, 200, 2, velk_test::identityNetwork());
        if (out2.data)
            check(std::equal(expected.data, expected.data + expected.valueCount(), out2.data),
                  "factor 2 equals the plain algorithm");
        expected.release();
        image.release();
        check(layers.getErrorText(2048).empty(), "no error text");
    });
}

}  // namespace

namespace {

// Works on the NNInference directly. allocate(8, 8, 4) after an 8 x 8 x 3 plan succeeds because
// only the size is compared, yet the identity model still has 3 input channels, so a 4-channel
// predict is refused. The input holds 9 x 8 x 3 values, so the refused 9 x 8 call points at a
// buffer as large as its claimed size.
TEST(InferenceRun, ChecksBeforeUploadAndPlanReuse)
{
    IN_CHILD(({}), {
        const std::string model = identityModel();
        ModelLogicOpenCL logic(0, "Velk");
        NNInference& nn = logic.inference();
        check(!nn.loadModelFromMemory(nullptr, 10), "null bytes");
        check(nn.loadModelFromMemory(model.data(), model.size()), "load");
        const std::vector<float> input = ramp(9 * 8 * 3);
        check(nn.predict(input.data(), 8, 8, 3, false) == nullptr, "unplanned");
        check(modelLogicErrorMessage.find("predict before calculateImagesSizes") != std::string::npos,
              "unplanned text");
        check(nn.allocate(8, 8, 3), "plan");
        check(nn.allocate(8, 8, 4), "same size planned: channels not compared");
        check(nn.predict(input.data(), 8, 8, 3, false) != nullptr, "planned size runs");
        // An input of another size than the plan would be over-read by the upload.
        check(nn.predict(input.data(), 9, 8, 3, false) == nullptr, "other size refused");
        check(modelLogicErrorMessage.find("differs from the planned 8x8") != std::string::npos,
              "size text");
        check(nn.predict(input.data(), 8, 8, 4, false) == nullptr, "channel mismatch");
        check(modelLogicErrorMessage.find("NNInference predict error - input channel count mismatch") !=
                  std::string::npos,
              "channel text");
    });
}

// Two or three inputs summed by "add " layers.
std::string sumModel(int inputs)
{
    ModelWriter writer(5);
    writer.inputCount = inputs;
    std::vector<int> in;
    for (int i = 0; i < inputs; ++i)
        in.push_back(writer.addInput(3));
    // Needs at least one input. The adds chain from left to right, so three inputs give
    // add(add(in0, in1), in2), and each addLayer result is the layer index the next add takes.
    int sum = in[0];
    for (int i = 1; i < inputs; ++i)
        sum = writer.addLayer("add ", {sum, in[static_cast<size_t>(i)]});
    return writer.bytes();
}

// An image of w x h x c floats, all of one value.
struct Filled {
    image_template<float> image;
    Filled(int w, int h, int c, float value) : image(w, h, c)
    {
        std::fill(image.data, image.data + image.storageCount(), value);
    }
    // The destructor releases the image buffer, so a Filled must outlive every pointer taken from
    // its image.
    ~Filled() { image.release(); }
};

// Checks the first and last of the 8 x 8 x 3 = 192 output values: 1 + 2 = 3 for the pair, with
// channels set to 3, and 1 + 2 + 3 = 6 for the triple. The plan left by the three 8 x 8 inputs
// must refuse a 4 x 4 second input and a 4-channel one. The allocateDifferentSizes text counts
// inputs from 0, so input 1 is the second entry.
TEST(InferenceRun, SeveralInputsAreSummedAndCheckedAgainstThePlan)
{
    IN_CHILD(({}), {
        const std::string two = sumModel(2);
        const std::string three = sumModel(3);
        const Filled ones(8, 8, 3, 1.0f);
        const Filled twos(8, 8, 3, 2.0f);
        const Filled threes(8, 8, 3, 3.0f);
        int channels = -1;

        ModelLogicOpenCL pair(0, "Velk");
        check(pair.initModel(two.data(), two.size(), "", ""), "load two");
        const float* out = pair.runModel2Inputs(ones.image.data, twos.image.data, 8, 8, 3, &channels);
        check(out && out[0] == 3.0f && out[8 * 8 * 3 - 1] == 3.0f && channels == 3, "1 + 2");

        ModelLogicOpenCL triple(0, "Velk");
        check(triple.initModel(three.data(), three.size(), "", ""), "load three");
        out = triple.runModel3Inputs(ones.image, twos.image, threes.image, &channels);
        check(out && out[0] == 6.0f && out[8 * 8 * 3 - 1] == 6.0f, "1 + 2 + 3");

        // The plan of three 8 x 8 inputs must not serve a smaller second one.
        NNInference& nn = triple.inference();
        const Filled small(4, 4, 3, 2.0f);
        const Filled fourChannels(8, 8, 4, 2.0f);
        check(nn.predict3Inputs(ones.image, small.image, threes.image, false) == nullptr,
              "smaller second input refused");
        check(nn.predict3Inputs(ones.image, fourChannels.image, threes.image, false) == nullptr,
              "second input of 4 channels refused");
        check(!nn.allocateDifferentSizes({{16, 16, 3}, {16, 16, 4}, {16, 16, 3}}, false), "plan of 4 channels");
        check(modelLogicErrorMessage.find("NNInference error in allocateDifferentSizes: input 1 channels "
                                          "mismatch: got 4 expected 3") != std::string::npos,
              "mismatch text");
    });
}

// Input, then a*x + b with a = 2 and b = 1 (layer 1, arguments 0 and 1).
std::string scaleModel()
{
    ModelWriter writer(5);
    writer.addInput(3);
    writer.addFloats("AX+B", {0}, {2.0f, 1.0f});
    return writer.bytes();
}

// The overrides are applied when predict runs, with no reload of the model. Argument 1 is left
// alone, so the scale layer keeps adding 1. Clearing the map before the bad key ensures that only
// the bad key is present when the failing run starts.
TEST(InferenceRun, PendingOverridesChangeLayerArgumentsBeforeTheRun)
{
    IN_CHILD(({}), {
        const std::string model = scaleModel();
        ModelLogicOpenCL logic(0, "Velk");
        NNInference& nn = logic.inference();
        check(nn.loadModelFromMemory(model.data(), model.size()) && nn.allocate(4, 4, 3), "plan");
        const std::vector<float> input = ramp(4 * 4 * 3);
        // Layer 1, argument 0 becomes 0.5; a negative key names no argument.
        nn.floatOverrides[-3] = 9.0f;
        nn.floatOverrides[16] = 0.5f;
        const float* out = nn.predict(input.data(), 4, 4, 3, false);
        check(out != nullptr, "runs with overrides");
        if (out) {
            // Compared exactly. For input 3 / 97 the expected value is 0.5 * 3 / 97 + 1, about
            // 1.0155.
            bool exact = true;
            for (size_t i = 0; i < input.size(); ++i)
                exact = exact && out[i] == 0.5f * input[i] + 1.0f;
            check(exact, "0.5 x + 1 after the override");
        }
        // An argument the layer does not have fails the run with a text.
        nn.floatOverrides.clear();
        nn.floatOverrides[16 + 5] = 1.0f;
        check(nn.predict(input.data(), 4, 4, 3, false) == nullptr, "bad argument index");
        check(modelLogicErrorMessage.find("setLayerArgumentsFloat 1") != std::string::npos,
              "bad index text");
    });
}

}  // namespace
