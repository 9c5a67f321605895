/*
 * Builds a binary model stream byte by byte: ModelPayload appends little-endian 32-bit integers,
 * raw float bits and four-character codes, and ModelWriter keeps layer records, each with ten
 * input slots, a code and a callback that writes its payload. The callbacks run only inside
 * bytes(), with the writer's version at that moment, so records added before `version` changes
 * still follow the version in force when the stream is written. The convolution and dense helpers
 * fill empty weight and bias arrays from pattern() before storing them.
 */
#include "tests/support/model_writer.h"

#include <cstring>
#include <stdexcept>

ModelPayload& ModelPayload::i32(int32_t value)
{
    // The cast to unsigned keeps the right shifts logical; bytes go out least significant first,
    // so 1 becomes 01 00 00 00 and -1 becomes FF FF FF FF.
    const uint32_t word = uint32_t(value);
    for (int i = 0; i < 4; ++i)
        bytes += char((word >> (8 * i)) & 0xFF);
    return *this;
}

ModelPayload& ModelPayload::f32(float value)
{
    int32_t word;
    // memcpy copies the float's bit pattern instead of converting its value, so 1.0f is written as
    // the word 0x3F800000.
    std::memcpy(&word, &value, sizeof(word));
    return i32(word);
}

ModelPayload& ModelPayload::code(const std::string& fourCharacters)
{
    // Codes go out with no length or terminator, so any other size would shift every later field.
    if (fourCharacters.size() != 4)
        throw std::invalid_argument("a code has four characters: " + fourCharacters);
    bytes += fourCharacters;
    return *this;
}

ModelPayload& ModelPayload::floats(const std::vector<float>& values)
{
    for (float value : values)
        f32(value);
    return *this;
}

std::vector<float> ModelWriter::pattern(size_t count, float scale)
{
    std::vector<float> values(count);
    // Values cycle through -8 to 8 times `scale`, every 17 entries: with scale 0.01, entries 0, 8
    // and 16 are -0.08, 0 and 0.08, and entry 17 starts over at -0.08.
    for (size_t i = 0; i < count; ++i)
        values[i] = scale * float(int(i % 17) - 8);
    return values;
}

int ModelWriter::addLayer(const std::string& code, std::vector<int32_t> inputs, ModelPayload payload)
{
    // The fixed payload is copied into the lambda, which appends the same bytes whatever the
    // version.
    return addLayer(code, std::move(inputs), [payload](ModelPayload& out, int32_t) { out.bytes += payload.bytes; });
}

int ModelWriter::addLayer(const std::string& code, std::vector<int32_t> inputs,
                          std::function<void(ModelPayload&, int32_t)> payload)
{
    if (inputs.size() > 10)
        throw std::invalid_argument("a layer has at most 10 inputs");
    Layer layer;
    // Slots past the given inputs are -1: with inputs {3}, the slots are 3 followed by nine -1.
    for (int i = 0; i < 10; ++i)
        layer.inputs[i] = i < int(inputs.size()) ? inputs[i] : -1;
    layer.code = code;
    layer.payload = std::move(payload);
    layers.push_back(std::move(layer));
    // The returned index is the record's position in the stream, which later records pass as their
    // input.
    return int(layers.size()) - 1;
}

int ModelWriter::addInput(int32_t channels)
{
    return addLayer("inpu", {}, [channels](ModelPayload& out, int32_t version) {
        // Below version 4 an input record has no payload at all.
        if (version >= 4)
            out.i32(channels);
    });
}

