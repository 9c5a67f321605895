// One layer of a network: the fields every layer carries and the base class of
// the layer family. A layer reads its payload from the model stream, chooses its
// kernel texts, knows its output size and launches its kernels; the subclasses in
// the NNLayer_*.h headers override what differs for their type codes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <istream>
#include <string>
#include <vector>

#include <CL/cl.h>

struct NNImage;

// Kind of index space of a kernel launch (global work size from the image given
// to the launch and the layer's output channels).
enum kernelDimensionsEnum : int32_t {
    kernelDimensionsNotSet = -2,
    kernelDimensionsPixelsChannels = -1,  // 1-D: width * height * channels
    kernelDimensionsSingle = 0,           // one work item
    kernelDimensionsColumns = 1,          // 1-D: width
    kernelDimensionsPixels = 2,           // 2-D: width x height
    kernelDimensionsVolume = 3,           // 3-D: width x height x output channels
    kernelDimensionsChannels = 4,         // 1-D: output channels
    kernelDimensionsRows = 5,             // 1-D: height
    kernelDimensionsPixelBlocks = 6,      // 2-D: width / kConvolutionPixelsPerItem (rounded up) x height
};

// A four-character code ("co2d", "add ") as the little-endian word the stream holds.
constexpr uint32_t nnCode(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}

// The code's bytes in stream order as text, cut at the first zero byte.
std::string getOperationName(uint32_t code);
// The same for reports: bytes that are not printable ASCII are written as \xNN.
std::string printableOperationName(uint32_t code);

constexpr int kLayerInputSlots = 10;
constexpr int kLayerMaxKernels = 8;

class NNLayer {
public:
    explicit NNLayer(uint32_t typeCode);
    virtual ~NNLayer();  // releases the kernels and the five device buffers
    NNLayer(const NNLayer&) = delete;
    NNLayer& operator=(const NNLayer&) = delete;

    // Reads the layer's payload from the model stream (format version `fileVersion`);
    // throws on a short or inconsistent record.
    virtual void loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context,
                                     cl_device_id device, kernelDimensionsEnum dimensions, int fileVersion);
    // Chooses the layer's kernel text(s) and names them after `kernelName`.
    virtual bool loadKernel(cl_context context, cl_device_id device, std::string kernelName);
    // Sets the output size from the input layers (null for an unused slot); false
    // hands the layer to the planning pass's own rule for its code.
    virtual bool calculateOutputSize(NNLayer* (&inputLayers)[kLayerInputSlots]);
    // Binds the kernel arguments and launches the layer's kernel(s).
    virtual bool processImages(NNImage& input, NNImage& output, cl_command_queue queue);

    // The layer's own type code as text.
    std::string getOperationName() const;
    std::string getActivationFunctionName();
    // The layer's kernel text with its current values in the macro names; false
    // (reported) when the layer has no text or its values would make a kernel
    // read outside its buffers.
    bool applyMacros(bool paddingMode, std::string& substituted);
    bool loadKernelFromString(const std::string& text, const std::string& name, cl_context context,
                              cl_device_id device, int localX, int localY);
    bool createKernel(const std::string& name, cl_context context, cl_device_id device, cl_program program,
                      int unused1, int unused2);
    bool executeKernel(NNImage& image, cl_command_queue queue, cl_kernel kernel, int localX,
                       kernelDimensionsEnum kind, int localY);
    bool processImages2Inputs(NNImage& in1, NNImage& in2, NNImage& out, cl_command_queue queue);
    bool processImages3Inputs(NNImage& in1, NNImage& in2, NNImage& in3, NNImage& out, cl_command_queue queue);
    bool processImagesGroupNorm(NNImage& in, NNImage& out, cl_command_queue queue);

    // Number of input slots in use (the connected slots are contiguous from 0).
    int connectedInputCount() const;
    // Whether the layer runs the general convolution, which reads its input in
    // up to three parts: it may then read a concatenation's inputs in place of
    // the concatenation (NNModel::foldConcatenations).
    bool readsInputParts() const;

    uint32_t type;
    uint32_t activation = nnCode("line");
    int32_t inputs[kLayerInputSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int32_t filterWidth = 0, filterHeight = 0;
    int32_t inputChannels[3] = {0, 0, 0};
    int32_t inputWidth = 0, inputHeight = 0;
    int32_t outputWidth = 0, outputHeight = 0, outputChannels = 0;
    int32_t strides = 1;
    int32_t dilation = 1;
    int32_t targetWidth = 1, targetHeight = 1, targetChannels = 1;
    int32_t poolSize = 0;
    int32_t groups = 0;
    int32_t weightCount = 0, pointwiseWeightCount = 0, biasCount = 0;
    kernelDimensionsEnum kernelDimensions = kernelDimensionsNotSet;
    int32_t useCount = 0, readsDone = 0;
    int32_t colocationIndex = -1;
    int32_t channelOffset = 0;
    std::vector<float> arguments;
    int32_t mode = 0;
    bool cacheValid = false;
    bool needed = false;
    bool isOutput = false;
    int32_t medianCoef = 256;
    bool inPlace = false;
    // Set by the planning on a concatenation whose only reader, a general
    // convolution, reads its inputs instead: it is not run and has no buffer.
    bool foldedIntoReader = false;
    // On that convolution: the concatenation it reads in the stream (its
    // input slots then hold the concatenation's inputs), else -1.
    int32_t foldedConcatenation = -1;
    std::vector<float> weights;
    std::vector<float> pointwiseWeights;
    std::vector<float> biases;
    std::vector<float> groupNormPartialSums, groupNormChannelSums;
    cl_kernel kernels[kLayerMaxKernels] = {};
    int32_t kernelCount = 1;
    cl_mem weightsBuffer = nullptr, pointwiseWeightsBuffer = nullptr, biasesBuffer = nullptr;
    cl_mem groupNormPartialSumsBuffer = nullptr, groupNormChannelSumsBuffer = nullptr;
    int32_t localSizeX = 16, localSizeY = 1;
    std::string source;
    std::function<void(std::string)> errorCallback;

protected:
    // Read-only device copies of the non-empty parameter arrays; throws when one
    // cannot be created (a layer without its weights must not run).
    void createParameterBuffers(cl_context context);

private:
    // The two- and three-input launch: every input's buffer, then the output's.
    bool processImagesSeveralInputs(std::initializer_list<NNImage*> inputs, NNImage& out, cl_command_queue queue);
    bool processConvolutionParts(std::initializer_list<NNImage*> parts, NNImage& out, cl_command_queue queue);
};
