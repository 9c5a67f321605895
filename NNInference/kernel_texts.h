// OpenCL C source texts of every layer operation of the inference engine.
//
// Each text except kernel_activations defines one kernel function named by
// the placeholder KERNEL_NAME. The other upper-case names in a text (channel
// counts, sizes, strides, filter extents, ACTIVATION, MEDIANCOEF, ...) are
// replaced by the layer's values before the program is built, so every size a
// kernel needs is a compile-time constant. kernel_activations is the head of
// every program: it defines TRUE (the value a replaced INPUTS_4 takes) and the
// activation functions that ACTIVATION names.
//
// Images are float buffers with the channels of one pixel interleaved, rows
// top to bottom: value (x, y, c) is element (x + y * width) * channels + c.
// No kernel tests its work-item index: the global size must match the output
// image exactly, and every bound a kernel relies on is checked on the host.
#pragma once

#include <string>
#include <vector>

// Program head: TRUE and the six activation functions.
extern const std::string kernel_activations;

// Convolutions and the dense layer. kernel_conv2dt and kernel_point_wise_conv
// read their weights in the device layout below, not in the stream's.
extern const std::string kernel_conv2dt;
extern const std::string kernel_point_wise_conv;
extern const std::string kernel_depth_wise_conv;
extern const std::string kernel_separableconv;
extern const std::string kernel_dense;

// Pooling.
extern const std::string kernel_max_pooling;
extern const std::string kernel_average_pooling;
extern const std::string kernel_average_pooling_strides1;
extern const std::string kernel_average_pooling_3x3strides1;
extern const std::string kernel_global_average_pooling2d;
extern const std::string kernel_global_max_pooling;

// Upsampling by 2.
extern const std::string kernel_upsampling2d;
extern const std::string kernel_upsamplingbilinear2d;

// Element-wise operations and activations.
extern const std::string kernel_activation_elu;
extern const std::string kernel_activation_relu;
extern const std::string kernel_activation_leakyrelu3;
extern const std::string kernel_activation_leakyrelu1;
extern const std::string kernel_activation_clip;
extern const std::string kernel_activation_log;
extern const std::string kernel_activation_exp;
extern const std::string kernel_activation_sigmoid;
extern const std::string kernel_zero;
extern const std::string kernel_invert;
extern const std::string kernel_add;
extern const std::string kernel_subtract;
extern const std::string kernel_mult;
extern const std::string kernel_linear_axplusb;
extern const std::string kernel_saturation;

// Channel operations and linear algebra.
extern const std::string kernel_copy;
extern const std::string kernel_tile;
extern const std::string kernel_split;
extern const std::string kernel_concatenate2;
extern const std::string kernel_concatenate3;
extern const std::string kernel_transpose;
extern const std::string kernel_matmul;

// Group normalisation and per-channel vector operations.
extern const std::string kernel_groupnorm;
extern const std::string kernel_groupnorm_step2;
extern const std::string kernel_matrix_vector;
extern const std::string kernel_bias;

// Image filters: recursive blur, bilateral, median and box filters, colour
// conversion and detail mixing.
extern const std::string kernel_iir_blur_horizontal;
extern const std::string kernel_iir_blur_vertical;
extern const std::string kernel_bilateral_filter;
extern const std::string kernel_median_filter;
extern const std::string kernel_median_luma_filter;
extern const std::string kernel_boxrgb_filter;
extern const std::string kernel_rgb2yuv;
extern const std::string kernel_yuv2rgb;
extern const std::string kernel_mix2;
extern const std::string kernel_mix3;

// Output channels the point-wise convolution accumulates in one vector, and
// the group the convolutions' weights come in: one pass of both kernels over
// their input (CONV_CHUNK vectors of the point-wise one, one of the general).
constexpr int kConvolutionChannelBlock = 8;
constexpr int kConvolutionChannelGroup = 16;
// Neighbouring output pixels of a row that one work item of kernel_conv2dt
// makes (CONV_PIXELS in the kernel texts).
constexpr int kConvolutionPixelsPerItem = 8;

// A convolution's weights from the stream's layout, [output channel][filter
// row][filter column][input channel], in the layout kernel_conv2dt and
// kernel_point_wise_conv read: [group of kConvolutionChannelGroup output
// channels][input channel][filter row][filter column][output channel in the
// group], the last group padded with zeros. Weights whose count does not
// match the sizes are returned unchanged.
std::vector<float> convolutionWeightsForDevice(const std::vector<float>& weights, int outputChannels, int filterWidth,
                                               int filterHeight, int inputChannels);
