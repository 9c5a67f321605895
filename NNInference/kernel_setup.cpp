// Kernel set-up per layer type: which kernel texts each layer contributes to the
// model's program, under which names, with which local size and launch kind, and
// whether its output may take over its first input's buffer.
#include <stdexcept>

#include "NNInference/NNLayer.h"
#include "NNInference/NNLayer_Blur.h"
#include "NNInference/NNLayer_Combine.h"
#include "NNInference/NNLayer_Matrix.h"
#include "NNInference/NNLayer_Pointwise.h"
#include "NNInference/NNLayer_Pooling.h"
#include "NNInference/NNLayer_Shape.h"
#include "NNInference/kernel_texts.h"

namespace {

// A text wrapped in the definition of a variant selector, so that one program
// can hold the same text in several variants.
std::string withSelector(const char* selector, const std::string& text)
{
    // Example: withSelector("SUM", t) gives "#define SUM 1\n" + t + "\n#undef SUM\n". The #undef
    // keeps the selector out of texts appended later to the same program.
    return std::string("#define ") + selector + " 1\n" + text + "\n#undef " + selector + "\n";
}

// Parameters whose kernels would read outside their buffers or silently
// compute something else are refused when the model is loaded.
void refuseAtSetUp(const NNLayer& layer, const std::string& why)
{
    // The exception leaves loadKernel without returning, so the layer gets no kernel.
    throw std::runtime_error("Layer " + printableOperationName(layer.type) + " refused: " + why);
}

}  // namespace

