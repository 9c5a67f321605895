// Kernel texts of the network operators. The upper-case names are replaced by
// the layer's values before the build (see kernel_program.h); "+(STRIDES/2)"
// is the hook that the padding mode rewrites, so it must stay spelled exactly
// so in every text that centres a strided window.
#include "NNInference/kernel_texts.h"

const std::string kernel_activations = R"CLC(
#define TRUE 1
float activationElu(float x) { return x >= 0.0f ? x : exp(x) - 1.0f; }
float activationRelu(float x) { return x >= 0.0f ? x : 0.0f; }
float activationLeakyRelu3(float x) { return x >= 0.0f ? x : 0.3f * x; }
float activationLeakyRelu1(float x) { return x >= 0.0f ? x : 0.1f * x; }
/* The argument is kept where exp stays finite: the fast-math build assumes
   no infinities, and 1/(1+e^80) is already 0 in single precision. */
float activationSigmoid(float x) { return 1.0f / (1.0f + exp(-clamp(x, -80.0f, 80.0f))); }
float activationLinear(float x) { return x; }
/* Floor division for a positive divisor. */
int floorDivPositive(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
/* The convolution kernels' vectors of eight output channels, and how many
   independent sets of sums over `terms` taps or channels keep enough
   multiply-adds in flight for that many vectors (at most `terms`). */
#define CONV_BLOCKS(channels) (((channels) + 7) / 8)
#define CONV_SETS(channels, terms) \
    ((terms) < 8 / CONV_BLOCKS(channels) + 1 ? (terms) : 8 / CONV_BLOCKS(channels) + 1)
/* Vectors of eight output channels in a group of 16, which the point-wise
   convolution's weights come in. */
#define CONV_CHUNK 2
)CLC"
    "#define CONV_PIXELS " + std::to_string(kConvolutionPixelsPerItem) + "\n";

