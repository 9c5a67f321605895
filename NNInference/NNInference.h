// The inference engine object of one network: finds and rates the OpenCL
// devices, opens a context and command queue on the chosen one, and owns the
// network's layer graph (NNModel). Everything the engine does goes through here.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CL/cl.h>

#include "NNInference/NNModel.h"
#include "NNInference/opencl_cache.h"
#include "platform/image_template.h"

// One usable OpenCL device, as rated for the device list.
struct DEVICES {
    char platformName[200] = {};
    char deviceName[200] = {};
    char displayName[400] = {};  // vendor " - " device name
    cl_device_id deviceId = nullptr;
    int rating = 0;
    int memoryMB = 0;
    size_t maxWorkGroupSize = 0;
    size_t maxWorkItemSizes[3] = {0, 0, 0};
};

// Preference of a device: a GPU 1000 (an Intel GPU 500), an accelerator 100, a
// CPU 1, less 1000 for a "Microsoft Basic Render" device.
int rateDevice(cl_device_type type, const std::string& deviceName);
// GPUs with 1400 MB or less are not offered.
bool deviceQualifies(cl_device_type type, int memoryMB);
// Ordering of the device list: higher rating first.
bool sortByRating(const DEVICES& a, const DEVICES& b);

class NNInference {
public:
    NNInference();
    ~NNInference();
    NNInference(const NNInference&) = delete;
    NNInference& operator=(const NNInference&) = delete;

    // Rebuilds `list` from the machine's platforms (bit i of platformSkip skips
    // platform i). False when no platform exists.
    bool getOpenCLDeviceList(std::vector<DEVICES>& list, int platformSkip);
    // Opens a context and queue on entry deviceIndex of the rated list.
    bool initialize(int deviceIndex, bool logging, std::string name, int platformSkip);
    // The chosen device's description and the memory the planned model needs.
    std::string getNNEngineInformation(int* deviceCount);
    // Appends a message to errorText, after a line end when it is not empty.
    void NNreportError(std::string message);

    // Inference run. Reads the network from `size` bytes at data on the open
    // context; false when the stream does not load.
    bool loadModelFromMemory(const void* data, unsigned long size);
    // Plans the images for one input of this size (nothing is done when the
    // size is already planned); false on a channel mismatch or a failed plan.
    bool allocate(int width, int height, int channels);
    // The same for several inputs; the first entry's size is the plan's.
    bool allocateDifferentSizes(std::vector<image_sizes> sizes, bool unused);
    // Uploads the input (the planned width x height x channels floats), runs
    // the layers and reads the last image back: its host data, owned by the
    // graph until the next run, plan or unload; null on failure.
    float* predict(const float* input, int width, int height, int channels, bool flag);
    float* predict2Inputs(image_template<float> first, const float* second, bool flag);
    float* predict3Inputs(image_template<float> first, image_template<float> second,
                          image_template<float> third, bool flag);

    bool initialized = false;
    bool logging = false;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_platform_id platforms[5] = {};
    cl_device_id device = nullptr;
    std::string deviceInfo;
    std::string displayName;
    std::string errorText;
    std::string name;
    NNModel model;
    std::vector<DEVICES> devices;
    // Pending per-layer overrides, keyed by layer number * 16 + argument
    // index, applied before every one-input run.
    std::map<int, float> floatOverrides;
    std::map<int, int> intOverrides;
    void setArgumentsToModel();
    // Marks the first use of a newly planned program in the OpenCL runtime's
    // kernel cache, from its planning to the end of the next run.
    std::unique_ptr<openclcache::FirstUse> programFirstUse;

private:
    void log(const std::string& line) const;
};
