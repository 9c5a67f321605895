// The interface between the AILayers front and an inference engine: load one
// network from bytes in memory, run it on one, two or three float images,
// describe the device, report errors. ModelLogicOpenCL is the engine's
// implementation; tests drive the front through their own small ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/image_template.h"

class ModelLogic {
public:
    bool deviceSwitching = true;  // a failed run may move on to the next device
    std::string clientName;       // client program, set by AILayers::initializeAILayers

    virtual ~ModelLogic() = default;

    // Loads the network from `size` bytes at data; the bytes are kept by
    // pointer (a device switch reloads from them), so they outlive the logic.
    virtual bool initModel(const char* data, unsigned size, std::string third,
                           std::string fourth) = 0;
    // Unloads the network; the device stays open.
    virtual void deallocate() = 0;
    // One inference. The result's data belong to the logic until its next
    // run; {0, 0, 0, null} on failure.
    virtual image_template<float> runModel(const float* data, unsigned width, unsigned height,
                                           unsigned channels) = 0;
    virtual float* runModel2Inputs(const float* first, const float* second, unsigned width,
                                   unsigned height, unsigned channels, int* outChannels) = 0;
    virtual float* runModel3Inputs(image_template<float> first, image_template<float> second,
                                   image_template<float> third, int* outChannels) = 0;
    // Synchronous as well; `done` tells whether a result came back.
    virtual float* runModelAsync(const float* data, unsigned width, unsigned height,
                                 unsigned channels, int* outChannels, bool& done) = 0;
    // Older single-run form; nothing in the system calls it.
    virtual float* runModel(const float* data, unsigned width, unsigned height, unsigned channels,
                            int* outChannels, bool flag, float factor) = 0;
    // Engine and device description.
    virtual std::string getNNEngineInformation(const char* clientName, int* deviceCount) = 0;
    // Display name of a listed device; null past the list.
    virtual const char* getDeviceNameByIndex(int index) = 0;
    // The collected error text; reading clears it.
    virtual std::string getErrorText() = 0;
    virtual bool isLoaded() = 0;

    virtual int getModelTimestamp() { return 0; }
    virtual int getInputChannelCount() { return 3; }
    // Bytes of device memory the planned network owns.
    virtual uint64_t getModelRAM() { return 0; }
    // Marks cached layer results invalid so the next run recomputes them.
    virtual void invalidateCache() {}
    // Told during each later run the fraction of its layers that has finished
    // (0 to 1); empty: nothing is told. A logic that cannot tell ignores it.
    virtual void setLayerProgress(std::function<void(float fraction)> observer) { (void)observer; }
    virtual bool getModelOutput(image_template<float>& out, int index)
    {
        out = image_template<float>();
        return false;
    }
};
