// Output size rules of the layer classes; a false result hands the layer to the
// planning pass's own rule for its code (and makes the plan fail after an error).
#include "NNInference/NNLayer.h"
#include "NNInference/NNLayer_Combine.h"
#include "NNInference/NNLayer_Matrix.h"
#include "NNInference/NNLayer_Pointwise.h"
#include "NNInference/NNLayer_Shape.h"

namespace {

// Only inputChannels[0] is set here; callers with more inputs fill the other slots themselves.
void takeFirstInputSize(NNLayer& layer, const NNLayer& in)
{
    layer.inputWidth = in.outputWidth;
    layer.inputHeight = in.outputHeight;
    layer.inputChannels[0] = in.outputChannels;
}

void takeOutputSize(NNLayer& layer, int32_t width, int32_t height, int32_t channels)
{
    layer.outputWidth = width;
    layer.outputHeight = height;
    layer.outputChannels = channels;
}

}  // namespace

// Returning false lets the planning pass's rule for the layer's code decide the size of any class
// that has no override.
bool NNLayer::calculateOutputSize(NNLayer* (&)[kLayerInputSlots]) { return false; }

// Output keeps the first input's shape unchanged, and it needs only slot 0.
bool NNLayer_NonLinear::calculateOutputSize(NNLayer* (&in)[kLayerInputSlots])
{
    if (!in[0])
        return false;
    inputWidth = in[0]->outputWidth;
    inputHeight = in[0]->outputHeight;
    inputChannels[0] = in[0]->outputChannels;
    takeOutputSize(*this, in[0]->outputWidth, in[0]->outputHeight, in[0]->outputChannels);
    return true;
}

bool NNLayer_LinearAXplusB::calculateOutputSize(NNLayer* (&in)[kLayerInputSlots])
{
    if (!in[0])
        return false;
    takeFirstInputSize(*this, *in[0]);
    takeOutputSize(*this, in[0]->outputWidth, in[0]->outputHeight, in[0]->outputChannels);
    return true;
}

// Two inputs are required and the third is optional, recorded as 0 channels when absent. The
// output copies the first input's shape, and the other inputs' widths and heights are not compared
// here.
bool NNLayer_Add::calculateOutputSize(NNLayer* (&in)[kLayerInputSlots])
{
    if (!in[0] || !in[1])
        return false;
    takeFirstInputSize(*this, *in[0]);
    inputChannels[1] = in[1]->outputChannels;
    inputChannels[2] = in[2] ? in[2]->outputChannels : 0;
    takeOutputSize(*this, in[0]->outputWidth, in[0]->outputHeight, in[0]->outputChannels);
    return true;
}

// Channels are summed over every non-null slot: inputs of 16 and 32 channels with no third give
// 48, with width and height from the first.
bool NNLayer_Concatenate::calculateOutputSize(NNLayer* (&in)[kLayerInputSlots])
{
    if (!in[0] || !in[1])
        return false;
    takeFirstInputSize(*this, *in[0]);
    inputChannels[1] = in[1]->outputChannels;
    inputChannels[2] = in[2] ? in[2]->outputChannels : 0;
    int32_t channels = 0;
    for (NNLayer* input : in) {
        if (input)
            channels += input->outputChannels;
    }
    takeOutputSize(*this, in[0]->outputWidth, in[0]->outputHeight, channels);
    return true;
}

// The output is the layer's own target shape whatever the input is; the input only supplies the
// recorded input size.
bool NNLayer_Tile::calculateOutputSize(NNLayer* (&in)[kLayerInputSlots])
{
    if (!in[0])
        return false;
    takeFirstInputSize(*this, *in[0]);
    takeOutputSize(*this, targetWidth, targetHeight, targetChannels);
    return true;
}

// The products are 64-bit so large shapes cannot overflow. An 8x8x16 input (1024 values) may
// become 1x1x1024, while 2x2x100 reports "2x2x100 != 1024" and fails.
bool NNLayer_Reshape::calculateOutputSize(NNLayer* (&in)[kLayerInputSlots])
{
    if (!in[0])
        return false;
    takeFirstInputSize(*this, *in[0]);
    const int64_t inputCount = int64_t(in[0]->outputWidth) * in[0]->outputHeight * in[0]->outputChannels;
    const int64_t targetCount = int64_t(targetWidth) * targetHeight * targetChannels;
    if (inputCount != targetCount) {
        errorCallback("Reshape calculateOutputSize error: " + std::to_string(targetWidth) + "x" +
                      std::to_string(targetHeight) + "x" + std::to_string(targetChannels) + " != " +
                      std::to_string(inputCount));
        return false;
    }
    takeOutputSize(*this, targetWidth, targetHeight, targetChannels);
    return true;
}

bool NNLayer_Transpose::calculateOutputSize(NNLayer* (&in)[kLayerInputSlots])
{
    if (!in[0])
        return false;
    takeFirstInputSize(*this, *in[0]);
    const NNLayer& source = *in[0];
    // Mode 1 swaps width and channels and mode 1000 swaps height and channels: 4x5x6 gives 6x5x4
    // or 4x6x5. Any other mode fails.
    if (transposeMode == 1) {
        takeOutputSize(*this, source.outputChannels, source.outputHeight, source.outputWidth);
    } else if (transposeMode == 1000) {
        takeOutputSize(*this, source.outputWidth, source.outputChannels, source.outputHeight);
    } else {
        errorCallback("invalid transpose mode");
        return false;
    }
    return true;
}

// The first input's channels must equal the second's height. 1x10x64 with 1x64x32 gives 1x10x32.
bool NNLayer_Matmul::calculateOutputSize(NNLayer* (&in)[kLayerInputSlots])
{
    if (!in[0] || !in[1])
        return false;
    takeFirstInputSize(*this, *in[0]);
    inputChannels[1] = in[1]->outputChannels;
    if (in[0]->outputChannels != in[1]->outputHeight) {
        errorCallback("calculateOutputSize matmul error: channels don't match: " +
                      std::to_string(in[0]->outputChannels) + " != " + std::to_string(in[1]->outputHeight));
        return false;
    }
    takeOutputSize(*this, 1, in[0]->outputHeight, in[1]->outputChannels);
    return true;
}

// The inputs are ignored and the input fields are left as they were; the output becomes 1x1 with
// the layer's existing outputChannels.
bool NNLayer_Dense::calculateOutputSize(NNLayer* (&)[kLayerInputSlots])
{
    takeOutputSize(*this, 1, 1, outputChannels);
    return true;
}
