// One inference run of a planned model: upload, the layers the outputs need in
// stream order, and the per-layer result flags.
#include <stdexcept>

#include "NNInference/NNModel.h"
#include "NNInference/diagnostic_log.h"

bool NNModel::processImage(cl_command_queue queue, const float* data, bool debug)
{
    if (!logFile.empty())
        addLineToTempLog(logFile, "* Process image started");
    if (!queue) {
        if (!logFile.empty())
            addLineToTempLog(logFile, "processImage Error: no command_queue");
        return false;
    }
    if (images.empty() || layers.empty())
        return processLayers(queue, debug);
    // A new input is always uploaded, and everything computed from the old one is stale.
    if (!images[0]->copyFrom(data, queue)) {
        if (!logFile.empty())
            addLineToTempLog(logFile, "processImage Error: copyFrom source data");
        return false;
    }
    invalidateAll();
    freshInput = true;
    return processLayers(queue, debug);
}

bool NNModel::uploadInputs(cl_command_queue queue, std::initializer_list<const float*> data, const char* caller)
{
    if (!logFile.empty())
        addLineToTempLog(logFile, "* Process image started");
    if (!queue) {
        if (!logFile.empty())
            addLineToTempLog(logFile, "processImage Error: no command_queue");
        return false;
    }
    int index = 0;
    for (const float* input : data) {
        if (size_t(index) >= images.size() || layers[size_t(index)]->type != nnCode("inpu") ||
            !images[size_t(index)]->copyFrom(input, queue)) {
            if (!logFile.empty() && caller)
                addLineToTempLog(logFile, std::string(caller) + " Error: copyFrom source data " +
                                              std::to_string(index + 1));
            return false;
        }
        ++index;
    }
    invalidateAll();
    freshInput = true;
    return true;
}

bool NNModel::process2Inputs(cl_command_queue queue, const float* data1, const float* data2, bool debug)
{
    return uploadInputs(queue, {data1, data2}, "process2Inputs") && processLayers(queue, debug);
}

bool NNModel::process3Inputs(cl_command_queue queue, const float* data1, const float* data2, const float* data3,
                             bool debug)
{
    return uploadInputs(queue, {data1, data2, data3}, nullptr) && processLayers(queue, debug);
}

bool NNModel::processLayers(cl_command_queue queue, bool debug)
{
    if (images.size() != layers.size() || layers.empty()) {
        errorCallback("processLayers error: images vector size mismatch");
        return false;
    }
    for (NNLayer* layer : layers)
        layer->needed = false;
    for (int output : outputs)
        checkNeedsCalculation(output);
    checkNeedsCalculation(int(layers.size()) - 1);
    // An input whose buffer a layer wrote over holds no input any more.
    for (size_t i = 0; i < layers.size() && !freshInput; ++i) {
        if (layers[i]->needed && layers[i]->type == nnCode("inpu")) {
            errorCallback("processLayers error: input " + std::to_string(i) + " must be uploaded again");
            return false;
        }
    }
    freshInput = false;
    size_t computed = 0, toCompute = 0;
    for (const NNLayer* layer : layers)
        toCompute += layer->needed && layer->type != nnCode("inpu") ? 1 : 0;
    for (size_t i = 0; i < layers.size(); ++i) {
        NNLayer& layer = *layers[i];
        if (!layer.needed)
            continue;
        const std::string code = printableOperationName(layer.type);
        if (!logFile.empty())
            addLineToTempLog(logFile, "Processing layer " + std::to_string(i) + " " + code);
        if (layer.type != nnCode("inpu")) {
            const int f = layer.inputs[0] > 0 ? layer.inputs[0] : 0;
            NNImage& out = *images[i];
            bool ran;
            if (layer.inputs[2] >= 0)
                ran = layer.processImages3Inputs(*images[size_t(f)], *images[size_t(layer.inputs[1])],
                                                 *images[size_t(layer.inputs[2])], out, queue);
            else if (layer.inputs[1] >= 0)
                ran = layer.processImages2Inputs(*images[size_t(f)], *images[size_t(layer.inputs[1])], out, queue);
            else if (layer.type == nnCode("grpn"))
                ran = layer.processImagesGroupNorm(*images[size_t(f)], out, queue);
            else
                ran = layer.processImages(*images[size_t(f)], out, queue);
            if (!ran) {
                // The layers already enqueued still read and write this model's buffers: wait for
                // them, so a caller that releases the model or its input after a failure releases
                // nothing the device is still using.
                clFinish(queue);
                if (!logFile.empty())
                    addLineToTempLog(logFile, "Error processing layer " + std::to_string(i) + code);
                errorCallback(logName + "\nError processing layer " + std::to_string(i) + code);
                return false;
            }
            if (layerDone) {
                clFinish(queue);
                layerDone(++computed, toCompute);
            }
        }
        layer.cacheValid = true;
        // Every other layer whose output lived in this buffer has just been overwritten.
        for (size_t k = 0; k < layers.size(); ++k) {
            if (k != i && images[i]->deviceBuffer && images[k]->deviceBuffer == images[i]->deviceBuffer)
                layers[k]->cacheValid = false;
        }
    }
    if (!logFile.empty())
        addLineToTempLog(logFile, "* Process image finished:1");
    return true;
}

void NNModel::checkNeedsCalculation(int index)
{
    // Iterative, so a deep or wide graph costs one visit per layer.
    std::vector<int> pending{index};
    while (!pending.empty()) {
        const int current = pending.back();
        pending.pop_back();
        if (current < 0 || current >= int(layers.size()))
            continue;
        NNLayer& layer = *layers[size_t(current)];
        if (layer.needed || layer.cacheValid)
            continue;
        layer.needed = true;
        for (int s = kLayerInputSlots - 1; s >= 0; --s)
            pending.push_back(layer.inputs[s]);
    }
}

void NNModel::invalidateLayer(int index)
{
    if (index < 0 || index >= int(layers.size()))
        return;
    // Readers always come after the layers they read, so one pass in stream order
    // reaches everything downstream.
    std::vector<bool> stale(layers.size(), false);
    stale[size_t(index)] = true;
    layers[size_t(index)]->cacheValid = false;
    for (size_t k = size_t(index) + 1; k < layers.size(); ++k) {
        for (int input : layers[k]->inputs) {
            if (input >= 0 && stale[size_t(input)]) {
                stale[k] = true;
                layers[k]->cacheValid = false;
                break;
            }
        }
    }
}

void NNModel::invalidateAll()
{
    for (NNLayer* layer : layers)
        layer->cacheValid = false;
}

void NNModel::setLayerArgumentsFloat(int layer, int index, float value)
{
    if (layer < 0 || layer >= int(layers.size()) || index < 0 || index >= int(layers[size_t(layer)]->arguments.size()))
        throw std::runtime_error("setLayerArgumentsFloat " + std::to_string(layer));
    float& argument = layers[size_t(layer)]->arguments[size_t(index)];
    if (argument == value)
        return;
    argument = value;
    // A partial re-run could read data that later layers overwrote in shared buffers.
    invalidateAll();
}
