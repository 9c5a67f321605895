// Kernel texts of the image filters: the edge-limited recursive blur, the
// bilateral, median and box filters, colour conversion and detail mixing.
// Helper functions sit under include guards, because one program may hold
// the same text (or a sister text) several times.
#include "NNInference/kernel_texts.h"

// One work item per row; the state of each channel stays in private storage.
// Every output value is kept within `threshold` of the value it filters.
const std::string kernel_iir_blur_horizontal = R"CLC(
__kernel void KERNEL_NAME(__global const float* data1, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth,
                          float k, float threshold)
{
    const int y = get_global_id(0);
    __global const float* src = data1 + y * imageWidth * INPUT_CHANNELS_1;
    __global float* out = destination + y * imageWidth * INPUT_CHANNELS_1;
    float s[INPUT_CHANNELS_1];
    for (int c = 0; c < INPUT_CHANNELS_1; ++c)
        s[c] = src[c];
    for (int x = 0; x < imageWidth; ++x) {
        for (int c = 0; c < INPUT_CHANNELS_1; ++c) {
            const float v = src[x * INPUT_CHANNELS_1 + c];
            float b = v * k + s[c] * (1.0f - k);
            if (b > v + threshold) b = v + threshold;
            if (b < v - threshold) b = v - threshold;
            s[c] = b;
            out[x * INPUT_CHANNELS_1 + c] = b;
        }
    }
    for (int x = imageWidth - 1; x >= 0; --x) {
        for (int c = 0; c < INPUT_CHANNELS_1; ++c) {
            const float v = out[x * INPUT_CHANNELS_1 + c];
            float b = v * k + s[c] * (1.0f - k);
            if (b > v + threshold) b = v + threshold;
            if (b < v - threshold) b = v - threshold;
            s[c] = b;
            out[x * INPUT_CHANNELS_1 + c] = b;
        }
    }
}
)CLC";

// One work item per column; the row length is the global size.
const std::string kernel_iir_blur_vertical = R"CLC(
__kernel void KERNEL_NAME(__global const float* data1, __global float* destination,
                          int inputChannels, int outputChannels, int imageHeight,
                          float k, float threshold)
{
    const int x = get_global_id(0);
    const int rowStride = (int)get_global_size(0) * INPUT_CHANNELS_1;
    __global const float* src = data1 + x * INPUT_CHANNELS_1;
    __global float* out = destination + x * INPUT_CHANNELS_1;
    float s[INPUT_CHANNELS_1];
    for (int c = 0; c < INPUT_CHANNELS_1; ++c)
        s[c] = src[c];
    for (int y = 0; y < imageHeight; ++y) {
        for (int c = 0; c < INPUT_CHANNELS_1; ++c) {
            const float v = src[y * rowStride + c];
            float b = v * k + s[c] * (1.0f - k);
            if (b > v + threshold) b = v + threshold;
            if (b < v - threshold) b = v - threshold;
            s[c] = b;
            out[y * rowStride + c] = b;
        }
    }
    for (int y = imageHeight - 1; y >= 0; --y) {
        for (int c = 0; c < INPUT_CHANNELS_1; ++c) {
            const float v = out[y * rowStride + c];
            float b = v * k + s[c] * (1.0f - k);
            if (b > v + threshold) b = v + threshold;
            if (b < v - threshold) b = v - threshold;
            s[c] = b;
            out[y * rowStride + c] = b;
        }
    }
}
)CLC";

