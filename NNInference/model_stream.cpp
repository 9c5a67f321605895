// The model stream reader: header, layer records and the graph checks that keep
// every later stage inside the layer list.
#include <memory>
#include <stdexcept>

#include "NNInference/NNModel.h"
#include "NNInference/layer_factory.h"
#include "NNInference/stream_fields.h"

namespace {

// The 10 input indices and the type code of a record; what cannot be read keeps
// -1 and "none", which the factory refuses.
void readRecordHeader(std::istream& stream, int32_t (&inputs)[kLayerInputSlots], uint32_t& code)
{
    for (int32_t& input : inputs) {
        uint32_t word;
        if (stream_fields::tryReadWord(stream, word))
            input = int32_t(word);
    }
    stream_fields::tryReadWord(stream, code);
}

// A layer reads only layers before it; every layer but an input layer reads
// something in its first slot.
bool inputsAreValid(const NNLayer& layer, int index)
{
    for (int32_t input : layer.inputs) {
        if (input < -1 || input >= index)
            return false;
    }
    return layer.type == nnCode("inpu") || layer.inputs[0] >= 0;
}

}  // namespace

bool NNModel::failLoad(const std::string& message)
{
    unload();
    if (errorCallback)
        errorCallback(message);
    return false;
}

bool NNModel::loadModelFromStream(cl_context context, cl_device_id device, std::istream& stream)
{
    using stream_fields::tryReadWord;
    if (!context || !device)
        return false;
    if (!layers.empty() || !images.empty())
        unload();
    outputs.clear();

    // 1. Header: the bare form is a layer count alone.
    timestamp = 0;
    uint32_t first = 0;
    if (!tryReadWord(stream, first))
        return failLoad("Fatal NN error: Model has 0 size");
    layerCount = int32_t(first);
    int32_t version = 0;
    inputCount = 1;
    const auto readHeaderWord = [&](int32_t& into) {
        uint32_t word;
        if (!tryReadWord(stream, word))
            return false;
        into = int32_t(word);
        return true;
    };
    if (first == nnCode("NNin")) {
        int32_t ignored = 0;
        bool complete = readHeaderWord(version);
        if (complete && version < 3) {
            timestamp = 19000;
        } else if (complete) {
            complete = readHeaderWord(timestamp) && readHeaderWord(version >= 4 ? inputCount : ignored) &&
                       readHeaderWord(paddingMode) && readHeaderWord(ignored) && readHeaderWord(ignored);
        }
        if (!complete || !readHeaderWord(layerCount))
            return failLoad("Fatal NN error: Model truncated");
    }
    if (layerCount <= 0)
        return failLoad("Fatal NN error: No layers in model");

    // 2. Version 5 and later: the output list and the "LAYS" tag.
    if (version >= 5) {
        int32_t outputCount = 0;
        if (!readHeaderWord(outputCount))
            return failLoad("Fatal NN error: Model truncated");
        if (outputCount > 0) {
            const int64_t left = stream_fields::bytesLeft(stream);
            if (left >= 0 && int64_t(outputCount) * 4 > left)
                return failLoad("Fatal NN error: Model truncated");
            for (int32_t n = 0; n < outputCount; ++n) {
                int32_t output = 0;
                if (!readHeaderWord(output))
                    return failLoad("Fatal NN error: Model truncated");
                outputs.push_back(output);
            }
        }
        uint32_t tag = 0;
        if (!tryReadWord(stream, tag) || tag != nnCode("LAYS"))
            return failLoad("Fatal NN error: File corrupt");
    }

    // 3. Layer records.
    int32_t inputLayers = 0;
    for (int32_t i = 0; i < layerCount; ++i) {
        if (stream.eof())
            return failLoad("Fatal NN error: Model truncated");
        const std::string kernelName = "kernel" + std::to_string(i);
        const std::string failure = "Fatal NN error: load layer exception:" + std::to_string(i);
        try {
            int32_t inputs[kLayerInputSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
            uint32_t code = nnCode("none");
            readRecordHeader(stream, inputs, code);
            std::unique_ptr<NNLayer> layer = createLayer(code);
            std::copy(std::begin(inputs), std::end(inputs), layer->inputs);
            layer->loadLayerFromStream(stream, kernelName, context, device, kernelDimensionsPixels, version);
            layer->loadKernel(context, device, kernelName);
            layers.push_back(layer.release());
        } catch (const std::runtime_error& error) {
            return failLoad(failure + "\n" + error.what());
        } catch (...) {
            return failLoad(failure);
        }
        if (!inputsAreValid(*layers.back(), i))
            return failLoad("Fatal NN error: load layer error, model corrupt:" + std::to_string(i));
        if (layers.back()->type == nnCode("inpu"))
            ++inputLayers;
    }

    // 4. Planning makes one input size per announced input, each for an input layer.
    if (inputCount < 0 || inputCount > inputLayers)
        return failLoad("Fatal NN error: model announces " + std::to_string(inputCount) + " inputs but has " +
                        std::to_string(inputLayers) + " input layers");

    // 5. Output indices must name layers of this model.
    for (int output : outputs) {
        if (output < 0 || output >= layerCount)
            return failLoad("Fatal NN error: model output names no layer:" + std::to_string(output));
    }
    return true;
}
