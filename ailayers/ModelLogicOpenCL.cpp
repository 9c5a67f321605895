/*
 * Implements the model logic over one NNInference object. The constructor opens the stored device
 * and falls back to device 0 when that index is outside the listed devices. initModel keeps the
 * network bytes by pointer, not by copy, so that initModelNextDevice can reload them on another
 * device. Each run operation passes a plan and a run lambda to attempt, which moves to the next
 * device after a failure. Errors build up in three strings that getErrorText joins and clears, and
 * the layer observer is installed into the graph before each four-argument runModel.
 */
#include "ailayers/ModelLogicOpenCL.h"

#include "NNInference/diagnostic_log.h"
#include "NNInference/error_reporting.h"
#include "platform/settings.h"

namespace {

// Null for a graph with no layers; the run operations take the output's shape and channel count
// from this layer.
NNLayer* lastLayer(NNModel& model)
{
    return model.layers.empty() ? nullptr : model.layers.back();
}

}  // namespace

ModelLogicOpenCL::ModelLogicOpenCL(int deviceIndex, std::string name)
    : deviceIndex(deviceIndex), name(std::move(name))
{
    mvdErrorCallback = collectErrorMessage;
    const bool logging = getFromReg(settings::kOpenCLSection, "logging", "0") == "1";
    const int platformSkip = getFromRegInt(settings::kOpenCLSection, "OpenCLPlatformSkip", 0);
    // Saved so that, if the fallback below is taken, the messages from the failed first initialize
    // are dropped again.
    const std::string errorsBefore = nn.errorText;
    if (nn.initialize(deviceIndex, logging, this->name, platformSkip))
        return;
    // A stored choice that no longer names a listed device (a device was
    // removed since it was stored): start on the best-rated one.
    const int listed = static_cast<int>(nn.devices.size());
    // The fallback is used only when devices are listed and the index lies outside them. With 2
    // listed and index 5, device 0 is opened; an in-range index whose initialize failed stays
    // closed.
    if (listed > 0 && (deviceIndex < 0 || deviceIndex >= listed)) {
        nn.errorText = errorsBefore;
        this->deviceIndex = 0;
        nn.initialize(0, logging, this->name, platformSkip);
    }
}

ModelLogicOpenCL::~ModelLogicOpenCL()
{
    releaseDevice();
}

void ModelLogicOpenCL::log(const std::string& line) const
{
    if (globalLogging)
        addLineToTempLog("ailayers.log", line);
}

// The graph is unloaded before the queue and context it uses are released. Flush and finish let
// queued commands end first, and the nulled handles make a second call skip the release.
void ModelLogicOpenCL::releaseDevice()
{
    nn.model.unload();
    if (nn.queue) {
        clFlush(nn.queue);
        clFinish(nn.queue);
        clReleaseCommandQueue(nn.queue);
        nn.queue = nullptr;
    }
    if (nn.context) {
        clReleaseContext(nn.context);
        nn.context = nullptr;
    }
    // Cleared so that attempt's initialized check fails until a device is opened again.
    nn.initialized = false;
    nn.model.allocated = false;
}

bool ModelLogicOpenCL::initModel(const char* data, unsigned size, std::string third,
                                 std::string fourth)
{
    thirdText = std::move(third);
    fourthText = std::move(fourth);
    modelData = data;
    modelSize = size;
    // Failure leaves loaded unchanged, but the pointer and size are already stored for later
    // reloads.
    if (!nn.loadModelFromMemory(data, size))
        return false;
    loaded = true;
    nn.model.logName = modelTag;
    return true;
}

bool ModelLogicOpenCL::initModelNextDevice()
{
    log(" initModelNextDevice " + std::to_string(deviceIndex));
    if (!nn.loadModelFromMemory(modelData, modelSize))
        return false;
    loaded = true;
    nn.model.logName = modelTag;
    return true;
}

void ModelLogicOpenCL::deallocate()
{
    // Does nothing before the first successful load; only the graph is unloaded, and the device
    // and loaded stay as they are.
    if (!loaded)
        return;
    log(" ModelLogicOpenCL deallocating");
    nn.model.unload();
    nn.model.allocated = false;
    log(" ModelLogicOpenCL Model Unloaded");
}