// General convolution. Each work item makes CONV_PIXELS neighbouring output
// pixels of one row, all their output channels, sixteen to a vector (one
// AVX-512 register on a CPU device) and one group of 16 per pass: the weights
// come in the device layout of convolutionWeightsForDevice, [group of 16 output
// channels][input channel][filter row][filter column][output channel in the
// group, padded with zeros], so the weights of one input value for the group
// are one vector that serves all the item's pixels. For an item whose windows
// lie inside the input, the loop goes over the input's parts (below), the
// filter rows, then the part's channels, then the filter columns and pixels:
// one input row's window of the item is one contiguous run of columns (the
// channels innermost), read through a pointer per column at a step of one
// channel, so that the item loads each input value once per row and pass and
// each weight vector once, and the multiply-adds of its pixels do not wait
// for each other. (The parts are the outermost loop of both ways, so that a
// plain convolution runs its loops as before: with the parts inside the
// filter rows, and inside the filter taps at the borders, the 3x3 layers ran
// up to a tenth slower.) An item at the
// border (or past the right edge, when CONV_PIXELS does not divide the width)
// reads clamped addresses, and taps outside the input contribute an exact 0
// (zero padding).
// The input comes in up to three parts of one size, whose channels follow
// each other in the weights: a convolution that reads a concatenation reads
// the concatenation's inputs in its place (see NNModel::foldConcatenations),
// so that the concatenated image is never written. part 1 has channels1 of
// the inputChannels, part 2 channels2 and part 3 the rest; a plain
// convolution passes its input as part 1 with all the channels.
// The channel counts come from the arguments, the output width from
// imageWidth and the height from the work size, the input's size from them
// (its width is the output width times the stride plus what the stride's
// division dropped), so that one compiled kernel serves every layer with the
// same filter, stride, dilation and activation: each kernel of a program costs
// PoCL a compile and a link of its own. Launched over
// kernelDimensionsPixelBlocks.
const std::string kernel_conv2dt = R"CLC(
#define CONV_COLUMNS ((CONV_PIXELS - 1) * STRIDES + (FILTER_WIDTH - 1) * DILATION_RATE + 1)
__kernel void KERNEL_NAME(__global const float* restrict data1, __global const float* restrict data2,
                          __global const float* restrict data3, __global float* restrict destination,
                          __global const float* restrict weights, __global const float* restrict biases,
                          int inputChannels, int outputChannels, int imageWidth, int channels1, int channels2)
{
    const int x0 = get_global_id(0) * CONV_PIXELS;
    const int y = get_global_id(1);
    const int inputWidth = imageWidth * STRIDES + INPUT_WIDTH_REMAINDER;
    const int inputHeight = (int)get_global_size(1) * STRIDES + INPUT_HEIGHT_REMAINDER;
    const int groupWeights = inputChannels * (FILTER_WIDTH * FILTER_HEIGHT * 16);
    __global const float* parts[3] = {data1, data2, data3};
    const int partChannels[3] = {channels1, channels2, inputChannels - channels1 - channels2};
    const int sx = x0*STRIDES+(STRIDES/2);
    const int sy = y*STRIDES+(STRIDES/2);
    const int left = sx - HALF_WIDTH_CEIL * DILATION_RATE;
    const int top = sy - HALF_HEIGHT_CEIL * DILATION_RATE;
    const bool interior = left >= 0 && top >= 0 && x0 + CONV_PIXELS <= imageWidth &&
                          sx + (CONV_PIXELS - 1) * STRIDES + HALF_WIDTH_FLOOR * DILATION_RATE < inputWidth &&
                          sy + HALF_HEIGHT_FLOOR * DILATION_RATE < inputHeight;
    __global float* out = destination + (x0 + y * imageWidth) * outputChannels;
    for (int first = 0; first < outputChannels; first += 16) {
        __global const float* group = weights + first / 16 * groupWeights;
        const int count = outputChannels - first;
        /* The item's pixels side by side, each with its own sums, so that
           the multiply-adds do not wait for each other. */
        float16 acc[CONV_PIXELS];
        #pragma unroll
        for (int p = 0; p < CONV_PIXELS; ++p)
            acc[p] = (float16)(0.0f);
        __global const float* partWeights = group;
        if (interior) {
            /* Rolled, like the stores (through one private array for all the
               item's pixels): each copy of a loop body costs PoCL compile
               time on a first run, and these are not the hot loop. */
            #pragma nounroll
            for (int part = 0; part < 3 && partChannels[part] > 0; ++part) {
                const int channels = partChannels[part];
                #pragma nounroll
                for (int ky = 0; ky < FILTER_HEIGHT; ++ky) {
                    __global const float* row =
                        parts[part] + (left + (top + ky * DILATION_RATE) * inputWidth) * channels;
                    __global const float* column[CONV_COLUMNS];
                    #pragma unroll
                    for (int c = 0; c < CONV_COLUMNS; ++c)
                        column[c] = row + c * channels;
                    __global const float* w = partWeights + ky * (FILTER_WIDTH * 16);
                    for (int ic = 0; ic < channels; ++ic) {
                        float16 tap[FILTER_WIDTH];
                        #pragma unroll
                        for (int kx = 0; kx < FILTER_WIDTH; ++kx)
                            tap[kx] = vload16(kx, w + ic * (FILTER_WIDTH * FILTER_HEIGHT * 16));
                        #pragma unroll
                        for (int kx = 0; kx < FILTER_WIDTH; ++kx)
                            #pragma unroll
                            for (int p = 0; p < CONV_PIXELS; ++p)
                                acc[p] += column[p * STRIDES + kx * DILATION_RATE][ic] * tap[kx];
                    }
                }
                partWeights += channels * (FILTER_WIDTH * FILTER_HEIGHT * 16);
            }
        } else {
            /* A tap outside the input adds an exact 0. */
            for (int part = 0; part < 3 && partChannels[part] > 0; ++part) {
                const int channels = partChannels[part];
                for (int ky = 0; ky < FILTER_HEIGHT; ++ky) {
                    const int r = top + ky * DILATION_RATE;
                    if (r < 0 || r >= inputHeight)
                        continue;
                    for (int kx = 0; kx < FILTER_WIDTH; ++kx) {
                        __global const float* src[CONV_PIXELS];
                        bool inside[CONV_PIXELS];
                        #pragma unroll
                        for (int p = 0; p < CONV_PIXELS; ++p) {
                            const int col = left + p * STRIDES + kx * DILATION_RATE;
                            inside[p] = col >= 0 && col < inputWidth;
                            src[p] = parts[part] + (clamp(col, 0, inputWidth - 1) + r * inputWidth) * channels;
                        }
                        __global const float* w = partWeights + (ky * FILTER_WIDTH + kx) * 16;
                        for (int ic = 0; ic < channels; ++ic) {
                            const float16 tap = vload16(ic * (FILTER_WIDTH * FILTER_HEIGHT), w);
                            #pragma unroll
                            for (int p = 0; p < CONV_PIXELS; ++p)
                                acc[p] += (inside[p] ? src[p][ic] : 0.0f) * tap;
                        }
                    }
                }
                partWeights += channels * (FILTER_WIDTH * FILTER_HEIGHT * 16);
            }
        }
        float sums[CONV_PIXELS * 16];
        #pragma unroll
        for (int p = 0; p < CONV_PIXELS; ++p)
            vstore16(acc[p], p, sums);
        /* An interior item has all its pixels inside the image. */
        #pragma nounroll
        for (int p = 0; p < min(CONV_PIXELS, imageWidth - x0); ++p)
            #pragma nounroll
            for (int i = 0; i < min(count, 16); ++i)
                out[p * outputChannels + first + i] = ACTIVATION(sums[p * 16 + i] + biases[first + i]);
    }
}
#undef CONV_COLUMNS
)CLC";

