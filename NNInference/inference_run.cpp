// The inference run of NNInference: load a network from bytes in memory,
// plan its image sizes for an input size, and run it on one, two or three
// float inputs with blocking upload, layer kernels and read-back. Failures go
// to the process-wide error callback and the OpenCL error log.
#include <exception>
#include <sstream>

#include "NNInference/NNInference.h"
#include "NNInference/diagnostic_log.h"
#include "NNInference/error_reporting.h"

namespace {

constexpr const char* kLogFile = "ailayers.log";

void report(const std::string& message)
{
    if (mvdErrorCallback)
        mvdErrorCallback(message);
}

// Channels of the network's first input: the first positive output channel
// count among the layers up to and including the first input layer, else 3.
int expectedInputChannels(const NNModel& model)
{
    for (const NNLayer* layer : model.layers) {
        if (layer->outputChannels > 0)
            return layer->outputChannels;
        if (layer->type == nnCode("inpu"))
            break;
    }
    return 3;
}

void logLine(const NNInference& nn, const std::string& line)
{
    if (nn.logging)
        addLineToTempLog(kLogFile, line);
}

image_sizes sizesOf(const image_template<float>& image)
{
    return {image.width, image.height, image.channels};
}

// Whether the present plan serves inputs of these sizes. Later inputs may have
// sizes of their own, and a plan made for others would over-read them.
bool planFits(const NNModel& model, const std::vector<image_sizes>& sizes)
{
    if (!model.allocated || model.allocatedWidth != sizes[0].width ||
        model.allocatedHeight != sizes[0].height)
        return false;
    // One size stands for every input (a two-input run passes the second
    // without a size of its own).
    for (size_t i = 1; i < model.inputSizes.size(); ++i) {
        const image_sizes& wanted = i < sizes.size() ? sizes[i] : sizes[0];
        if (model.inputSizes[i].width != wanted.width || model.inputSizes[i].height != wanted.height)
            return false;
    }
    return model.inputSizes.size() >= sizes.size();
}

// Planning shared by allocate and allocateDifferentSizes; `single` selects
// the one-input mismatch text.
bool planSizes(NNInference& nn, std::vector<image_sizes> sizes, bool single)
{
    NNModel& model = nn.model;
    if (!nn.context || !nn.initialized || sizes.empty())
        return false;
    if (planFits(model, sizes))
        return true;
    const int expected = expectedInputChannels(model);
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i].channels == expected)
            continue;
        if (single)
            report("NNInference error in allocate: input channels mismatch: got " +
                   std::to_string(sizes[i].channels) + " expected " + std::to_string(expected));
        else
            report("NNInference error in allocateDifferentSizes: input " + std::to_string(i) +
                   " channels mismatch: got " + std::to_string(sizes[i].channels) + " expected " +
                   std::to_string(expected));
        return false;
    }
    const int firstChannels = sizes[0].channels;
    if (!nn.programFirstUse)
        nn.programFirstUse = std::make_unique<openclcache::FirstUse>();
    model.setInputsSizes(std::move(sizes));
    const bool ok = model.calculateImageSizes(nn.context, nn.device, firstChannels);
    if (!ok) {
        report(oclErrorLog);
        oclErrorLog = "";
    }
    model.invalidateAll();
    return ok;
}

// Reads the last image back; its host data or null.
float* readResult(NNInference& nn, bool reportFailure)
{
    logLine(nn, "Going to read from gpu");
    NNImage* last = nn.model.images.empty() ? nullptr : nn.model.images.back();
    if (!last || !last->readFromGPU(nn.queue, nullptr) || last->hostCopy.empty()) {
        if (reportFailure)
            report("Failed to read resulting image from GPU: " + oclErrorLog);
        return nullptr;
    }
    return last->hostCopy.data();
}

// The run of two or three inputs: checks, processing, read-back.
template <typename Process>
float* predictInputs(NNInference& nn, const std::vector<image_sizes>& inputs, Process process)
{
    NNModel& model = nn.model;
    for (const image_sizes& input : inputs)
        if (input.channels != expectedInputChannels(model)) {
            report("NNInference predict error - input channel count mismatch");
            return nullptr;
        }
    if (!model.allocated) {
        report("predict before calculateImagesSizes");
        return nullptr;
    }
    if (!planFits(model, inputs))
        return nullptr;
    float* result = nullptr;
    try {
        if (!process())
            logLine(nn, "Processing failed:" + oclErrorLog);
        else
            result = readResult(nn, false);
    } catch (...) {
        logLine(nn, "predict exception");
        report("OpenCL Predict Exception!");
        return nullptr;
    }
    logLine(nn, "predict finished: " + std::to_string(result ? 1 : 0));
    nn.programFirstUse.reset();
    return result;
}

}  // namespace

