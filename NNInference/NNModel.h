// The inference engine's network in memory: an ordered list of layers read from
// a model stream, the images they produce, the header values and the compiled
// OpenCL program. Layer i produces image i; a layer names its inputs by image index.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include <CL/cl.h>

#include "NNInference/NNImage.h"
#include "NNInference/NNLayer.h"

class NNModel {
public:
    explicit NNModel(std::function<void(std::string)> errorCallback);
    ~NNModel();
    NNModel(const NNModel&) = delete;
    NNModel& operator=(const NNModel&) = delete;

    // Reads a model stream (versions 0 to 5 and later, or the bare form) into this
    // empty model. False after a reported failure; the model is then unloaded.
    bool loadModelFromStream(cl_context context, cl_device_id device, std::istream& stream);
    // Releases the layers, images and program; keeps the header values and outputs.
    void unload();

    // Image planning (sizes, buffers) and buffer sharing.
    void setInputsSizes(std::vector<image_sizes> sizes);
    bool calculateImageSizes(cl_context context, cl_device_id device, int inputChannelCount);
    // Sizes, graph and shape checks of the planning pass, without compilation or buffers.
    bool planImageSizes(cl_context context, int inputChannelCount);
    bool manageColocations();
    // A concatenation that only a general convolution reads (and that is no
    // output) is not run: the convolution reads its inputs as the parts of its
    // own input, and the concatenation gets no buffer. Done after the sizes,
    // before the buffer sharing; undone at the start of the next plan.
    void foldConcatenations();
    void unfoldConcatenations();
    // The layer that owns the buffer `layer`'s output lives in.
    int colocationRoot(int layer) const;

    // Program assembly, build and the compiled-program cache.
    bool compileKernels(cl_context context, cl_device_id device, bool paddingMode);
    bool createProgram(const std::string& programText, cl_context context, cl_device_id device);
    bool loadPrecompiledKernelFromFile(const std::string& path, cl_context context, cl_device_id device);
    bool buildProgram(cl_device_id device);

    // Execution.
    bool processImage(cl_command_queue queue, const float* data, bool debug);
    bool process2Inputs(cl_command_queue queue, const float* data1, const float* data2, bool debug);
    bool process3Inputs(cl_command_queue queue, const float* data1, const float* data2, const float* data3,
                        bool debug);
    bool processLayers(cl_command_queue queue, bool debug);
    void checkNeedsCalculation(int layer);
    void invalidateLayer(int layer);
    void invalidateAll();
    void setLayerArgumentsFloat(int layer, int index, float value);

    std::vector<NNLayer*> layers;  // owned
    std::vector<NNImage*> images;  // owned; image i is layer i's output
    std::vector<image_sizes> inputSizes;
    int32_t layerCount = 0;
    int32_t timestamp = 0;
    int32_t inputCount = 0;
    int32_t paddingMode = 0;
    bool allocated = false;
    int32_t allocatedHeight = 0, allocatedWidth = 0;
    cl_program program = nullptr;
    std::string logName = "AILayers";
    std::string logFile;
    bool useProgramCache = true;
    std::vector<int> outputs;
    std::function<void(std::string)> errorCallback;
    // When set, each layer a run computes is waited for on the device and
    // then told with the count of layers done and of those the run computes,
    // so that a progress bar can move within one run. Unset, the layers are
    // only queued and run as fast as the device takes them.
    std::function<void(size_t done, size_t total)> layerDone;

private:
    bool freshInput = false;  // the inputs were uploaded for the next run
    bool failLoad(const std::string& message);
    std::string graphProblem() const;
    std::string shapeProblem(int index) const;
    bool applyOwnSizeRule(int index, size_t& inputIndex, int inputChannelCount);
    bool createGroupNormBuffers(NNLayer& layer, cl_context context);
    bool uploadInputs(cl_command_queue queue, std::initializer_list<const float*> data, const char* caller);
};
