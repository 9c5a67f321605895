// Kernel launches of the layers: argument binding, the work sizes of each launch
// with the retries for small work-group limits, and the layers with launch
// sequences of their own (group normalisation, blur, switchable non-linearity,
// global pooling).
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "NNInference/NNImage.h"
#include "NNInference/NNLayer.h"
#include "NNInference/NNLayer_Blur.h"
#include "NNInference/NNLayer_Pointwise.h"
#include "NNInference/NNLayer_Pooling.h"
#include "NNInference/diagnostic_log.h"
#include "NNInference/error_reporting.h"
#include "NNInference/kernel_dispatch.h"
#include "NNInference/kernel_texts.h"

// Every launch in this file, retries included, goes through this pointer, so whatever is assigned
// to it receives them all instead of clEnqueueNDRangeKernel.
EnqueueKernelFunction enqueueKernel = clEnqueueNDRangeKernel;

namespace {

// Binds arguments in order; every status is checked and OR-ed together.
class ArgumentBinder {
public:
    explicit ArgumentBinder(cl_kernel kernel) : kernel_(kernel) {}

    // Each call binds the next argument index, so the call order in each caller is the kernel's
    // parameter order; one bind more or less shifts every later argument.
    cl_int buffer(cl_mem buffer) { return bind(sizeof(cl_mem), &buffer); }
    cl_int integer(int32_t value) { return bind(sizeof(cl_int), &value); }
    cl_int real(float value) { return bind(sizeof(cl_float), &value); }
    // Binds values[from] onward as floats; the blur passes 1 to skip the radius it has already
    // turned into k.
    void reals(const std::vector<float>& values, size_t from = 0)
    {
        for (size_t i = from; i < values.size(); ++i)
            real(values[i]);
    }
    // OpenCL error codes are negative and CL_SUCCESS is 0, so the OR is zero only if every bind
    // succeeded; after two different failures the combined value is no single error code.
    bool ok() const { return combined_ == CL_SUCCESS; }
    cl_int combined() const { return combined_; }

private:
    cl_int bind(size_t size, const void* value)
    {
        const cl_int status = kernel_ ? clSetKernelArg(kernel_, index_++, size, value) : CL_INVALID_KERNEL;
        NN_CHECK_CL(status, "NNLayer", "");
        combined_ |= status;
        return status;
    }

    cl_kernel kernel_;
    cl_uint index_ = 0;
    cl_int combined_ = CL_SUCCESS;
};

std::string sizesText(const LaunchSizes& sizes)
{
    return "GlobalWorkSize: " + std::to_string(sizes.global[0]) + " " + std::to_string(sizes.global[1]) + " " +
           std::to_string(sizes.global[2]) + ", localWorkSize: " + std::to_string(sizes.local[0]) + " " +
           std::to_string(sizes.local[1]) + " " + std::to_string(sizes.local[2]) + " ";
}

}  // namespace

// Negative widths, heights and channel counts count as 0; a zero first global size is later
// refused by executeKernel without a launch.
LaunchSizes launchSizes(kernelDimensionsEnum kind, const NNImage& image, int outputChannels, int lx, int ly)
{
    LaunchSizes s;
    const size_t width = size_t(std::max(image.width, 0));
    const size_t height = size_t(std::max(image.height, 0));
    switch (kind) {
    case kernelDimensionsPixelsChannels:
        s.dimensions = 1;
        // An outputChannels of 0 falls back to the image's channels: a 4x2 image of 3 channels
        // then gives 24 work items.
        s.global[0] = width * height * size_t(outputChannels != 0 ? outputChannels : image.channels);
        s.local[0] = size_t(lx);
        break;
    case kernelDimensionsSingle:
        s.dimensions = 1;
        s.global[0] = 1;
        s.local[0] = 1;
        break;
    case kernelDimensionsColumns:
        s.dimensions = 1;
        s.global[0] = width;
        s.local[0] = size_t(lx);
        break;
    case kernelDimensionsPixels:
        s.dimensions = 2;
        s.global[0] = width;
        s.global[1] = height;
        s.local[0] = size_t(lx);
        s.local[1] = size_t(ly);
        break;
    case kernelDimensionsPixelBlocks:
        s.dimensions = 2;
        // Rounds up so a partial block still gets an item: with 4 pixels per item, a width of 10
        // would give 3.
        s.global[0] = (width + size_t(kConvolutionPixelsPerItem) - 1) / size_t(kConvolutionPixelsPerItem);
        s.global[1] = height;
        s.local[0] = size_t(lx);
        s.local[1] = size_t(ly);
        break;
    case kernelDimensionsVolume:
        s.dimensions = 3;
        s.global[0] = width;
        s.global[1] = height;
        s.global[2] = size_t(std::max(outputChannels, 0));
        s.local[0] = size_t(lx);
        s.local[1] = size_t(ly);
        s.local[2] = 1;
        break;
    case kernelDimensionsChannels:
        s.dimensions = 1;
        s.global[0] = size_t(std::max(outputChannels, 0));
        s.local[0] = size_t(lx);
        break;
    case kernelDimensionsRows:
        s.dimensions = 1;
        s.global[0] = height;
        s.local[0] = size_t(lx);
        break;
    default:
        return s;
    }
    // Only the first local size is shrunk, to the largest divisor of its global size not above it:
    // global 100 with local 64 steps down to 50. A zero in either is left alone.
    if (s.local[0] != 0 && s.global[0] != 0) {
        while (s.global[0] % s.local[0] != 0)
            --s.local[0];
    }
    return s;
}

