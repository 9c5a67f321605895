// Damaged model streams: every one fails with a text and leaves the model empty.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <streambuf>

#include "tests/NNInference/model_fixture.h"
#include "tests/support/model_writer.h"

namespace {

// One layer of every payload family, as a version 5 stream.
ModelWriter everyFamily()
{
    ModelWriter writer(5);
    writer.addInput(4);                          // 0, payload at 84
    ModelConvolution conv;
    conv.inputChannels = 4;
    conv.outputChannels = 2;
    writer.addConvolution(0, conv);              // 1
    ModelConvolution dw = conv;
    dw.type = "depw";
    writer.addConvolution(0, dw);                // 2
    ModelConvolution sep = conv;
    sep.type = "sepa";
    writer.addConvolution(0, sep);               // 3
    writer.addDense(1, 2, 3);                    // 4
    writer.addGroupNorm(0, 2, ModelWriter::pattern(4), ModelWriter::pattern(4));  // 5
    writer.addSplit(0, 1, 3);                    // 6
    writer.addPooling("avg2", 0, 2, 2);          // 7
    writer.addFloats("Mix2", {0, 6}, {1, 2, 3, 4, 5, 6});  // 8
    writer.addInts("SwNL", {0}, {1});            // 9
    writer.addFloats("Satu", {0}, {1.0f});       // 10
    writer.outputs = {10};
    return writer;
}

std::string withWord(std::string bytes, size_t offset, int32_t value)
{
    std::memcpy(&bytes[offset], &value, 4);
    return bytes;
}

void expectRefused(const std::string& bytes, const std::string& what)
{
    LoadedModel m;
    EXPECT_FALSE(m.load(bytes)) << what;
    EXPECT_NE(m.reports, "") << what;
    EXPECT_TRUE(m.model.layers.empty()) << what;
    EXPECT_EQ(m.model.layerCount, 0) << what;
    EXPECT_EQ(m.model.inputCount, 0) << what;
}

// A stream buffer that cannot seek, so the reader cannot know how much is left.
class ForwardOnlyBuffer : public std::streambuf {
public:
    explicit ForwardOnlyBuffer(std::string bytes) : bytes_(std::move(bytes))
    {
        setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
    }

private:
    std::string bytes_;
};

}  // namespace

TEST(ModelRobustness, EveryPrefixOfAValidModelFailsWithAText)
{
    const std::string bytes = everyFamily().bytes();
    {
        LoadedModel whole;
        ASSERT_TRUE(whole.load(bytes)) << whole.reports;
    }
    for (size_t length = 0; length < bytes.size(); ++length)
        expectRefused(bytes.substr(0, length), "prefix of " + std::to_string(length) + " bytes");
}

TEST(ModelRobustness, CorruptedCountWordsFailWithoutHugeAllocations)
{
    const std::string bytes = everyFamily().bytes();
    // Offsets of count words: header (version 5, one output), then records.
    const size_t header = 44;                     // 11 words including the output and the tag
    const size_t conv = header + 48;              // after the input record
    const size_t convCounts = conv + 44 + 16 + 4; // after inputs, code, stride and dilation pairs, activation
    const size_t corrupted[] = {
        12,                  // input count
        28,                  // layer count
        32,                  // output count
        convCounts,          // output channels
        convCounts + 4,      // filter width
        convCounts + 8,      // filter height
        convCounts + 12,     // input channels
        convCounts + 16 + 4 * 72,  // bias count after 3*3*4*2 weights
    };
    const int32_t values[] = {0x7FFFFFFF, 0x40000000, 0x10000, -1, int32_t(0x80000000)};
    for (size_t offset : corrupted) {
        for (int32_t value : values)
            expectRefused(withWord(bytes, offset, value),
                          "word at " + std::to_string(offset) + " = " + std::to_string(value));
    }
}

TEST(ModelRobustness, AStreamOfUnknownLengthStillRefusesAnImpossibleCount)
{
    ModelWriter writer(5);
    writer.addInput(3);
    writer.addDense(0, 0x4000, 0x4000, ModelWriter::pattern(100), {0.0f});  // 256 Mi floats announced
    std::string bytes = writer.bytes().substr(0, 2000);
    ForwardOnlyBuffer buffer(bytes);
    std::istream stream(&buffer);
    std::string reports;
    NNModel model([&](std::string message) { reports += message; });
    EXPECT_FALSE(model.loadModelFromStream(testDevice().context, testDevice().device, stream));
    EXPECT_EQ(reports, "Fatal NN error: load layer exception:1\nModel truncated inside layer record");
}

// A damaged weight or bias that is not a finite number refuses the model with a
// text; the kernels would otherwise run on it and give a silently wrong map.
TEST(ModelRobustness, ANonFiniteWeightOrBiasIsRefused)
{
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (float value : bad) {
        std::vector<std::pair<std::string, ModelWriter>> damaged;
        auto convolution = [&](const std::string& type, int array) {
            ModelWriter writer(5);
            writer.addInput(4);
            ModelConvolution conv;
            conv.type = type;
            conv.inputChannels = 4;
            conv.outputChannels = 2;
            conv.weights = ModelWriter::pattern(type == "co2d" ? 72 : 36);
            conv.pointwiseWeights = ModelWriter::pattern(8);
            conv.biases = ModelWriter::pattern(type == "depw" ? 4 : 2);
            if (type == "depw")
                conv.outputChannels = 4;
            (array == 0 ? conv.weights : array == 1 ? conv.pointwiseWeights : conv.biases)[1] = value;
            writer.addConvolution(0, conv);
            writer.outputs = {1};
            return writer;
        };
        damaged.emplace_back("convolution weight", convolution("co2d", 0));
        damaged.emplace_back("convolution bias", convolution("co2d", 2));
        damaged.emplace_back("point-wise weight", convolution("sepa", 1));
        {
            ModelWriter writer(5);
            writer.addInput(4);
            std::vector<float> weights = ModelWriter::pattern(12);
            weights[11] = value;
            writer.addDense(0, 4, 3, weights, ModelWriter::pattern(3));
            writer.outputs = {1};
            damaged.emplace_back("dense weight", writer);
        }
        {
            ModelWriter writer(5);
            writer.addInput(4);
            std::vector<float> offset = ModelWriter::pattern(4);
            offset[0] = value;
            writer.addGroupNorm(0, 2, ModelWriter::pattern(4), offset);
            writer.outputs = {1};
            damaged.emplace_back("group-norm offset", writer);
        }
        for (const auto& [what, writer] : damaged) {
            LoadedModel m;
            EXPECT_FALSE(m.load(writer.bytes())) << what << " " << value;
            EXPECT_NE(m.reports.find("is not a finite number"), std::string::npos) << what << ": " << m.reports;
            EXPECT_TRUE(m.model.layers.empty()) << what;
        }
    }
}