// 1 x 1 convolution: samples (x*S, y*S) without centring. Weights in the
// device layout of convolutionWeightsForDevice ([group of 16 output
// channels][input channel][output channel in the group]); the output channels
// are accumulated in registers as in the general convolution, consecutive
// input channels in CONV_SETS independent sets of sums.
const std::string kernel_point_wise_conv = R"CLC(
__kernel void KERNEL_NAME(__global const float* restrict data, __global float* restrict destination,
                          __global const float* restrict weights, __global const float* restrict biases,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    __global const float* src = data + (x * STRIDES + y * STRIDES * SOURCE_IMAGE_1_WIDTH) * INPUT_CHANNELS_1;
    float8 acc[CONV_SETS(OUTPUT_CHANNELS, INPUT_CHANNELS_1)][CONV_BLOCKS(OUTPUT_CHANNELS)];
    #pragma unroll
    for (int s = 0; s < CONV_SETS(OUTPUT_CHANNELS, INPUT_CHANNELS_1); ++s)
        #pragma unroll
        for (int b = 0; b < CONV_BLOCKS(OUTPUT_CHANNELS); ++b)
            acc[s][b] = (float8)(0.0f);
    int ic = 0;
    for (; ic + CONV_SETS(OUTPUT_CHANNELS, INPUT_CHANNELS_1) <= INPUT_CHANNELS_1;
         ic += CONV_SETS(OUTPUT_CHANNELS, INPUT_CHANNELS_1)) {
        #pragma unroll
        for (int s = 0; s < CONV_SETS(OUTPUT_CHANNELS, INPUT_CHANNELS_1); ++s) {
            const float v = src[ic + s];
            #pragma unroll
            for (int b = 0; b < CONV_BLOCKS(OUTPUT_CHANNELS); ++b)
                acc[s][b] += v * vload8(((b / CONV_CHUNK) * INPUT_CHANNELS_1 + ic + s) * CONV_CHUNK + b % CONV_CHUNK, weights);
        }
    }
    #pragma unroll
    for (int s = 0; s < INPUT_CHANNELS_1 % CONV_SETS(OUTPUT_CHANNELS, INPUT_CHANNELS_1); ++s) {
        const float v = src[ic + s];
        #pragma unroll
        for (int b = 0; b < CONV_BLOCKS(OUTPUT_CHANNELS); ++b)
            acc[s][b] += v * vload8(((b / CONV_CHUNK) * INPUT_CHANNELS_1 + ic + s) * CONV_CHUNK + b % CONV_CHUNK, weights);
    }
    float sums[CONV_BLOCKS(OUTPUT_CHANNELS) * 8];
    #pragma unroll
    for (int b = 0; b < CONV_BLOCKS(OUTPUT_CHANNELS); ++b) {
        float8 total = acc[0][b];
        #pragma unroll
        for (int s = 1; s < CONV_SETS(OUTPUT_CHANNELS, INPUT_CHANNELS_1); ++s)
            total += acc[s][b];
        vstore8(total, b, sums);
    }
    __global float* out = destination + (x + y * (int)get_global_size(0)) * OUTPUT_CHANNELS;
    #pragma unroll
    for (int oc = 0; oc < OUTPUT_CHANNELS; ++oc)
        out[oc] = ACTIVATION(biases[oc] + sums[oc]);
}
)CLC";

// Depth-wise convolution: one filter per channel, no dilation.
const std::string kernel_depth_wise_conv = R"CLC(
__kernel void KERNEL_NAME(__global const float* data, __global float* destination,
                          __global const float* filter, __global const float* biases,
                          int inputChannelsNotUsed, int outputChannels, int imageWidth)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int sx = x*STRIDES+(STRIDES/2);
    const int sy = y*STRIDES+(STRIDES/2);
    const int dxFirst = max(-HALF_WIDTH_CEIL, -sx);
    const int dxLast = min(HALF_WIDTH_FLOOR, SOURCE_IMAGE_1_WIDTH - 1 - sx);
    const int dyFirst = max(-HALF_HEIGHT_CEIL, -sy);
    const int dyLast = min(HALF_HEIGHT_FLOOR, SOURCE_IMAGE_1_HEIGHT - 1 - sy);
    __global float* out = destination + (x + y * (int)get_global_size(0)) * OUTPUT_CHANNELS;
    for (int c = 0; c < OUTPUT_CHANNELS; ++c) {
        float sum = biases[c];
        for (int dy = dyFirst; dy <= dyLast; ++dy) {
            const int ky = dy + HALF_HEIGHT_CEIL;
            for (int dx = dxFirst; dx <= dxLast; ++dx) {
                const int kx = dx + HALF_WIDTH_CEIL;
                sum += data[((sx + dx) + (sy + dy) * SOURCE_IMAGE_1_WIDTH) * INPUT_CHANNELS_1 + c]
                     * filter[(ky * FILTER_WIDTH + kx) * OUTPUT_CHANNELS + c];
            }
        }
        out[c] = ACTIVATION(sum);
    }
}
)CLC";