// Each case adds its texts through loadKernelFromString and returns false as soon as one fails.
// add uses the layer's name. addNamed appends "_" and a number, the form withoutKernelName also
// accepts.
bool NNLayer::loadKernel(cl_context context, cl_device_id device, std::string name)
{
    auto add = [&](const std::string& text, int localX, int localY) {
        return loadKernelFromString(text, name, context, device, localX, localY);
    };
    auto addNamed = [&](const std::string& text, int k, int localX, int localY) {
        return loadKernelFromString(text, name + "_" + std::to_string(k), context, device, localX, localY);
    };
    // Pixels is the default; only the cases that need another kind overwrite it.
    kernelDimensions = kernelDimensionsPixels;
    switch (type) {
    case nnCode("inpu"):
        // An input layer adds no text and reports success.
        kernelDimensions = kernelDimensionsNotSet;
        return true;
    case nnCode("co2d"):
        // A 1 x 1 filter takes the point-wise text and keeps the pixel launch; every other filter
        // uses pixel blocks.
        if (filterWidth == 1 && filterHeight == 1)
            return add(kernel_point_wise_conv, 32, 1);
        kernelDimensions = kernelDimensionsPixelBlocks;
        return add(kernel_conv2dt, 32, 1);
    case nnCode("depw"):
        if (dilation != 1)
            refuseAtSetUp(*this, "depth-wise convolution has no dilation");
        return add(kernel_depth_wise_conv, 16, 1);
    case nnCode("sepa"):
        if (dilation != 1)
            refuseAtSetUp(*this, "separable convolution has no dilation");
        // Example: 1026 channels are refused, while 2048 (a multiple of 4) and 1000 (within the
        // limit) are accepted.
        if (inputChannels[0] > 1024 && inputChannels[0] % 4 != 0)
            refuseAtSetUp(*this, "separable convolution takes at most 1024 input channels "
                                 "unless their count is a multiple of 4");
        return add(kernel_separableconv, 32, 1);
    case nnCode("maxp"):
        if (strides != 2)
            refuseAtSetUp(*this, "max pooling runs 2 x 2 windows at stride 2 only");
        return add(kernel_max_pooling, 16, 1);
    case nnCode("avg2"):
        if (strides == 2)
            return add(kernel_average_pooling, 16, 1);
        // At stride 1, a pool size of 3 selects the 3 x 3 text. Any other stride is reported and
        // returns false instead of throwing.
        if (strides == 1)
            return add(poolSize == 3 ? kernel_average_pooling_3x3strides1 : kernel_average_pooling_strides1, 16, 1);
        errorCallback("kernel not found " + getOperationName() + "\n");
        return false;
    case nnCode("ups2"):
        return add(kernel_upsampling2d, 16, 1);
    case nnCode("upsb"):
        return add(kernel_upsamplingbilinear2d, 16, 1);
    case nnCode("elu "):
        // Each case that sets inPlace lets the output take over its first input's buffer.
        inPlace = true;
        return add(kernel_activation_elu, 16, 1);
    case nnCode("relu"):
        inPlace = true;
        return add(kernel_activation_relu, 16, 1);
    case nnCode("lre1"):
        inPlace = true;
        return add(kernel_activation_leakyrelu1, 16, 1);
    case nnCode("lre3"):
        inPlace = true;
        return add(kernel_activation_leakyrelu3, 16, 1);
    case nnCode("mult"):
        inPlace = true;
        return add(kernel_mult, 8, 1);
    case nnCode("Satu"):
        inPlace = true;
        return add(kernel_saturation, 32, 1);
    case nnCode("spli"):
        return add(kernel_split, 32, 1);
    case nnCode("AX+B"):
        inPlace = true;
        return add(kernel_linear_axplusb, 32, 1);
    case nnCode("Tile"):
        return add(kernel_tile, 32, 1);
    case nnCode("grpn"):
        // The group count is checked first so that the modulo below never divides by zero. An
        // output count of 0 skips the divisibility check. Example: 12 channels in 4 groups pass;
        // 10 in 4 are refused.
        if (groups < 1)
            refuseAtSetUp(*this, "group normalisation needs at least one group");
        if (outputChannels > 0 && outputChannels % groups != 0)
            refuseAtSetUp(*this, "group count does not divide the channels");
        inPlace = true;
        // Adds six kernels, name_0 to name_5, with && stopping at the first failure. Two texts
        // each appear twice, told apart by their selectors, so one program can hold both variants.
        return addNamed(withSelector("SUM", kernel_groupnorm), 0, 0, 0) &&
               addNamed(withSelector("PLUS", kernel_matrix_vector), 1, 0, 0) &&
               addNamed(withSelector("SQUARE", kernel_groupnorm), 2, 8, 1) &&
               addNamed(withSelector("MULTIPLY", kernel_matrix_vector), 3, 8, 1) &&
               addNamed(withSelector("AVERAGE", kernel_groupnorm_step2), 4, 0, 0) &&
               addNamed(withSelector("DEVIATION", kernel_groupnorm_step2), 5, 0, 0);
    default:
        errorCallback("kernel not found " + printableOperationName(type) + "\n");
        return false;
    }
}

bool NNLayer_Reshape::loadKernel(cl_context context, cl_device_id device, std::string name)
{
    kernelDimensions = kernelDimensionsPixels;
    inPlace = true;
    // A reshape copies the data unchanged and may reuse its input's buffer.
    return loadKernelFromString(kernel_copy, name, context, device, 8, 1);
}

bool NNLayer_Transpose::loadKernel(cl_context context, cl_device_id device, std::string name)
{
    // Mode 1000 exchanges height and channels; the text's default is mode 1.
    kernelDimensions = kernelDimensionsPixels;
    const std::string text =
        transposeMode == 1000 ? withSelector("TRANSPOSE_HEIGHT_CHANNELS", kernel_transpose) : kernel_transpose;
    return loadKernelFromString(text, name, context, device, 8, 1);
}

bool NNLayer_Matmul::loadKernel(cl_context context, cl_device_id device, std::string name)
{
    kernelDimensions = kernelDimensionsChannels;
    return loadKernelFromString(kernel_matmul, name, context, device, 16, 1);
}

bool NNLayer_Clip::loadKernel(cl_context context, cl_device_id device, std::string name)
{
    kernelDimensions = kernelDimensionsPixels;
    inPlace = true;
    return loadKernelFromString(kernel_activation_clip, name, context, device, 16, 1);
}