// A localX or localY below 1 selects the layer's localSizeX or localSizeY; group normalisation
// passes 1.
bool NNLayer::executeKernel(NNImage& image, cl_command_queue queue, cl_kernel kernel, int localX,
                            kernelDimensionsEnum kind, int localY)
{
    LaunchSizes sizes = launchSizes(kind, image, outputChannels, localX >= 1 ? localX : localSizeX,
                                    localY >= 1 ? localY : localSizeY);
    // Captures sizes by reference, so each retry enqueues the sizes changed just before it; an
    // empty launch returns an OpenCL error without enqueuing.
    const auto enqueue = [&]() -> cl_int {
        if (sizes.dimensions == 0)
            return CL_INVALID_WORK_DIMENSION;
        if (sizes.global[0] == 0)
            return CL_INVALID_GLOBAL_WORK_SIZE;
        return enqueueKernel(queue, kernel, sizes.dimensions, nullptr, sizes.global, sizes.local, 0, nullptr,
                             nullptr);
    };
    cl_int status = enqueue();
    // First retry: the first local size is divided by 4 (64 becomes 16, 3 becomes 1) and the
    // second is set to 1.
    if (status == CL_OUT_OF_RESOURCES) {
        if (globalLogging)
            addLineToTempLog("ailayers.log",
                             "ExecuteKernel error for workdim " + std::to_string(int(kind)) + ". Reducing localWorkSize");
        sizes.local[0] = sizes.local[0] >= 4 ? sizes.local[0] / 4 : 1;
        sizes.local[1] = 1;
        status = enqueue();
    }
    // Also reached when the reduced retry fails this way; the last retry uses one item per group
    // in both first dimensions.
    if (status == CL_INVALID_WORK_GROUP_SIZE) {
        sizes.local[0] = 1;
        sizes.local[1] = 1;
        status = enqueue();
    }
    NN_CHECK_CL(status, "NNLayer", sizesText(sizes));
    if (status != CL_SUCCESS) {
        errorCallback("executeKernel error: " + oclErrorName(status));
        return false;
    }
    return true;
}

// The general convolution's launch: its input in up to three parts (one, or
// the inputs of the concatenation it reads in that one's place), each part's
// buffer and channel count; an unused part repeats the first with no channels.
bool NNLayer::processConvolutionParts(std::initializer_list<NNImage*> parts, NNImage& out, cl_command_queue queue)
{
    if (parts.size() < 1 || parts.size() > 3) {
        errorCallback("convolution with " + std::to_string(parts.size()) + " input parts");
        return false;
    }
    // Unused slots repeat the first part with 0 channels, so every buffer argument is bound: parts
    // of 16 and 8 channels become {a, b, a} with counts {16, 8, 0}.
    NNImage* part[3] = {*parts.begin(), *parts.begin(), *parts.begin()};
    int channels[3] = {0, 0, 0};
    int index = 0;
    for (NNImage* image : parts) {
        part[index] = image;
        channels[index++] = image->channels;
    }
    // The parts must add up to the weights' input channel count exactly: 16 + 8 passes for 24.
    if (channels[0] + channels[1] + channels[2] != inputChannels[0]) {
        errorCallback("convolution input parts of " + std::to_string(channels[0] + channels[1] + channels[2]) +
                      " channels for weights of " + std::to_string(inputChannels[0]));
        return false;
    }
    ArgumentBinder bind(kernels[0]);
    for (NNImage* image : part)
        bind.buffer(image->deviceBuffer);
    bind.buffer(out.deviceBuffer);
    bind.buffer(weightsBuffer);
    bind.buffer(biasesBuffer);
    bind.integer(inputChannels[0]);
    bind.integer(outputChannels);
    bind.integer(out.width);
    // Only two counts are bound; by the check above the third is inputChannels[0] minus both.
    bind.integer(channels[0]);
    bind.integer(channels[1]);
    if (!bind.ok()) {
        errorCallback("setKernelArg error " + std::to_string(bind.combined()));
        return false;
    }
    return executeKernel(out, queue, kernels[0], 0, kernelDimensions, 0);
}