int ModelWriter::addConvolution(int32_t input, const ModelConvolution& spec)
{
    ModelConvolution c = spec;
    const bool separable = c.type == "sepa";
    // Separable weights drop the output channel factor: the default 3x3 "co2d" with 3 inputs and 1
    // output needs 3*3*3*1 = 27 weights.
    const size_t weightCount = size_t(c.filterWidth) * c.filterHeight * c.inputChannels *
                               (separable ? 1 : c.outputChannels);
    if (c.weights.empty())
        c.weights = pattern(weightCount);
    if (separable && c.pointwiseWeights.empty())
        c.pointwiseWeights = pattern(size_t(c.outputChannels) * c.inputChannels, 0.02f);
    if (c.biases.empty())
        c.biases = pattern(c.type == "depw" ? c.inputChannels : c.outputChannels, 0.1f);
    // `c` is captured by value with its filled arrays, so later changes to the caller's spec never
    // reach the stream.
    return addLayer(c.type, {input}, [c, separable](ModelPayload& out, int32_t version) {
        out.i32(c.strides).i32(c.strides);
        // Strides and dilation are each written twice, once per axis; dilation only from version
        // 2.
        if (version >= 2)
            out.i32(c.dilation).i32(c.dilation);
        out.code(c.activation).i32(c.outputChannels).i32(c.filterWidth).i32(c.filterHeight).i32(c.inputChannels);
        out.floats(c.weights);
        if (separable) {
            out.i32(c.outputChannels).i32(c.inputChannels).i32(c.inputChannels).i32(c.inputChannels);
            out.floats(c.pointwiseWeights);
        }
        // Biases carry their count ahead of the values; the weight arrays are written without one.
        out.i32(int32_t(c.biases.size())).floats(c.biases);
    });
}

int ModelWriter::addPooling(const std::string& code, int32_t input, int32_t strides, int32_t poolSize)
{
    return addLayer(code, {input}, ModelPayload().i32(strides).i32(strides).i32(poolSize).i32(poolSize));
}

int ModelWriter::addGroupNorm(int32_t input, int32_t groups, const std::vector<float>& scale,
                              const std::vector<float>& offset)
{
    ModelPayload payload;
    payload.i32(groups).i32(int32_t(scale.size())).floats(scale).i32(int32_t(offset.size())).floats(offset);
    return addLayer("grpn", {input}, payload);
}

int ModelWriter::addDense(int32_t input, int32_t inputChannels, int32_t outputChannels, std::vector<float> weights,
                          std::vector<float> biases, const std::string& activation)
{
    if (weights.empty())
        weights = pattern(size_t(inputChannels) * outputChannels);
    if (biases.empty())
        biases = pattern(outputChannels, 0.1f);
    ModelPayload payload;
    payload.code(activation).i32(inputChannels).i32(outputChannels).floats(weights);
    payload.i32(int32_t(biases.size())).floats(biases);
    return addLayer("dens", {input}, payload);
}

int ModelWriter::addSplit(int32_t input, int32_t firstChannel, int32_t endChannel)
{
    return addLayer("spli", {input}, ModelPayload().i32(firstChannel).i32(endChannel));
}

int ModelWriter::addFloats(const std::string& code, std::vector<int32_t> inputs, const std::vector<float>& values)
{
    return addLayer(code, std::move(inputs), ModelPayload().floats(values));
}

int ModelWriter::addInts(const std::string& code, std::vector<int32_t> inputs, const std::vector<int32_t>& values)
{
    ModelPayload payload;
    for (int32_t value : values)
        payload.i32(value);
    return addLayer(code, std::move(inputs), payload);
}

std::string ModelWriter::bytes() const
{
    ModelPayload out;
    // The override replaces only the count word; every stored layer is still written, so the count
    // can disagree with the records that follow.
    const int32_t count = layerCountOverride >= 0 ? layerCountOverride : int32_t(layers.size());
    // Version 0 writes no magic or version; from version 3 a timestamp, input count, padding mode
    // and two zero words follow.
    if (version > 0) {
        out.code("NNin").i32(version);
        if (version >= 3)
            out.i32(timestamp).i32(inputCount).i32(paddingMode).i32(0).i32(0);
    }
    out.i32(count);
    if (version >= 5) {
        out.i32(int32_t(outputs.size()));
        for (int32_t output : outputs)
            out.i32(output);
        // The tag is appended unchecked, so it may be of any length.
        out.bytes += tag;
    }
    for (const Layer& layer : layers) {
        for (int32_t input : layer.inputs)
            out.i32(input);
        out.code(layer.code);
        layer.payload(out, version);
    }
    return out.bytes;
}