bool NNLayer_Dense::loadKernel(cl_context context, cl_device_id device, std::string name)
{
    kernelDimensions = kernelDimensionsChannels;
    return loadKernelFromString(kernel_dense, name, context, device, 16, 1);
}

bool NNLayer_Concatenate::loadKernel(cl_context context, cl_device_id device, std::string name)
{
    kernelDimensions = kernelDimensionsPixels;
    // An inputs[2] of -1 means two inputs; a non-negative inputs[2] with an inputs[3] of -1 means
    // three. Any other pattern, such as an inputs[2] below -1, throws.
    if (inputs[2] == -1)
        return loadKernelFromString(kernel_concatenate2, name, context, device, 8, 1);
    if (inputs[2] >= 0 && inputs[3] == -1)
        return loadKernelFromString(kernel_concatenate3, name, context, device, 8, 1);
    throw std::runtime_error("Concatenation takes two or three inputs");
}

bool NNLayer_Add::loadKernel(cl_context context, cl_device_id device, std::string name)
{
    kernelDimensions = kernelDimensionsPixels;
    inPlace = true;
    // Only the "subt" type selects the subtraction text; every other type adds.
    return loadKernelFromString(type == nnCode("subt") ? kernel_subtract : kernel_add, name, context, device, 8, 1);
}

bool NNLayer_GlobalPooling::loadKernel(cl_context context, cl_device_id device, std::string name)
{
    kernelDimensions = kernelDimensionsChannels;
    // Only "gmax" selects the max text; every other type averages.
    const std::string& text = type == nnCode("gmax") ? kernel_global_max_pooling : kernel_global_average_pooling2d;
    return loadKernelFromString(text, name, context, device, 32, 1);
}

bool NNLayer_Mix2::loadKernel(cl_context context, cl_device_id device, std::string name)
{
    kernelDimensions = kernelDimensionsPixels;
    inPlace = true;
    return loadKernelFromString(kernel_mix2, name, context, device, 8, 1);
}

bool NNLayer_Mix3::loadKernel(cl_context context, cl_device_id device, std::string name)
{
    kernelDimensions = kernelDimensionsPixels;
    inPlace = true;
    return loadKernelFromString(kernel_mix3, name, context, device, 8, 1);
}

bool NNLayer_SwitchableBlur::loadKernel(cl_context context, cl_device_id device, std::string name)
{
    kernelDimensions = kernelDimensionsPixels;
    auto add = [&](const std::string& text, int k, int localX, int localY) {
        return loadKernelFromString(text, name + "_" + std::to_string(k), context, device, localX, localY);
    };
    // IIRB adds only the two blur passes, name_0 and name_1, and sets inPlace. Other types add
    // eight kernels, name_0 to name_7, and this function does not set inPlace for them.
    if (type == nnCode("IIRB")) {
        inPlace = true;
        return add(kernel_iir_blur_horizontal, 0, 32, 1) && add(kernel_iir_blur_vertical, 1, 32, 1);
    }
    return add(kernel_iir_blur_horizontal, 0, 32, 1) && add(kernel_iir_blur_vertical, 1, 32, 1) &&
           add(kernel_bilateral_filter, 2, 16, 1) && add(kernel_median_filter, 3, 32, 1) &&
           add(kernel_rgb2yuv, 4, 32, 1) && add(kernel_median_luma_filter, 5, 32, 1) &&
           add(kernel_yuv2rgb, 6, 32, 1) && add(kernel_boxrgb_filter, 7, 32, 1);
}

bool NNLayer_SwitchableNonLinear::loadKernel(cl_context context, cl_device_id device, std::string name)
{
    kernelDimensions = kernelDimensionsPixels;
    inPlace = true;
    auto add = [&](const std::string& text, int k) {
        return loadKernelFromString(text, name + "_" + std::to_string(k), context, device, 32, 1);
    };
    // Three kernels in order: name_0 copies, name_1 takes the log and name_2 the exponential.
    return add(kernel_copy, 0) && add(kernel_activation_log, 1) && add(kernel_activation_exp, 2);
}