// Separable convolution: depth-wise sums per input channel kept in private
// storage, then the point-wise stage. No bias between the stages.
const std::string kernel_separableconv = R"CLC(
#ifndef MaxInputChannels
#define MaxInputChannels 1024
#endif
__kernel void KERNEL_NAME(__global const float* data, __global float* destination,
                          __global const float* weightsDW, __global const float* weightsPW,
                          __global const float* biases,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int sx = x*STRIDES+(STRIDES/2);
    const int sy = y*STRIDES+(STRIDES/2);
    const int dxFirst = max(-HALF_WIDTH_CEIL, -sx);
    const int dxLast = min(HALF_WIDTH_FLOOR, SOURCE_IMAGE_1_WIDTH - 1 - sx);
    const int dyFirst = max(-HALF_HEIGHT_CEIL, -sy);
    const int dyLast = min(HALF_HEIGHT_FLOOR, SOURCE_IMAGE_1_HEIGHT - 1 - sy);
    __global float* out = destination + (x + y * (int)get_global_size(0)) * OUTPUT_CHANNELS;
#if INPUTS_4
    float4 t[INPUT_CHANNELS_T];
    for (int g = 0; g < INPUT_CHANNELS_T; ++g)
        t[g] = (float4)(0.0f);
    for (int dy = dyFirst; dy <= dyLast; ++dy) {
        const int ky = dy + HALF_HEIGHT_CEIL;
        for (int dx = dxFirst; dx <= dxLast; ++dx) {
            const int kx = dx + HALF_WIDTH_CEIL;
            __global const float* src = data + ((sx + dx) + (sy + dy) * SOURCE_IMAGE_1_WIDTH) * INPUT_CHANNELS_1;
            __global const float* w = weightsDW + (ky * FILTER_WIDTH + kx) * INPUT_CHANNELS_1;
            for (int g = 0; g < INPUT_CHANNELS_T; ++g)
                t[g] += vload4(g, src) * vload4(g, w);
        }
    }
    for (int oc = 0; oc < OUTPUT_CHANNELS; ++oc) {
        __global const float* w = weightsPW + oc * INPUT_CHANNELS_1;
        float sum = 0.0f;
        for (int g = 0; g < INPUT_CHANNELS_T; ++g)
            sum += dot(t[g], vload4(g, w));
        out[oc] = ACTIVATION(biases[oc] + sum);
    }
#else
    float t[MaxInputChannels];
    for (int ic = 0; ic < INPUT_CHANNELS_T; ++ic)
        t[ic] = 0.0f;
    for (int dy = dyFirst; dy <= dyLast; ++dy) {
        const int ky = dy + HALF_HEIGHT_CEIL;
        for (int dx = dxFirst; dx <= dxLast; ++dx) {
            const int kx = dx + HALF_WIDTH_CEIL;
            __global const float* src = data + ((sx + dx) + (sy + dy) * SOURCE_IMAGE_1_WIDTH) * INPUT_CHANNELS_1;
            __global const float* w = weightsDW + (ky * FILTER_WIDTH + kx) * INPUT_CHANNELS_1;
            for (int ic = 0; ic < INPUT_CHANNELS_T; ++ic)
                t[ic] += src[ic] * w[ic];
        }
    }
    for (int oc = 0; oc < OUTPUT_CHANNELS; ++oc) {
        __global const float* w = weightsPW + oc * INPUT_CHANNELS_1;
        float sum = 0.0f;
        for (int ic = 0; ic < INPUT_CHANNELS_T; ++ic)
            sum += t[ic] * w[ic];
        out[oc] = ACTIVATION(biases[oc] + sum);
    }
#endif
}
)CLC";

// Fully connected layer: one work item per output channel, input 1 read as a
// flat vector of inputChannels floats.
const std::string kernel_dense = R"CLC(
__kernel void KERNEL_NAME(__global const float* data, __global float* destination,
                          __global const float* weights, __global const float* biases,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int oc = get_global_id(0);
    float sum = biases[oc];
    for (int i = 0; i < inputChannels; ++i)
        sum += data[i] * weights[i * outputChannels + oc];
    destination[oc] = ACTIVATION(sum);
}
)CLC";

// 2 x 2 windows at stride 2. The input row is the input's own width, so an
// odd width's last column is skipped rather than read as the next row.
const std::string kernel_max_pooling = R"CLC(
__kernel void KERNEL_NAME(__global const float* data, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int inputWidth = imageWidth * STRIDES + INPUT_WIDTH_REMAINDER;
    __global const float* row0 = data + (2 * x + 2 * y * inputWidth) * inputChannels;
    __global const float* row1 = row0 + inputWidth * inputChannels;
    __global float* out = destination + (x + y * (int)get_global_size(0)) * outputChannels;
    for (int c = 0; c < outputChannels; ++c)
        out[c] = max(max(row0[c], row0[inputChannels + c]), max(row1[c], row1[inputChannels + c]));
}
)CLC";