bool NNLayer::processImages(NNImage& in, NNImage& out, cl_command_queue queue)
{
    // A shared buffer without inPlace is only reported; the launch still runs.
    if (in.deviceBuffer == out.deviceBuffer && !inPlace)
        errorCallback("WARNING!!! Same buffers " + printableOperationName(type));
    // A parts-reading layer takes the three-part path even with one input, so its kernel gets that
    // argument list.
    if (readsInputParts())
        return processConvolutionParts({&in}, out, queue);
    ArgumentBinder bind(kernels[0]);
    if (bind.buffer(in.deviceBuffer) != CL_SUCCESS)
        return false;
    bind.buffer(out.deviceBuffer);
    // Weights and biases are bound only if their buffers exist, so which ones a layer has shifts
    // every later argument.
    if (weightsBuffer)
        bind.buffer(weightsBuffer);
    if (type == nnCode("sepa"))
        bind.buffer(pointwiseWeightsBuffer);
    if (biasesBuffer)
        bind.buffer(biasesBuffer);
    bind.integer(inputChannels[0]);
    bind.integer(outputChannels);
    bind.integer(out.width);
    // Only "spli" gets its channelOffset, between the width and the floats.
    if (type == nnCode("spli"))
        bind.integer(channelOffset);
    bind.reals(arguments);
    // A launch with an argument left unbound could read a stale or released buffer.
    if (!bind.ok()) {
        errorCallback("setKernelArg error " + std::to_string(bind.combined()));
        return false;
    }
    return executeKernel(out, queue, kernels[0], 0, kernelDimensions, 0);
}

// Launched by the layer's own kind, as single-input layers are: a matrix product
// runs one work item per output channel, not one per pixel.
bool NNLayer::processImagesSeveralInputs(std::initializer_list<NNImage*> inputs, NNImage& out,
                                         cl_command_queue queue)
{
    if (readsInputParts())
        return processConvolutionParts(inputs, out, queue);
    ArgumentBinder bind(kernels[0]);
    for (NNImage* in : inputs)
        bind.buffer(in->deviceBuffer);
    bind.buffer(out.deviceBuffer);
    bind.integer(inputChannels[0]);
    bind.integer(out.channels);
    bind.integer(out.width);
    bind.reals(arguments);
    if (!bind.ok()) {
        errorCallback("setKernelArg error " + std::to_string(bind.combined()));
        return false;
    }
    return executeKernel(out, queue, kernels[0], 0, kernelDimensions, 0);
}

bool NNLayer::processImages2Inputs(NNImage& in1, NNImage& in2, NNImage& out, cl_command_queue queue)
{
    return processImagesSeveralInputs({&in1, &in2}, out, queue);
}

bool NNLayer::processImages3Inputs(NNImage& in1, NNImage& in2, NNImage& in3, NNImage& out, cl_command_queue queue)
{
    return processImagesSeveralInputs({&in1, &in2, &in3}, out, queue);
}

bool NNLayer::processImagesGroupNorm(NNImage& in, NNImage& out, cl_command_queue queue)
{
    // P is the partial-sums buffer and Q the channel-sums buffer; both, with the weights and
    // biases, must exist before the first launch, as later launches read what earlier ones wrote.
    cl_mem P = groupNormPartialSumsBuffer;
    cl_mem Q = groupNormChannelSumsBuffer;
    if (!P || !Q || !weightsBuffer || !biasesBuffer) {
        errorCallback("Execute kernel in groupNorm error");
        return false;
    }
    struct Launch {
        int slot;
        cl_mem a, b, c;  // c null: the statistics launches take (P, Q, scale, G, W, H)
        NNImage* image;
        int local;
        kernelDimensionsEnum kind;
        bool reports;
    };
    // Order: column pass over the input into P, single-item pass from P into Q, input to output
    // using Q, the same column and single-item passes over the output, an in-place pass using Q,
    // then an in-place pass using the biases; each reads what the one before wrote.
    const Launch launches[] = {
        {0, in.deviceBuffer, P, nullptr, &in, 0, kernelDimensionsColumns, true},
        {4, P, Q, weightsBuffer, &in, 1, kernelDimensionsSingle, true},
        {1, in.deviceBuffer, out.deviceBuffer, Q, &in, 0, kernelDimensionsPixels, true},
        {2, out.deviceBuffer, P, nullptr, &out, 0, kernelDimensionsColumns, true},
        {5, P, Q, weightsBuffer, &in, 1, kernelDimensionsSingle, true},
        {3, out.deviceBuffer, out.deviceBuffer, Q, &out, 0, kernelDimensionsPixels, false},
        {1, out.deviceBuffer, out.deviceBuffer, biasesBuffer, &out, 0, kernelDimensionsPixels, true},
    };
    for (const Launch& launch : launches) {
        ArgumentBinder bind(kernels[launch.slot]);
        bind.buffer(launch.a);
        bind.buffer(launch.b);
        // Slots 4 and 5 take the third buffer, the group count and the input's width and height;
        // slots 0 and 2 only the height; the rest the third buffer and the height. Dimensions
        // always come from the input.
        if (launch.slot == 4 || launch.slot == 5) {
            bind.buffer(launch.c);
            bind.integer(groups);
            bind.integer(in.width);
            bind.integer(in.height);
        } else if (launch.slot == 0 || launch.slot == 2) {
            bind.integer(in.height);
        } else {
            bind.buffer(launch.c);
            bind.integer(in.height);
        }
        // The single-item launches pass 1 for both local sizes, the rest 0 for the layer's
        // defaults; a failed bind skips the launch.
        const bool ran = bind.ok() && executeKernel(*launch.image, queue, kernels[launch.slot], launch.local,
                                                    launch.kind, launch.local);
        if (!ran) {
            // The sixth launch adds no message of its own; executeKernel has already reported any
            // failed enqueue.
            if (launch.reports)
                errorCallback("Execute kernel in groupNorm error");
            return false;
        }
    }
    return true;
}