// Channels 0 to 2 only. A sigma of zero or below leaves the pixel as it is
// (the Gaussian of a zero width), instead of dividing by zero.
const std::string kernel_bilateral_filter = R"CLC(
#ifndef VELK_BILATERAL_HELPERS
#define VELK_BILATERAL_HELPERS
float3 bilateralFetch(__global const float* image, int x, int y, int width, int height, int stride)
{
    x = clamp(x, 0, width - 1);
    y = clamp(y, 0, height - 1);
    __global const float* p = image + (x + y * width) * stride;
    return (float3)(p[0], p[1], p[2]);
}
float bilateralSpatialWeight(int dx, int dy, float sigma)
{
    return exp(-(float)(dx * dx + dy * dy) * 0.5f / (sigma * sigma));
}
float bilateralRangeWeight(float d, float invEdgeThreshold)
{
    return exp(-0.5f * d * d * invEdgeThreshold);
}
#endif
__kernel void KERNEL_NAME(__global const float* sourceData, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth, int imageHeight,
                          float sigma, float invEdgeThreshold)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const float3 centre = bilateralFetch(sourceData, x, y, imageWidth, imageHeight, INPUT_CHANNELS_1);
    __global float* out = destination + (x + y * imageWidth) * INPUT_CHANNELS_1;
    if (!(sigma > 0.0f)) {
        out[0] = centre.x;
        out[1] = centre.y;
        out[2] = centre.z;
        return;
    }
    const int halo = (int)min(50.0f, 2.0f * sigma);
    float3 sum = (float3)(0.0f);
    float weightSum = 0.0f;
    for (int dx = -halo; dx <= halo; ++dx) {
        for (int dy = -halo; dy <= halo; ++dy) {
            const float3 c = bilateralFetch(sourceData, x + dx, y + dy, imageWidth, imageHeight, INPUT_CHANNELS_1);
            const float3 diff = fabs(centre - c);
            const float d = diff.x + diff.y + diff.z;
            const float w = bilateralSpatialWeight(dx, dy, sigma) * bilateralRangeWeight(d, invEdgeThreshold);
            sum += w * c;
            weightSum += w;
        }
    }
    out[0] = sum.x / weightSum;
    out[1] = sum.y / weightSum;
    out[2] = sum.z / weightSum;
}
)CLC";