const std::string kernel_average_pooling = R"CLC(
__kernel void KERNEL_NAME(__global const float* data, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int inputWidth = imageWidth * STRIDES + INPUT_WIDTH_REMAINDER;
    __global const float* row0 = data + (2 * x + 2 * y * inputWidth) * inputChannels;
    __global const float* row1 = row0 + inputWidth * inputChannels;
    __global float* out = destination + (x + y * (int)get_global_size(0)) * outputChannels;
    for (int c = 0; c < outputChannels; ++c)
        out[c] = (row0[c] + row0[inputChannels + c] + row1[c] + row1[inputChannels + c]) * 0.25f;
}
)CLC";

// 2 x 2 window anchored at the pixel, stride 1, clamped at the right and
// bottom edges.
const std::string kernel_average_pooling_strides1 = R"CLC(
__kernel void KERNEL_NAME(__global const float* data, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int x1 = min(x + 1, SOURCE_IMAGE_1_WIDTH - 1);
    const int y1 = min(y + 1, SOURCE_IMAGE_1_HEIGHT - 1);
    __global const float* a = data + (x + y * SOURCE_IMAGE_1_WIDTH) * inputChannels;
    __global const float* b = data + (x1 + y * SOURCE_IMAGE_1_WIDTH) * inputChannels;
    __global const float* c0 = data + (x + y1 * SOURCE_IMAGE_1_WIDTH) * inputChannels;
    __global const float* d = data + (x1 + y1 * SOURCE_IMAGE_1_WIDTH) * inputChannels;
    __global float* out = destination + (x + y * (int)get_global_size(0)) * outputChannels;
    for (int c = 0; c < outputChannels; ++c)
        out[c] = (a[c] + b[c] + c0[c] + d[c]) * 0.25f;
}
)CLC";

// 3 x 3 window centred on the pixel, neighbours clamped into the image.
const std::string kernel_average_pooling_3x3strides1 = R"CLC(
__kernel void KERNEL_NAME(__global const float* data, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int xs[3] = { max(x - 1, 0), x, min(x + 1, SOURCE_IMAGE_1_WIDTH - 1) };
    const int ys[3] = { max(y - 1, 0), y, min(y + 1, SOURCE_IMAGE_1_HEIGHT - 1) };
    __global float* out = destination + (x + y * (int)get_global_size(0)) * outputChannels;
    for (int c = 0; c < outputChannels; ++c) {
        float sum = 0.0f;
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i)
                sum += data[(xs[i] + ys[j] * SOURCE_IMAGE_1_WIDTH) * inputChannels + c];
        out[c] = sum * 0.11111111f;
    }
}
)CLC";

// One work item per channel; the input's size is the macros.
const std::string kernel_global_average_pooling2d = R"CLC(
__kernel void KERNEL_NAME(__global const float* data, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth, int imageHeight)
{
    const int c = get_global_id(0);
    float sum = 0.0f;
    for (int p = 0; p < SOURCE_IMAGE_1_WIDTH * SOURCE_IMAGE_1_HEIGHT; ++p)
        sum += data[p * INPUT_CHANNELS_1 + c];
    destination[c] = sum / SOURCE_IMAGE_1_HEIGHT / SOURCE_IMAGE_1_WIDTH;
}
)CLC";

const std::string kernel_global_max_pooling = R"CLC(
__kernel void KERNEL_NAME(__global const float* data, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth, int imageHeight)
{
    const int c = get_global_id(0);
    float best = data[c];
    for (int p = 1; p < SOURCE_IMAGE_1_WIDTH * SOURCE_IMAGE_1_HEIGHT; ++p)
        best = max(best, data[p * INPUT_CHANNELS_1 + c]);
    destination[c] = best;
}
)CLC";

const std::string kernel_upsampling2d = R"CLC(
__kernel void KERNEL_NAME(__global const float* data, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int inputWidth = imageWidth / 2 * STRIDES + INPUT_WIDTH_REMAINDER;
    __global const float* src = data + (x / 2 + (y / 2) * inputWidth) * inputChannels;
    __global float* out = destination + (x + y * (int)get_global_size(0)) * outputChannels;
    for (int c = 0; c < outputChannels; ++c)
        out[c] = src[c];
}
)CLC";

// Nearer input pixel weighs 3/4 on each axis, the farther (clamped) 1/4.
const std::string kernel_upsamplingbilinear2d = R"CLC(
__kernel void KERNEL_NAME(__global const float* data, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int inputWidth = imageWidth / 2 * STRIDES + INPUT_WIDTH_REMAINDER;
    const int inputHeight = (int)get_global_size(1) / 2 * STRIDES + INPUT_HEIGHT_REMAINDER;
    const int x1 = x / 2;
    const int y1 = y / 2;
    const int x2 = clamp((x & 1) ? x1 + 1 : x1 - 1, 0, inputWidth - 1);
    const int y2 = clamp((y & 1) ? y1 + 1 : y1 - 1, 0, inputHeight - 1);
    __global const float* p11 = data + (x1 + y1 * inputWidth) * inputChannels;
    __global const float* p12 = data + (x1 + y2 * inputWidth) * inputChannels;
    __global const float* p21 = data + (x2 + y1 * inputWidth) * inputChannels;
    __global const float* p22 = data + (x2 + y2 * inputWidth) * inputChannels;
    __global float* out = destination + (x + y * (int)get_global_size(0)) * outputChannels;
    /* Four channels at a time while they last: the count is not a constant. */
    int c = 0;
    for (; c + 4 <= outputChannels; c += 4)
        vstore4((9.0f * vload4(0, p11 + c) + 3.0f * vload4(0, p12 + c) + 3.0f * vload4(0, p21 + c) +
                 vload4(0, p22 + c)) * 0.0625f, 0, out + c);
    for (; c < outputChannels; ++c)
        out[c] = (9.0f * p11[c] + 3.0f * p12[c] + 3.0f * p21[c] + p22[c]) * 0.0625f;
}
)CLC";

