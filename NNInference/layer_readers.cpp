// The payload readers of the layer classes: each layer reads the fields of its
// type code from the model stream.
#include <cmath>
#include <stdexcept>

#include "NNInference/NNLayer.h"
#include "NNInference/NNLayer_Blur.h"
#include "NNInference/NNLayer_Combine.h"
#include "NNInference/NNLayer_Matrix.h"
#include "NNInference/NNLayer_Pointwise.h"
#include "NNInference/NNLayer_Shape.h"
#include "NNInference/stream_fields.h"

using namespace stream_fields;

namespace {

// Pairs of words of which the second is kept (stride, dilation and pool pairs).
int32_t readPair(std::istream& stream, const char* field)
{
    // The first word is read and dropped; only the second must be at least 1, so "2 2" yields 2.
    readInt(stream);
    return readAtLeast(stream, 1, field);
}

// A count that the kernels index by another count: each reads one value per
// channel of that count, so a shorter array would be read past its end.
void requireEqual(int32_t value, int32_t expected, const char* field, const char* against)
{
    if (value != expected)
        throw std::runtime_error(std::string("Invalid ") + field + " " + std::to_string(value) + " for " +
                                 std::to_string(expected) + " " + against + " in layer record");
}

void readConvolutionBlock(NNLayer& layer, std::istream& stream)
{
    // A "sepa" record holds a depth-wise block followed by a point-wise one; its first output
    // count is read unchecked and later replaced by the point-wise block's.
    const bool separable = layer.type == nnCode("sepa");
    layer.activation = readCode(stream);
    layer.outputChannels = separable ? readInt(stream) : readAtLeast(stream, 1, "output channels");
    layer.filterWidth = readAtLeast(stream, 1, "filter width");
    layer.filterHeight = readAtLeast(stream, 1, "filter height");
    layer.inputChannels[0] = readAtLeast(stream, 1, "input channels");
    // For a 3x3 filter over 32 channels to 64 outputs, a "co2d" record carries 3*3*32*64 = 18432
    // weights; a "sepa" record carries 3*3*32 = 288, then 64*32 = 2048 point-wise ones.
    const int64_t weightCount =
        separable ? product({layer.filterHeight, layer.filterWidth, layer.inputChannels[0]})
                  : product({layer.filterHeight, layer.filterWidth, layer.inputChannels[0], layer.outputChannels});
    readFloats(stream, weightCount, layer.weights);
    layer.weightCount = int32_t(weightCount);
    if (separable) {
        const int32_t depthwiseChannels = layer.inputChannels[0];
        layer.outputChannels = readAtLeast(stream, 1, "output channels");
        // Two words of the point-wise block, after its output count, are read and discarded.
        readInt(stream);
        readInt(stream);
        layer.inputChannels[0] = readAtLeast(stream, 1, "input channels");
        // The kernel walks the depth-wise weights by the point-wise input channels.
        requireEqual(depthwiseChannels, layer.inputChannels[0], "depth-wise input channels",
                     "point-wise input channels");
        const int64_t pointwiseCount = product({layer.outputChannels, layer.inputChannels[0]});
        readFloats(stream, pointwiseCount, layer.pointwiseWeights);
        layer.pointwiseWeightCount = int32_t(pointwiseCount);
    } else if (layer.type == nnCode("depw")) {
        // A "depw" layer's output count becomes its input count after the weights, whose count
        // used the output count in the stream; the bias check below uses the replaced value.
        layer.outputChannels = layer.inputChannels[0];
    }
    layer.biasCount = readAtLeast(stream, 0, "bias count");
    requireEqual(layer.biasCount, layer.outputChannels, "bias count", "output channels");
    readFloats(stream, layer.biasCount, layer.biases);
}

void readGroupNormBlock(NNLayer& layer, std::istream& stream)
{
    layer.groups = readAtLeast(stream, 1, "group count");
    layer.inputChannels[0] = readAtLeast(stream, 1, "input channels");
    // No counts are stored for these arrays: one weight per input channel and one bias per output
    // channel are read, so 32 input channels means 32 weights.
    layer.weightCount = layer.inputChannels[0];
    readFloats(stream, layer.weightCount, layer.weights);
    layer.outputChannels = readAtLeast(stream, 1, "output channels");
    layer.biasCount = layer.outputChannels;
    readFloats(stream, layer.biasCount, layer.biases);
}

void readTargetSize(NNLayer& layer, std::istream& stream)
{
    // Tile and Reshape share this: width, height and channels, each at least 1.
    layer.targetWidth = readAtLeast(stream, 1, "target width");
    layer.targetHeight = readAtLeast(stream, 1, "target height");
    layer.targetChannels = readAtLeast(stream, 1, "target channels");
}

// A radius or threshold below 0 (or not a number) would make the blur's
// coefficient meaningless; 0 is the weakest setting.
float atLeastZero(float value) { return value >= 0.0f ? value : 0.0f; }

}  // namespace