// Sliding-histogram median of the samples within `threshold` levels of the
// centre's level, one work item per row. The median is the lowest level at
// which the count of those samples reaches size div 2: the lower of the two
// middle ones (the fourth of nine), and the lowest level in range when size
// div 2 is 0 (a lone sample, the centre's own).
#define VELK_MEDIAN_HELPERS                                                                  \
    "#ifndef VELK_MEDIAN_HELPERS\n"                                                          \
    "#define VELK_MEDIAN_HELPERS\n"                                                          \
    "int medianLevel(float v, int levels)\n"                                                 \
    "{\n"                                                                                    \
    "    return clamp((int)(v * (float)(levels - 1)), 0, levels - 1);\n"                     \
    "}\n"                                                                                    \
    "void medianAddColumn(int* hist, int* blocks, __global const float* image, int x, int y,\n" \
    "                     int r, int width, int height, int stride, int c, int levels, int sign)\n" \
    "{\n"                                                                                    \
    "    for (int dy = -r; dy <= r; ++dy) {\n"                                               \
    "        const int yy = clamp(y + dy, 0, height - 1);\n"                                 \
    "        const int l = medianLevel(image[(x + yy * width) * stride + c], levels);\n"     \
    "        hist[l] += sign;\n"                                                             \
    "        blocks[l >> 4] += sign;\n"                                                      \
    "    }\n"                                                                                \
    "}\n"                                                                                    \
    "void medianInitWindow(int* hist, int* blocks, __global const float* image, int y, int r,\n" \
    "                      int width, int height, int stride, int c, int levels)\n"          \
    "{\n"                                                                                    \
    "    for (int i = 0; i < 256; ++i) hist[i] = 0;\n"                                       \
    "    for (int i = 0; i < 16; ++i) blocks[i] = 0;\n"                                      \
    "    for (int dx = -r; dx <= r; ++dx)\n"                                                 \
    "        medianAddColumn(hist, blocks, image, clamp(dx, 0, width - 1), y, r, width, height, stride, c, levels, 1);\n" \
    "}\n"                                                                                    \
    "void medianSlide(int* hist, int* blocks, __global const float* image, int x, int y, int r,\n" \
    "                 int width, int height, int stride, int c, int levels)\n"               \
    "{\n"                                                                                    \
    "    medianAddColumn(hist, blocks, image, max(x - r, 0), y, r, width, height, stride, c, levels, -1);\n" \
    "    medianAddColumn(hist, blocks, image, min(x + r + 1, width - 1), y, r, width, height, stride, c, levels, 1);\n" \
    "}\n"                                                                                    \
    "/* Lowest level m in [lo, hi] at which the count of samples in [lo, m]\n"              \
    "   reaches target; whole 16-level blocks inside the range are skipped by\n"             \
    "   their totals. */\n"                                                                  \
    "int medianSearch(const int* hist, const int* blocks, int lo, int hi, int target)\n"     \
    "{\n"                                                                                    \
    "    int count = 0;\n"                                                                   \
    "    int l = lo;\n"                                                                      \
    "    while (l <= hi) {\n"                                                                \
    "        if ((l & 15) == 0 && l + 15 <= hi && count + blocks[l >> 4] < target) {\n"      \
    "            count += blocks[l >> 4];\n"                                                 \
    "            l += 16;\n"                                                                 \
    "            continue;\n"                                                                \
    "        }\n"                                                                            \
    "        count += hist[l];\n"                                                            \
    "        if (count >= target) return l;\n"                                               \
    "        ++l;\n"                                                                         \
    "    }\n"                                                                                \
    "    return hi;\n"                                                                       \
    "}\n"                                                                                    \
    "int medianCount(const int* hist, int lo, int hi)\n"                                     \
    "{\n"                                                                                    \
    "    int n = 0;\n"                                                                       \
    "    for (int l = lo; l <= hi; ++l) n += hist[l];\n"                                     \
    "    return n;\n"                                                                        \
    "}\n"                                                                                    \
    "float medianOf(const int* hist, const int* blocks, float v, float threshold, int levels)\n" \
    "{\n"                                                                                    \
    "    const int cur = medianLevel(v, levels);\n"                                          \
    "    const int lo = (int)max((float)cur - threshold, 0.0f);\n"                           \
    "    const int hi = (int)min((float)cur + threshold, (float)(levels - 1));\n"            \
    "    const int size = medianCount(hist, lo, hi);\n"                                      \
    "    return (float)medianSearch(hist, blocks, lo, hi, size / 2) / (float)(levels - 1);\n" \
    "}\n"                                                                                    \
    "#endif\n"

// Expands to the kernel both median texts share, with the first and last channel and the
// copy-through code pasted in as source fragments. One work item filters one row, and the image
// height is read from the global size, so the global size must equal the height. For each channel
// the window is rebuilt at x = 0 and then slid one column after each output, except after the last
// column. Clamped edge columns keep the counts consistent: with r = 1 the window at x = 0 holds
// columns {0, 0, 1}, and sliding removes max(-1, 0) = 0 and adds 2, which leaves {0, 1, 2}.
#define VELK_MEDIAN_KERNEL(firstChannel, lastChannel, copyRest)                                \
    "__kernel void KERNEL_NAME(__global const float* sourceData, __global float* destination,\n" \
    "                          int inputChannels, int outputChannels, int imageWidth,\n"     \
    "                          float radiusf, float threshold)\n"                            \
    "{\n"                                                                                    \
    "    const int y = get_global_id(0);\n"                                                  \
    "    const int height = get_global_size(0);\n"                                           \
    "    const int r = max((int)radiusf, 0);\n"                                              \
    "    int hist[256];\n"                                                                   \
    "    int blocks[16];\n"                                                                  \
    "    for (int c = " firstChannel "; c <= " lastChannel "; ++c) {\n"                      \
    "        medianInitWindow(hist, blocks, sourceData, y, r, imageWidth, height, INPUT_CHANNELS_1, c, MEDIANCOEF);\n" \
    "        for (int x = 0; x < imageWidth; ++x) {\n"                                       \
    "            const int i = (x + y * imageWidth) * INPUT_CHANNELS_1 + c;\n"               \
    "            destination[i] = medianOf(hist, blocks, sourceData[i], threshold, MEDIANCOEF);\n" \
    "            if (x + 1 < imageWidth)\n"                                                  \
    "                medianSlide(hist, blocks, sourceData, x, y, r, imageWidth, height, INPUT_CHANNELS_1, c, MEDIANCOEF);\n" \
    "        }\n"                                                                            \
    "    }\n" copyRest                                                                       \
    "}\n"