// Element-wise one-input texts: pixel p = x + y * Gx, its OUTPUT_CHANNELS
// values at p * OUTPUT_CHANNELS. They read each value before writing it, so
// they may run in place.
#define VELK_ELEMENTWISE_KERNEL(expression)                                              \
    "\n__kernel void KERNEL_NAME(__global const float* data, __global float* destination,\n" \
    "                          int inputChannels, int outputChannels, int imageWidth)\n"      \
    "{\n"                                                                                   \
    "    const int p = get_global_id(0) + get_global_id(1) * (int)get_global_size(0);\n"     \
    "    for (int c = 0; c < outputChannels; ++c) {\n"                                       \
    "        const float v = data[p * outputChannels + c];\n"                                \
    "        destination[p * outputChannels + c] = " expression ";\n"                         \
    "    }\n"                                                                                \
    "}\n"

const std::string kernel_activation_elu = VELK_ELEMENTWISE_KERNEL("activationElu(v)");
const std::string kernel_activation_relu = VELK_ELEMENTWISE_KERNEL("v >= 0.0f ? v : 0.0f");
const std::string kernel_activation_leakyrelu3 = VELK_ELEMENTWISE_KERNEL("v >= 0.0f ? v : 0.3f * v");
const std::string kernel_activation_leakyrelu1 = VELK_ELEMENTWISE_KERNEL("v >= 0.0f ? v : 0.1f * v");
const std::string kernel_activation_clip =
    VELK_ELEMENTWISE_KERNEL("v >= 1.0f ? 1.0f : (v >= 0.0f ? v : 0.0f)");
// m = 0.001: both maps send [0, 1] onto [0, 1] and are each other's inverse.
const std::string kernel_activation_log = VELK_ELEMENTWISE_KERNEL(
    "v >= 0.0f ? (log(v + 0.001f) - log(0.001f)) / log(1.001f / 0.001f) : 0.0f");
const std::string kernel_activation_exp =
    VELK_ELEMENTWISE_KERNEL("exp(v * log(1.001f / 0.001f) + log(0.001f)) - 0.001f");
const std::string kernel_activation_sigmoid = VELK_ELEMENTWISE_KERNEL("activationSigmoid(v)");
const std::string kernel_copy = VELK_ELEMENTWISE_KERNEL("v");
const std::string kernel_zero = VELK_ELEMENTWISE_KERNEL("0.0f");
const std::string kernel_invert = VELK_ELEMENTWISE_KERNEL("1.0f - v");

#undef VELK_ELEMENTWISE_KERNEL

#define VELK_TWO_INPUT_KERNEL(expression)                                                   \
    "\n__kernel void KERNEL_NAME(__global const float* data1, __global const float* data2,\n" \
    "                          __global float* destination,\n"                               \
    "                          int inputChannels, int outputChannels, int imageWidth)\n"      \
    "{\n"                                                                                   \
    "    const int p = get_global_id(0) + get_global_id(1) * (int)get_global_size(0);\n"     \
    "    for (int c = 0; c < outputChannels; ++c) {\n"                                       \
    "        const int i = p * outputChannels + c;\n"                                        \
    "        destination[i] = " expression ";\n"                                             \
    "    }\n"                                                                                \
    "}\n"

const std::string kernel_add = VELK_TWO_INPUT_KERNEL("data1[i] + data2[i]");
const std::string kernel_subtract = VELK_TWO_INPUT_KERNEL("data1[i] - data2[i]");
// A second input with fewer channels repeats across the output channels.
const std::string kernel_mult =
    VELK_TWO_INPUT_KERNEL("data1[i] * data2[p * INPUT_CHANNELS_2 + c % INPUT_CHANNELS_2]");

#undef VELK_TWO_INPUT_KERNEL

const std::string kernel_linear_axplusb = R"CLC(
__kernel void KERNEL_NAME(__global const float* data1, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth, float a, float b)
{
    const int p = get_global_id(0) + get_global_id(1) * (int)get_global_size(0);
    for (int c = 0; c < INPUT_CHANNELS_1; ++c)
        destination[p * inputChannels + c] = a * data1[p * inputChannels + c] + b;
}
)CLC";