// The attempt loop shared by the run operations: plan and run on the current
// device; on failure release it, open the next device of the list, reload the
// network there and try again. Each failure moves one entry on and opening
// fails past the end of the list, so every device is tried at most once.
template <typename Plan, typename Run>
float* ModelLogicOpenCL::attempt(Plan plan, Run run, int* outChannels)
{
    std::string lastDevice;
    for (;;) {
        if (nn.initialized) {
            // The error prefix is rebuilt only when the device's display name changes between
            // passes.
            if (lastDevice != nn.displayName) {
                oclErrorPrefix = name + " " + nn.displayName;
                lastDevice = nn.displayName;
            }
            if (plan()) {
                NNLayer* last = lastLayer(nn.model);
                // Filled in before the run, from the graph as planned on this device.
                if (outChannels)
                    *outChannels = last ? last->outputChannels : 0;
                float* result = run();
                log(std::string(" inference predict returned ") + (result ? "1" : "0"));
                if (result)
                    return result;
            }
        }
        // Also reached when no device is open, for example after the constructor failed, so the
        // loop moves straight to the next index.
        deallocate();
        releaseDevice();
        if (!deviceSwitching) {
            log(" ModelLogicOpenCL RunModel failed because switching disabled");
            return nullptr;
        }
        log(" ModelLogicOpenCL RunModel Switching to next device");
        // Example: on devices A and B, a failure on A opens B at index 1 and reloads there; a
        // failure on B tries index 2, opening fails, and the result is null with deviceIndex -1.
        ++deviceIndex;
        oclErrorLog += "\n" + nn.displayName + " - Failed.\n";
        const int platformSkip = getFromRegInt(settings::kInferenceSection, "OpenCLPlatformSkip", 0);
        if (!nn.initialize(deviceIndex, nn.logging, nn.name, platformSkip)) {
            deviceIndex = -1;
            return nullptr;
        }
        oclErrorLog += "Switched to : ";
        initModelNextDevice();
        // A switch that reopened a device with the same display name clears the prefix.
        if (lastDevice == nn.displayName)
            oclErrorPrefix = "";
        log(" Going to try again");
    }
}

image_template<float> ModelLogicOpenCL::runModel(const float* data, unsigned width,
                                                 unsigned height, unsigned channels)
{
    log(" ModelLogicOpenCL RunModel " + std::to_string(width));
    int outChannels = 0;
    float* result = attempt(
        [&] { return nn.allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(channels)); },
        [&] {
            // Given again at every attempt: a device switch plans the graph anew.
            if (layerProgress)
                nn.model.layerDone = [this](size_t done, size_t total) {
                    // Maps layers done to a fraction, for example 3 of 12 gives 0.25; a total of 0
                    // reports 1.
                    layerProgress(total > 0 ? static_cast<float>(done) / static_cast<float>(total) : 1.0f);
                };
            else
                nn.model.layerDone = nullptr;
            return nn.predict(data, static_cast<int>(width), static_cast<int>(height), static_cast<int>(channels), false);
        },
        &outChannels);
    // On failure or with no layers, the image stays default with null data; on success its data
    // belong to nn until the next run.
    image_template<float> out;
    NNLayer* last = lastLayer(nn.model);
    if (!result || !last)
        return out;
    out.width = last->outputWidth;
    out.height = last->outputHeight;
    out.channels = outChannels;
    out.data = result;
    return out;
}

float* ModelLogicOpenCL::runModel2Inputs(const float* first, const float* second, unsigned width,
                                         unsigned height, unsigned channels, int* outChannels)
{
    if (outChannels)
        *outChannels = 0;
    log(" ModelLogicOpenCL RunModel2Inputs " + std::to_string(width));
    image_template<float> firstImage;
    firstImage.width = static_cast<int>(width);
    firstImage.height = static_cast<int>(height);
    firstImage.channels = static_cast<int>(channels);
    // Wraps the caller's buffer without copying; the graph is sized from the first input only.
    firstImage.data = const_cast<float*>(first);
    return attempt(
        [&] { return nn.allocate(firstImage.width, firstImage.height, firstImage.channels); },
        [&] { return nn.predict2Inputs(firstImage, second, false); }, outChannels);
}

float* ModelLogicOpenCL::runModel3Inputs(image_template<float> first, image_template<float> second,
                                         image_template<float> third, int* outChannels)
{
    if (outChannels)
        *outChannels = 0;
    log(" ModelLogicOpenCL RunModel3Inputs " + first.shape());
    // Copies only the shape, so each of the three inputs can have its own size when the graph is
    // planned.
    auto sizes = [](const image_template<float>& i) {
        image_sizes s;
        s.width = i.width;
        s.height = i.height;
        s.channels = i.channels;
        return s;
    };
    return attempt(
        [&] { return nn.allocateDifferentSizes({sizes(first), sizes(second), sizes(third)}, true); },
        [&] { return nn.predict3Inputs(first, second, third, false); }, outChannels);
}