bool NNLayer_SwitchableBlur::processImages(NNImage& in, NNImage& out, cl_command_queue queue)
{
    const float radius = arguments.empty() ? 0.0f : arguments[0];
    const float spread = radius * 0.7f + 1.0f;
    // k falls as the radius grows: radius 0 gives spread 1 and tan(pi/2), held at the 0.9999 cap;
    // radius 10 gives spread 8 and tan(pi/16), about 0.199.
    const float k = float(std::min(std::tan(M_PI / 2.0 / double(spread)), double(0.9999f)));

    ArgumentBinder horizontal(kernels[0]);
    horizontal.buffer(in.deviceBuffer);
    horizontal.buffer(out.deviceBuffer);
    horizontal.integer(inputChannels[0]);
    horizontal.integer(outputChannels);
    horizontal.integer(in.width);
    horizontal.real(k);
    horizontal.reals(arguments, 1);
    // One work item per row, sized by the input; the result goes to the output buffer.
    if (!horizontal.ok() || !executeKernel(in, queue, kernels[0], 0, kernelDimensionsRows, 0)) {
        errorCallback("Execute kernel in IIRBlurHorizontal error");
        return false;
    }
    ArgumentBinder vertical(kernels[1]);
    // The vertical pass reads and writes the output buffer, so it works in place on the horizontal
    // result and must follow it.
    vertical.buffer(out.deviceBuffer);
    vertical.buffer(out.deviceBuffer);
    vertical.integer(inputChannels[0]);
    vertical.integer(outputChannels);
    vertical.integer(in.height);
    vertical.real(k);
    vertical.reals(arguments, 1);
    if (!vertical.ok() || !executeKernel(in, queue, kernels[1], 0, kernelDimensionsColumns, 0)) {
        errorCallback("Execute kernel in IIRBlurVertical error");
        return false;
    }
    return true;
}

bool NNLayer_SwitchableNonLinear::processImages(NNImage& in, NNImage& out, cl_command_queue queue)
{
    // Checked before kernels[mode] is indexed; the factory gives this class three kernels.
    if (mode < 0 || mode > 2)
        throw std::runtime_error("Switchable NonLin invalid settings");
    if (mode == 0 && in.deviceBuffer == out.deviceBuffer)
        return true;
    cl_kernel kernel = kernels[mode];
    ArgumentBinder bind(kernel);
    bind.buffer(in.deviceBuffer);
    bind.buffer(out.deviceBuffer);
    bind.integer(inputChannels[0]);
    bind.integer(outputChannels);
    bind.integer(out.width);
    return bind.ok() && executeKernel(in, queue, kernel, 0, kernelDimensionsPixels, 0);
}

bool NNLayer_GlobalPooling::processImages(NNImage& in, NNImage& out, cl_command_queue queue)
{
    if (in.deviceBuffer == out.deviceBuffer && !inPlace)
        errorCallback("WARNING!!! Same buffers " + printableOperationName(type));
    ArgumentBinder bind(kernels[0]);
    if (bind.buffer(in.deviceBuffer) != CL_SUCCESS)
        return false;
    bind.buffer(out.deviceBuffer);
    bind.integer(inputChannels[0]);
    bind.integer(outputChannels);
    bind.integer(out.width);
    bind.integer(out.height);
    if (!bind.ok()) {
        errorCallback("setKernelArg error " + std::to_string(bind.combined()));
        return false;
    }
    return executeKernel(out, queue, kernels[0], 0, kernelDimensions, 0);
}