// Channels 0 to 2 move away from (or toward) their grey mean; further
// channels pass through unchanged.
const std::string kernel_saturation = R"CLC(
__kernel void KERNEL_NAME(__global const float* data1, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth, float saturation)
{
    const int p = get_global_id(0) + get_global_id(1) * (int)get_global_size(0);
    __global const float* src = data1 + p * OUTPUT_CHANNELS;
    __global float* out = destination + p * OUTPUT_CHANNELS;
    const float r = src[0];
    const float g = src[1];
    const float b = src[2];
    const float grey = (r + g + b) * 0.3333333f;
    for (int c = 3; c < OUTPUT_CHANNELS; ++c)
        out[c] = src[c];
    out[0] = (r - grey) * saturation + grey;
    out[1] = (g - grey) * saturation + grey;
    out[2] = (b - grey) * saturation + grey;
}
)CLC";

const std::string kernel_tile = R"CLC(
__kernel void KERNEL_NAME(__global const float* sourceData, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    __global const float* src = sourceData
        + ((x % SOURCE_IMAGE_1_WIDTH) + (y % SOURCE_IMAGE_1_HEIGHT) * SOURCE_IMAGE_1_WIDTH) * INPUT_CHANNELS_1;
    __global float* out = destination + (x + y * (int)get_global_size(0)) * OUTPUT_CHANNELS;
    for (int c = 0; c < OUTPUT_CHANNELS; ++c)
        out[c] = src[c % INPUT_CHANNELS_1];
}
)CLC";

const std::string kernel_split = R"CLC(
__kernel void KERNEL_NAME(__global const float* sourceData, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth, int startChannel)
{
    const int p = get_global_id(0) + get_global_id(1) * (int)get_global_size(0);
    for (int c = 0; c < OUTPUT_CHANNELS; ++c)
        destination[p * OUTPUT_CHANNELS + c] = sourceData[p * INPUT_CHANNELS_1 + startChannel + c];
}
)CLC";

const std::string kernel_concatenate2 = R"CLC(
__kernel void KERNEL_NAME(__global const float* data1, __global const float* data2,
                          __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int p = get_global_id(0) + get_global_id(1) * (int)get_global_size(0);
    const int channels2 = outputChannels - inputChannels;
    __global float* out = destination + p * outputChannels;
    for (int c = 0; c < inputChannels; ++c)
        out[c] = data1[p * inputChannels + c];
    for (int c = 0; c < channels2; ++c)
        out[inputChannels + c] = data2[p * channels2 + c];
}
)CLC";

const std::string kernel_concatenate3 = R"CLC(
__kernel void KERNEL_NAME(__global const float* data1, __global const float* data2,
                          __global const float* data3, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int p = get_global_id(0) + get_global_id(1) * (int)get_global_size(0);
    __global float* out = destination + p * OUTPUT_CHANNELS;
    for (int c = 0; c < INPUT_CHANNELS_1; ++c)
        out[c] = data1[p * INPUT_CHANNELS_1 + c];
    for (int c = 0; c < INPUT_CHANNELS_2; ++c)
        out[INPUT_CHANNELS_1 + c] = data2[p * INPUT_CHANNELS_2 + c];
    for (int c = 0; c < INPUT_CHANNELS_3; ++c)
        out[INPUT_CHANNELS_1 + INPUT_CHANNELS_2 + c] = data3[p * INPUT_CHANNELS_3 + c];
}
)CLC";

// Mode 1 exchanges width and channels: out(x, y, ch) = in(ch, y, x). With
// TRANSPOSE_HEIGHT_CHANNELS defined (mode 1000) height and channels are
// exchanged instead: out(x, y, c) = in(x, c, y).
const std::string kernel_transpose = R"CLC(
__kernel void KERNEL_NAME(__global const float* data1, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    __global float* out = destination + (x + y * (int)get_global_size(0)) * OUTPUT_CHANNELS;
    for (int ch = 0; ch < OUTPUT_CHANNELS; ++ch) {
#ifdef TRANSPOSE_HEIGHT_CHANNELS
        out[ch] = data1[(x + ch * SOURCE_IMAGE_1_WIDTH) * INPUT_CHANNELS_1 + y];
#else
        out[ch] = data1[(ch + y * SOURCE_IMAGE_1_WIDTH) * INPUT_CHANNELS_1 + x];
#endif
    }
}
)CLC";

// Matrix product of input 1 read as a SOURCE_IMAGE_1_HEIGHT x INPUT_CHANNELS_1
// matrix (row y = pixel (0, y)) and input 2 read as a matrix whose row m is
// pixel m. One work item per output channel (column of the product) walks all
// rows, so any shape the size rule accepts stays inside the buffers.
const std::string kernel_matmul = R"CLC(
__kernel void KERNEL_NAME(__global const float* data1, __global const float* data2,
                          __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int ch = get_global_id(0);
    for (int y = 0; y < SOURCE_IMAGE_1_HEIGHT; ++y) {
        __global const float* row = data1 + y * SOURCE_IMAGE_1_WIDTH * INPUT_CHANNELS_1;
        float sum = 0.0f;
        for (int m = 0; m < INPUT_CHANNELS_1; ++m)
            sum += row[m] * data2[m * INPUT_CHANNELS_2 + ch];
        destination[y * OUTPUT_CHANNELS + ch] = sum;
    }
}
)CLC";