// Filters every channel from 0 to INPUT_CHANNELS_1 - 1 and has no copy step, so each output value
// comes from the histogram. The string "INPUT_CHANNELS_1 - 1" is pasted into the loop bound and
// replaced with the other names when the program is built. The histograms hold 256 levels in 16
// blocks of 16, so the levels index within them only while MEDIANCOEF is at most 256. With r = 1
// each window holds 9 samples, and the search target is the in-range count divided by 2.
const std::string kernel_median_filter =
    "\n" VELK_MEDIAN_HELPERS VELK_MEDIAN_KERNEL("0", "INPUT_CHANNELS_1 - 1", "");

// Luma only: channel 0 is filtered, channels 1 and 2 are copied.
const std::string kernel_median_luma_filter = "\n" VELK_MEDIAN_HELPERS VELK_MEDIAN_KERNEL(
    "0", "0",
    "    for (int x = 0; x < imageWidth; ++x) {\n"
    "        const int i = (x + y * imageWidth) * INPUT_CHANNELS_1;\n"
    "        destination[i + 1] = sourceData[i + 1];\n"
    "        destination[i + 2] = sourceData[i + 2];\n"
    "    }\n");

#undef VELK_MEDIAN_KERNEL
#undef VELK_MEDIAN_HELPERS

// Threshold-weighted box filter over sliding histograms of channels 0 to 2:
// levels within `threshold` of the current level weigh 16, falling to 0 at
// twice the threshold. A threshold of zero or below counts the current level
// only, which is the limit of the weighting, instead of dividing by zero.
const std::string kernel_boxrgb_filter = R"CLC(
#ifndef VELK_BOX_HELPERS
#define VELK_BOX_HELPERS
int boxLevel(float v, int topLevel)
{
    return clamp((int)(v * (float)topLevel), 0, topLevel);
}
void boxAddColumn(int* hist, __global const float* image, int x, int y, int r,
                  int width, int height, int stride, int topLevel, int sign)
{
    for (int dy = -r; dy <= r; ++dy) {
        const int yy = clamp(y + dy, 0, height - 1);
        __global const float* p = image + (x + yy * width) * stride;
        for (int c = 0; c < 3; ++c)
            hist[c * 256 + boxLevel(p[c], topLevel)] += sign;
    }
}
#endif
__kernel void KERNEL_NAME(__global const float* sourceData, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth,
                          float RADIUSf, float threshold)
{
    const int y = get_global_id(0);
    const int height = get_global_size(0);
    const int r = max((int)RADIUSf, 0);
    int hist[3 * 256];
    for (int i = 0; i < 3 * 256; ++i)
        hist[i] = 0;
    for (int dx = -r; dx <= r; ++dx)
        boxAddColumn(hist, sourceData, clamp(dx, 0, imageWidth - 1), y, r, imageWidth, height,
                     inputChannels, MEDIANCOEFM1, 1);
    for (int x = 0; x < imageWidth; ++x) {
        const int i = (x + y * imageWidth) * inputChannels;
        for (int c = 0; c < 3; ++c) {
            const int cur = boxLevel(sourceData[i + c], MEDIANCOEFM1);
            if (!(threshold > 0.0f)) {
                destination[i + c] = (float)cur / (float)MEDIANCOEFM1;
                continue;
            }
            const int lo = (int)max((float)cur - 2.0f * threshold, 0.0f);
            const int hi = (int)min((float)cur + 2.0f * threshold, (float)MEDIANCOEFM1);
            float weighted = 0.0f;
            float total = 0.0f;
            for (int l = lo; l <= hi; ++l) {
                const int count = hist[c * 256 + l];
                if (count == 0) continue;
                const int w = min(16, max(0, (int)(32.0f - fabs((float)(cur - l)) * 16.0f / threshold)));
                weighted += (float)(w * l * count);
                total += (float)(w * count);
            }
            destination[i + c] = weighted / max(1.0f, total) / (float)MEDIANCOEFM1;
        }
        if (x + 1 < imageWidth) {
            boxAddColumn(hist, sourceData, max(x - r, 0), y, r, imageWidth, height, inputChannels, MEDIANCOEFM1, -1);
            boxAddColumn(hist, sourceData, min(x + r + 1, imageWidth - 1), y, r, imageWidth, height,
                         inputChannels, MEDIANCOEFM1, 1);
        }
    }
}
)CLC";