float* ModelLogicOpenCL::runModelAsync(const float* data, unsigned width, unsigned height,
                                       unsigned channels, int* outChannels, bool& done)
{
    if (outChannels)
        *outChannels = 0;
    done = false;
    log(" ModelLogicOpenCL RunModel " + std::to_string(width));
    // Set only for the length of the synchronous run; no layer observer is installed here.
    pending = true;
    float* result = attempt(
        [&] { return nn.allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(channels)); },
        [&] { return nn.predict(data, static_cast<int>(width), static_cast<int>(height), static_cast<int>(channels), false); },
        outChannels);
    pending = false;
    done = result != nullptr;
    return result;
}

float* ModelLogicOpenCL::runModel(const float* data, unsigned width, unsigned height,
                                  unsigned channels, int* outChannels, bool, float)
{
    // The older single-run form: one run with device switching, the output's
    // channel count through outChannels.
    if (outChannels)
        *outChannels = 0;
    // Channels and data come from the four-argument runModel and so include its device switching
    // and layer observer.
    const image_template<float> out = runModel(data, width, height, channels);
    if (outChannels)
        *outChannels = out.channels;
    return out.data;
}

std::string ModelLogicOpenCL::getNNEngineInformation(const char*, int* deviceCount)
{
    return nn.getNNEngineInformation(deviceCount);
}

const char* ModelLogicOpenCL::getDeviceNameByIndex(int index)
{
    if (index < 0 || index >= static_cast<int>(nn.devices.size()))
        return nullptr;
    return nn.devices[static_cast<size_t>(index)].displayName;
}

std::string ModelLogicOpenCL::getErrorText()
{
    // Joined in order: the logic message, a newline, nn's text, then the device-switch log after a
    // newline, which is added even when nothing comes before it.
    std::string result = modelLogicErrorMessage;
    if (!nn.errorText.empty()) {
        if (!result.empty())
            result += "\n";
        result += nn.errorText;
    }
    if (!oclErrorLog.empty())
        result += "\n" + oclErrorLog;
    // Every source is cleared, so a second call returns only errors raised since the first.
    nn.errorText = "";
    modelLogicErrorMessage = "";
    oclErrorLog = "";
    return result;
}

bool ModelLogicOpenCL::isLoaded()
{
    return loaded;
}

int ModelLogicOpenCL::getModelTimestamp()
{
    return nn.model.layerCount != 0 ? nn.model.timestamp : 0;
}

int ModelLogicOpenCL::getInputChannelCount()
{
    if (nn.model.layerCount == 0)
        return 3;
    // Walks from the first layer and returns the first positive output channel count; it stops at
    // an "inpu" layer that has none and falls back to 3.
    for (NNLayer* layer : nn.model.layers) {
        if (layer->outputChannels > 0)
            return layer->outputChannels;
        if (layer->type == nnCode("inpu"))
            break;
    }
    return 3;
}

uint64_t ModelLogicOpenCL::getModelRAM()
{
    if (!nn.model.allocated)
        return 0;
    uint64_t bytes = 0;
    // Counts only images that own their buffer, at 4 bytes per value: 512 × 512 × 64 gives
    // 67,108,864 bytes.
    for (NNImage* image : nn.model.images)
        if (image && image->ownsBuffer)
            bytes += static_cast<uint64_t>(image->width) * static_cast<uint64_t>(image->height) *
                     static_cast<uint64_t>(image->channels) * 4u;
    return bytes;
}

void ModelLogicOpenCL::invalidateCache()
{
    nn.model.invalidateAll();
}

void ModelLogicOpenCL::setLayerProgress(std::function<void(float fraction)> observer)
{
    layerProgress = std::move(observer);
}

bool ModelLogicOpenCL::getModelOutput(image_template<float>& out, int index)
{
    out = image_template<float>();
    if (index < 0 || index >= static_cast<int>(nn.model.outputs.size()))
        return false;
    // Output index maps to an image index; both are range-checked and a null image slot fails.
    const int imageIndex = nn.model.outputs[static_cast<size_t>(index)];
    if (imageIndex < 0 || imageIndex >= static_cast<int>(nn.model.images.size()) ||
        !nn.model.images[static_cast<size_t>(imageIndex)])
        return false;
    NNImage& image = *nn.model.images[static_cast<size_t>(imageIndex)];
    // Copied back from the device into hostCopy; the returned pointer refers to that copy inside
    // the graph's image.
    image.readFromGPU(nn.queue, nullptr);
    out.width = image.width;
    out.height = image.height;
    out.channels = image.channels;
    out.data = image.hostCopy.empty() ? nullptr : image.hostCopy.data();
    return out.data != nullptr;
}