// Column sums (SUM) or column sums of squares (SQUARE), one work item per
// image column.
const std::string kernel_groupnorm = R"CLC(
__kernel void KERNEL_NAME(__global const float* data, __global float* partialSums, int imageHeight)
{
    const int x = get_global_id(0);
    for (int c = 0; c < INPUT_CHANNELS_1; ++c) {
        float sum = 0.0f;
        for (int y = 0; y < imageHeight; ++y) {
            const float v = data[(x + y * SOURCE_IMAGE_1_WIDTH) * INPUT_CHANNELS_1 + c];
#ifdef SUM
            sum += v;
#elif defined(SQUARE)
            sum += v * v;
#else
#error "kernel_groupnorm needs SUM or SQUARE"
#endif
        }
        partialSums[x * INPUT_CHANNELS_1 + c] = sum;
    }
}
)CLC";

// One work item: per-channel totals of the column sums, then per group the
// negated mean (AVERAGE) or scale / sqrt(variance + 0.01) (DEVIATION).
const std::string kernel_groupnorm_step2 = R"CLC(
__kernel void KERNEL_NAME(__global const float* tempBuffer, __global float* tempBuffer2,
                          __global const float* weights, int groupNum, int imageWidth, int imageHeight)
{
    const float pixels = (float)(imageHeight * imageWidth);
    for (int c = 0; c < INPUT_CHANNELS_1; ++c) {
        float t = 0.0f;
        for (int j = 0; j < imageWidth; ++j)
            t += tempBuffer[j * INPUT_CHANNELS_1 + c];
#if defined(AVERAGE)
        tempBuffer2[c] = -t / pixels;
#elif defined(DEVIATION)
        tempBuffer2[c] = t / pixels;
#else
#error "kernel_groupnorm_step2 needs AVERAGE or DEVIATION"
#endif
    }
    const int groupChannels = INPUT_CHANNELS_1 / groupNum;
    for (int g = 0; g < groupNum; ++g) {
        float a = 0.0f;
        for (int c = g * groupChannels; c < (g + 1) * groupChannels; ++c)
            a += tempBuffer2[c];
        a /= groupChannels;
        for (int c = g * groupChannels; c < (g + 1) * groupChannels; ++c) {
#if defined(AVERAGE)
            tempBuffer2[c] = a;
#else
            tempBuffer2[c] = weights[c] / sqrt(a + 0.01f);
#endif
        }
    }
}
)CLC";

const std::string kernel_matrix_vector = R"CLC(
__kernel void KERNEL_NAME(__global const float* data, __global float* destination,
                          __global const float* biases, int imageWidth)
{
    const int p = get_global_id(0) + get_global_id(1) * (int)get_global_size(0);
    for (int c = 0; c < INPUT_CHANNELS_1; ++c) {
        const float v = data[p * INPUT_CHANNELS_1 + c];
#if defined(PLUS)
        destination[p * INPUT_CHANNELS_1 + c] = v + biases[c];
#elif defined(MINUS)
        destination[p * INPUT_CHANNELS_1 + c] = v - biases[c];
#elif defined(MULTIPLY)
        destination[p * INPUT_CHANNELS_1 + c] = v * biases[c];
#else
#error "kernel_matrix_vector needs PLUS, MINUS or MULTIPLY"
#endif
    }
}
)CLC";

const std::string kernel_bias = R"CLC(
__kernel void KERNEL_NAME(__global const float* data, __global float* destination,
                          __global const float* biases, int channels)
{
    const int p = get_global_id(0) + get_global_id(1) * (int)get_global_size(0);
    for (int c = 0; c < channels; ++c)
        destination[p * channels + c] = data[p * channels + c] + biases[c];
}
)CLC";

std::vector<float> convolutionWeightsForDevice(const std::vector<float>& weights, int outputChannels, int filterWidth,
                                               int filterHeight, int inputChannels)
{
    const size_t taps = size_t(filterWidth) * size_t(filterHeight);
    const size_t inC = size_t(inputChannels);
    const size_t outC = size_t(outputChannels);
    const size_t group = kConvolutionChannelGroup;
    const size_t padded = (outC + group - 1) / group * group;
    if (outputChannels < 1 || filterWidth < 1 || filterHeight < 1 || inputChannels < 1 ||
        weights.size() != outC * taps * inC)
        return weights;
    std::vector<float> device(taps * inC * padded, 0.0f);
    for (size_t oc = 0; oc < outC; ++oc)
        for (size_t tap = 0; tap < taps; ++tap)
            for (size_t ic = 0; ic < inC; ++ic)
                device[((oc / group * inC + ic) * taps + tap) * group + oc % group] = weights[(oc * taps + tap) * inC + ic];
    return device;
}