const std::string kernel_rgb2yuv = R"CLC(
__kernel void KERNEL_NAME(__global const float* sourceData, __global float* destination)
{
    const int p = get_global_id(0) + get_global_id(1) * (int)get_global_size(0);
    __global const float* s = sourceData + p * INPUT_CHANNELS_1;
    __global float* d = destination + p * INPUT_CHANNELS_1;
    const float r = s[0];
    const float g = s[1];
    const float b = s[2];
    d[0] = 0.299f * r + 0.587f * g + 0.114f * b;
    d[1] = -0.147108f * r - 0.28886f * g + 0.435912f * b + 0.5f;
    d[2] = 0.614777f * r - 0.51499f * g - 0.099978f * b + 0.5f;
}
)CLC";

// Reverses kernel_rgb2yuv on the same pixel indexing: the 0.5 offset is taken off U and V before
// the matrix is applied, and channels past 2 are not written. Nothing is clamped, so results may
// fall outside 0 to 1. A grey pixel (0.5, 0.5, 0.5) gives u = v = 0 and comes back as (0.5, 0.5,
// 0.5). The round trip is close but not exact: white comes back with R = 1 + 1.13983 *
// (-0.000191), about 0.99978.
const std::string kernel_yuv2rgb = R"CLC(
__kernel void KERNEL_NAME(__global const float* sourceData, __global float* destination)
{
    const int p = get_global_id(0) + get_global_id(1) * (int)get_global_size(0);
    __global const float* s = sourceData + p * INPUT_CHANNELS_1;
    __global float* d = destination + p * INPUT_CHANNELS_1;
    const float yl = s[0];
    const float u = s[1] - 0.5f;
    const float v = s[2] - 0.5f;
    d[0] = yl + 1.13983f * v;
    d[1] = yl - 0.39465f * u - 0.58060f * v;
    d[2] = yl + 2.03211f * u;
}
)CLC";

// RGB <-> YUV helpers shared by both mixing texts (no kernel calls them).
#define VELK_MIX_COLOUR_HELPERS                                                       \
    "#ifndef VELK_MIX_COLOUR_HELPERS\n"                                               \
    "#define VELK_MIX_COLOUR_HELPERS\n"                                               \
    "float3 mixRgbToYuv(float3 c)\n"                                                  \
    "{\n"                                                                             \
    "    return (float3)(0.299f * c.x + 0.587f * c.y + 0.114f * c.z,\n"               \
    "                    -0.147108f * c.x - 0.28886f * c.y + 0.435912f * c.z + 0.5f,\n" \
    "                    0.614777f * c.x - 0.51499f * c.y - 0.099978f * c.z + 0.5f);\n" \
    "}\n"                                                                             \
    "float3 mixYuvToRgb(float3 c)\n"                                                  \
    "{\n"                                                                             \
    "    return (float3)(c.x + 1.13983f * (c.z - 0.5f),\n"                            \
    "                    c.x - 0.39465f * (c.y - 0.5f) - 0.58060f * (c.z - 0.5f),\n"  \
    "                    c.x + 2.03211f * (c.y - 0.5f));\n"                           \
    "}\n"                                                                             \
    "#endif\n"