void NNLayer::loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context,
                                  cl_device_id device, kernelDimensionsEnum dimensions, int fileVersion)
{
    // Stored for every type before its payload; processImages and the global pooling launch use it
    // as the launch kind.
    kernelDimensions = dimensions;
    switch (type) {
    case nnCode("inpu"):
        // Records before version 4 carry no channel count and always mean 3 channels.
        if (fileVersion >= 4) {
            outputChannels = readAtLeast(stream, 0, "input channels");
        } else {
            outputChannels = 3;
        }
        inputChannels[0] = outputChannels;
        break;
    case nnCode("co2d"):
    case nnCode("depw"):
    case nnCode("sepa"):
        strides = readPair(stream, "strides");
        // Before version 2 there is no dilation pair, and dilation keeps the value it had.
        if (fileVersion >= 2)
            dilation = readPair(stream, "dilation");
        readConvolutionBlock(*this, stream);
        // Parameter buffers are made only here, for "grpn" and in the dense reader; pooling
        // records carry only sizes.
        createParameterBuffers(context);
        break;
    case nnCode("maxp"):
    case nnCode("avg2"):
        strides = readPair(stream, "strides");
        poolSize = readPair(stream, "pool size");
        break;
    case nnCode("grpn"):
        readGroupNormBlock(*this, stream);
        createParameterBuffers(context);
        break;
    case nnCode("spli"): {
        channelOffset = readAtLeast(stream, 0, "first channel");
        // The end must lie past the start, so at least one channel is taken: first 4 and end 10
        // give 6 output channels, 4 through 9.
        const int32_t end = readAtLeast(stream, channelOffset + 1, "end channel");
        outputChannels = end - channelOffset;
        break;
    }
    case nnCode("Satu"):
        // These floats land in arguments, which processImages binds after its integer arguments in
        // this order.
        arguments.push_back(readFloat(stream));
        break;
    case nnCode("AX+B"):
        arguments.push_back(readFloat(stream));
        arguments.push_back(readFloat(stream));
        break;
    default:
        // Any other code in the factory table reads nothing here, so its record must hold no
        // payload or the next record would be read from the wrong place.
        break;  // no payload
    }
}

void NNLayer_Tile::loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context,
                                       cl_device_id device, kernelDimensionsEnum dimensions, int fileVersion)
{
    kernelDimensions = dimensions;
    readTargetSize(*this, stream);
}

void NNLayer_Reshape::loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context,
                                          cl_device_id device, kernelDimensionsEnum dimensions, int fileVersion)
{
    kernelDimensions = dimensions;
    readTargetSize(*this, stream);
}

void NNLayer_SwitchableBlur::loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context,
                                                 cl_device_id device, kernelDimensionsEnum dimensions,
                                                 int fileVersion)
{
    kernelDimensions = dimensions;
    const float radius = readFloat(stream);
    const float threshold = readFloat(stream);
    // arguments[0] is the radius the blur's processImages turns into k, and arguments[1] the
    // threshold it binds after k; both are clamped at 0.
    arguments.push_back(atLeastZero(radius));
    arguments.push_back(atLeastZero(threshold));
}

void NNLayer_SwitchableNonLinear::loadLayerFromStream(std::istream& stream, std::string kernelName,
                                                      cl_context context, cl_device_id device,
                                                      kernelDimensionsEnum dimensions, int fileVersion)
{
    kernelDimensions = dimensions;
    mode = readInt(stream);
    // Checked here so a bad mode fails at load; processImages checks again before indexing its
    // three kernels.
    if (mode < 0 || mode > 2)
        throw std::runtime_error("Switchable NonLin invalid settings");
}

void NNLayer_Transpose::loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context,
                                            cl_device_id device, kernelDimensionsEnum dimensions, int fileVersion)
{
    kernelDimensions = dimensions;
    // Stored as read, with no range check.
    transposeMode = readInt(stream);
}

void NNLayer_Clip::loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context,
                                       cl_device_id device, kernelDimensionsEnum dimensions, int fileVersion)
{
    kernelDimensions = dimensions;
    clipMin = readFloat(stream);
    clipMax = readFloat(stream);
}

void NNLayer_Dense::loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context,
                                        cl_device_id device, kernelDimensionsEnum dimensions, int fileVersion)
{
    kernelDimensions = dimensions;
    activation = readCode(stream);
    inputChannels[0] = readAtLeast(stream, 1, "input channels");
    outputChannels = readAtLeast(stream, 1, "output channels");
    // One weight per output and input channel pair: 10 outputs from 128 inputs read 1280 floats.
    const int64_t count = product({outputChannels, inputChannels[0]});
    readFloats(stream, count, weights);
    weightCount = int32_t(count);
    biasCount = readAtLeast(stream, 0, "bias count");
    requireEqual(biasCount, outputChannels, "bias count", "output channels");
    readFloats(stream, biasCount, biases);
    createParameterBuffers(context);
}

void NNLayer_Mix2::loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context,
                                       cl_device_id device, kernelDimensionsEnum dimensions, int fileVersion)
{
    kernelDimensions = dimensions;
    // Exactly six floats for each of Mix2 and Mix3, stored in arguments in stream order.
    for (int i = 0; i < 6; ++i)
        arguments.push_back(readFloat(stream));
}

void NNLayer_Mix3::loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context,
                                       cl_device_id device, kernelDimensionsEnum dimensions, int fileVersion)
{
    kernelDimensions = dimensions;
    for (int i = 0; i < 6; ++i)
        arguments.push_back(readFloat(stream));
}