bool NNInference::loadModelFromMemory(const void* data, unsigned long size)
{
    if (!data || !context)
        return false;
    std::istringstream stream(std::string(static_cast<const char*>(data), size));
    if (logging)
        model.logFile = kLogFile;
    const bool ok = model.loadModelFromStream(context, device, stream);
    logLine(*this, "loadModel: " + std::to_string(ok ? 1 : 0) + "  ModelSize:" + std::to_string(size));
    return ok;
}

bool NNInference::allocate(int width, int height, int channels)
{
    image_sizes size;
    size.width = width;
    size.height = height;
    size.channels = channels;
    return planSizes(*this, {size}, true);
}

bool NNInference::allocateDifferentSizes(std::vector<image_sizes> sizes, bool)
{
    return planSizes(*this, std::move(sizes), false);
}

void NNInference::setArgumentsToModel()
{
    // A negative key would address argument -1..-15 of layer 0, which no
    // layer has: such entries are skipped rather than failing every run.
    const int layerCount = static_cast<int>(model.layers.size());
    for (const auto& [key, value] : floatOverrides) {
        if (key >= 0 && key / 16 < layerCount)
            model.setLayerArgumentsFloat(key / 16, key % 16, value);
    }
    for (const auto& [key, value] : intOverrides) {
        if (key < 0 || key / 16 >= layerCount)
            continue;
        NNLayer& layer = *model.layers[static_cast<size_t>(key / 16)];
        if (layer.mode != value) {
            layer.mode = value;
            model.invalidateAll();
        }
    }
}

float* NNInference::predict(const float* input, int width, int height, int channels, bool flag)
{
    if (!device || !input || !queue)
        return nullptr;
    if (channels != expectedInputChannels(model)) {
        report("NNInference predict error - input channel count mismatch");
        return nullptr;
    }
    if (!model.allocated) {
        report("predict before calculateImagesSizes");
        return nullptr;
    }
    // The upload reads the planned width x height x channels floats: an input
    // of another size would be over-read.
    if (width != model.allocatedWidth || height != model.allocatedHeight) {
        report("NNInference predict error - input size " + std::to_string(width) + "x" +
               std::to_string(height) + " differs from the planned " +
               std::to_string(model.allocatedWidth) + "x" + std::to_string(model.allocatedHeight));
        return nullptr;
    }
    float* result = nullptr;
    try {
        setArgumentsToModel();
        if (!model.processImage(queue, input, flag)) {
            logLine(*this, "Processing failed:" + oclErrorLog);
            report("Processing failed: " + oclErrorLog);
        } else {
            result = readResult(*this, true);
        }
    } catch (const std::exception& e) {
        logLine(*this, "predict exception");
        report(std::string("OpenCL Predict Exception: ") + e.what());
        return nullptr;
    } catch (...) {
        logLine(*this, "predict exception");
        report("OpenCL Predict Exception!");
        return nullptr;
    }
    logLine(*this, "predict finished: " + std::to_string(result ? 1 : 0));
    programFirstUse.reset();  // the program's kernels have been loaded and run
    return result;
}

float* NNInference::predict2Inputs(image_template<float> first, const float* second, bool flag)
{
    if (!device || !queue || !second || !first.data)
        return nullptr;
    return predictInputs(*this, {sizesOf(first)},
                         [&] { return model.process2Inputs(queue, first.data, second, flag); });
}

float* NNInference::predict3Inputs(image_template<float> first, image_template<float> second,
                                   image_template<float> third, bool flag)
{
    if (!device || !queue || !first.data || !second.data || !third.data)
        return nullptr;
    return predictInputs(*this, {sizesOf(first), sizesOf(second), sizesOf(third)}, [&] {
        return model.process3Inputs(queue, first.data, second.data, third.data, flag);
    });
}