// Detail d of input 2 limited to `limit2`, gated by `gate2`, scaled by
// `mix2`, added to input 1 scaled by `mix1` plus `bias`; dark pixels below
// `blackMask` are blended back toward their source. A limit of zero or below
// lets no detail through.
const std::string kernel_mix2 = "\n" VELK_MIX_COLOUR_HELPERS R"CLC(
__kernel void KERNEL_NAME(__global const float* data1, __global const float* data2,
                          __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth,
                          float mix1, float mix2, float bias, float limit2, float gate2, float blackMask)
{
    const int p = get_global_id(0) + get_global_id(1) * (int)get_global_size(0);
    const float3 src = vload3(p, data1);
    float3 d = vload3(p, data2);
    float m = (d.x + 2.0f * d.y + d.z) * 0.25f;
    if (!(limit2 > 0.0f))
        d = (float3)(0.0f);
    else if (m > limit2 || m < -limit2)
        d *= limit2 / fabs(m);
    m = fabs(d.x + 2.0f * d.y + d.z) * 0.25f;
    if (m < gate2)
        d *= 0.5f;
    else if (m < 2.0f * gate2)
        d *= ((m - 2.0f * gate2) * 1.5f + 2.0f * gate2) / m;
    d *= mix2;
    float3 a = src * mix1 + bias;
    if (blackMask > 0.000001f) {
        const float s = (src.x + 2.0f * src.y + src.z) * 0.25f;
        if (s < blackMask) {
            const float q = s / blackMask;
            const float w = 1.0f - (1.0f - q) * (1.0f - q);
            a = src * (1.0f - w) + a * w;
        }
    }
    vstore3(a + d, p, destination);
}
)CLC";

// Input 1 scaled, biased and brightened, highlights above
// `highlightThreshold` compressed to slope 0.3, then both details added.
const std::string kernel_mix3 = "\n" VELK_MIX_COLOUR_HELPERS R"CLC(
#ifndef VELK_MIX3_HELPERS
#define VELK_MIX3_HELPERS
float mixHighlightCurve(float l, float p)
{
    const float w = 0.2f;
    const float k = 0.3f;
    if (l < p)
        return l;
    if (l > p + w)
        return (l - p) * k + p + w * (1.0f - k) * 0.5f;
    const float u = (l - p) / w;
    const float p1 = p + w * (1.0f + k) * 0.5f;
    const float u2 = u * u;
    const float u3 = u2 * u;
    return (2.0f * u3 - 3.0f * u2 + 1.0f) * p + (u3 - 2.0f * u2 + u) * w
         + (-2.0f * u3 + 3.0f * u2) * p1 + (u3 - u2) * k * w;
}
float mixBrightness(float3 a)
{
    return 0.125f * a.x + 0.5f * a.y + 0.125f * a.z + 0.5f * max(a.x, max(a.y, a.z));
}
#endif
__kernel void KERNEL_NAME(__global const float* data1, __global const float* data2,
                          __global const float* data3, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth,
                          float mix1, float mix2, float mix3, float bias, float brightness,
                          float highlightThreshold)
{
    const int p = get_global_id(0) + get_global_id(1) * (int)get_global_size(0);
    const float3 src = vload3(p, data1);
    const float3 d2 = vload3(p, data2) * mix2;
    const float3 d3 = vload3(p, data3) * mix3;
    float3 a = (src * mix1 + bias) * brightness;
    const float lum = mixBrightness(a);
    a += mixHighlightCurve(lum, highlightThreshold) - lum;
    vstore3(a + d2 + d3, p, destination);
}
)CLC";

#undef VELK_MIX_COLOUR_HELPERS
