/*
 * Runs the per-pixel stages over float image records: the high-pass of the probability map, the
 * weighted mix of its two channels, the threshold into a byte label map, the brush-mask blend and
 * the preview painter. Work is split either by runInStageThreads, which hands each of
 * kStageThreads parts the contiguous range stageChunk gives it, or by parallel::forRanges over row
 * or block-row ranges. Each part writes only its own slice of the output and hands its partial
 * result back through its own slot or under a mutex. MolesMix is the one place the two channels
 * are weighted, so the mix buffer, both thresholds and BlockThreshold agree value for value.
 * BlockThreshold keeps per-block maxima and a dirty grid between runs and uses the whole-map
 * threshold on its first run after a reset.
 */
#include "retouch/pipeline_stages.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <mutex>
#include <vector>

#include "platform/parallel.h"

#include "retouch/image_operations.h"

namespace pipeline {

IndexRange stageChunk(size_t count, int part)
{
    // Rounds up so ten parts always cover count; e.g. count 25 gives chunk 3, so part 8 is [24,
    // 25) and part 9 is [25, 25), empty.
    const size_t chunk = (count + kStageThreads - 1) / kStageThreads;
    IndexRange range;
    range.begin = std::min(static_cast<size_t>(part) * chunk, count);
    range.end = std::min(range.begin + chunk, count);
    return range;
}

void runInStageThreads(size_t count,
                       const std::function<void(int part, size_t begin, size_t end)>& body)
{
    std::vector<std::thread> threads;
    threads.reserve(kStageThreads);
    // Every part is started before any is joined, so the parts run side by side and the calling
    // thread only waits in the join loop.
    for (int part = 0; part < kStageThreads; ++part) {
        const IndexRange range = stageChunk(count, part);
        try {
            threads.emplace_back(body, part, range.begin, range.end);
        } catch (const std::system_error&) {
            // The inline run blocks this loop, so later parts start only after it returns; the
            // result is the same, only less parallel.
            body(part, range.begin, range.end);  // no thread to be had: do this part here
        }
    }
    for (std::thread& t : threads)
        t.join();
}

bool highPassProbabilityMap(image_template<float>& map)
{
    if (map.empty())
        return false;
    // The blur needs a separate buffer of the same shape because blurImage reads the source while
    // it writes the output.
    image_template<float> blurred(map.width, map.height, map.channels);
    if (blurred.empty())
        return false;
    blurImage(map.data, blurred.data, kHighPassRadius, static_cast<unsigned>(map.width),
              static_cast<unsigned>(map.height), map.channels);
    // Output and first input are the same image, so the subtraction is done pixel by pixel in
    // place.
    subtractImage(map, blurred, map);
    // Frees the blurred copy now rather than at scope exit.
    blurred.release();
    return true;
}

namespace {

// The mix of the blemish and moles channels at one pixel.
struct MolesMix {
    // The moles weight; NaN is mapped to 0 on its own because std::clamp passes NaN through
    // unchanged.
    float k;
    // Stored once so each pixel costs two multiplies and an add.
    float keep;
    explicit MolesMix(float molesFraction)
        : k(std::isnan(molesFraction) ? 0.0f : std::clamp(molesFraction, 0.0f, 1.0f)), keep(1.0f - k)
    {
    }
    // v points at one interleaved pixel: v[0] is the blemish channel, v[1] the moles channel.
    float operator()(const float* v) const { return v[0] * keep + v[1] * k; }
};

}  // namespace

bool mixMolesChannel(const image_template<float>& twoChannelMap, float molesFraction,
                     image_template<float>& mixed)
{
    if (twoChannelMap.empty() || twoChannelMap.channels != 2)
        return false;
    if (!mixed.allocate(twoChannelMap.width, twoChannelMap.height, 1))
        return false;
    const MolesMix mix(molesFraction);
    const size_t n = twoChannelMap.pixelCount();
    const float* src = twoChannelMap.data;
    for (size_t i = 0; i < n; ++i)
        mixed.data[i] = mix(src + 2 * i);
    mixed.data[n] = 0.0f;
    return true;
}

float blemishThreshold(float sensitivity)
{
    const float a = std::isnan(sensitivity) ? 0.0f : std::clamp(sensitivity, 0.0f, 1.0f);
    // Example: sensitivity 0.8 gives 1 - 0.8 + 0.05 = 0.25; sensitivity 1 gives 0.05, so even full
    // sensitivity leaves a margin above 0.
    return 1.0f - a + 0.05f;
}

namespace {

// One index range of the threshold over value(i); returns the largest value
// it marked (0 when none).
template <typename Value>
float ElementThreadBlemishThreshold(const Value& value, float threshold, BlemishLabel* labels,
                                    size_t begin, size_t end)
{
    // Starting at 0 means a part reports a find only when it marks a value above 0.
    float top = 0.0f;
    for (size_t i = begin; i < end; ++i) {
        const float v = value(i);
        if (v > threshold) {
            // Every index in the range is written, so labels from an earlier run never survive
            // here.
            labels[i] = kThresholdMark;
            top = std::max(top, v);
        } else {
            labels[i] = 0;
        }
    }
    return top;
}

template <typename Value>
bool thresholdInStageThreads(const Value& value, float threshold,
                             BlemishLabelMap& labels)
{
    const size_t n = labels.pixelCount();
    // One largest marked value per part, written only by that part's thread.
    float largest[kStageThreads] = {};
    runInStageThreads(n, [&](int part, size_t begin, size_t end) {
        largest[part] = ElementThreadBlemishThreshold(value, threshold, labels.data, begin, end);
    });
    // Read only after runInStageThreads has joined every thread.
    return std::any_of(std::begin(largest), std::end(largest), [](float v) { return v > 0.0f; });
}

bool sameSizes(const image_template<float>& map, const BlemishLabelMap& labels)
{
    // Only the label map's width and height are compared; the map may carry any channel count of
    // at least 1.
    return labels.data != nullptr && map.data != nullptr && map.channels >= 1 &&
           map.width == labels.width && map.height == labels.height;
}

}  // namespace

bool thresholdBlemishes(const image_template<float>& map, float threshold,
                        BlemishLabelMap& labels)
{
    if (!sameSizes(map, labels))
        return false;
    const size_t stride = static_cast<size_t>(map.channels);
    const float* data = map.data;
    // With stride equal to the channel count, data[i * stride] is the first channel of pixel i.
    return thresholdInStageThreads([data, stride](size_t i) { return data[i * stride]; },
                                   threshold, labels);
}

bool thresholdMixedBlemishes(const image_template<float>& twoChannelMap, float molesFraction,
                             float threshold, BlemishLabelMap& labels)
{
    if (!sameSizes(twoChannelMap, labels) || twoChannelMap.channels != 2)
        return false;
    const MolesMix mix(molesFraction);
    const float* data = twoChannelMap.data;
    // The mix is captured by value, so every thread evaluates the same weights.
    return thresholdInStageThreads([data, mix](size_t i) { return mix(data + 2 * i); }, threshold,
                                   labels);
}

void BlockThreshold::reset()
{
    // With both flags false the next run rebuilds the maxima and thresholds the whole label map.
    mapKnown_ = false;
    labelsKnown_ = false;
    largest_.clear();
    dirty_.clear();
    labelsData_ = nullptr;
}

bool BlockThreshold::run(const image_template<float>& map, float molesFraction, float threshold,
                         BlemishLabelMap& labels)
{
    if (!sameSizes(map, labels))
        return false;
    const size_t w = static_cast<size_t>(map.width), h = static_cast<size_t>(map.height);
    const size_t stride = static_cast<size_t>(map.channels);
    const bool mixed = map.channels == 2;
    // Example: a 130-pixel-wide map with kBlock 64 gives bx = (130 + 63) / 64 = 3.
    const size_t bx = (w + kBlock - 1) / kBlock, by = (h + kBlock - 1) / kBlock;
    // A different label buffer or block grid makes the stored dirty grid and maxima useless, so
    // all state is dropped.
    if (labels.data != labelsData_ || bx != blocksX_ || by != blocksY_)
        reset();
    blocksX_ = bx;
    blocksY_ = by;
    labelsData_ = labels.data;
    const size_t perBlock = mixed ? 2 : 1;
    if (!mapKnown_) {
        // Largest value per block and channel; NaN never passes a threshold.
        largest_.assign(bx * by * perBlock, -INFINITY);
        // Ranges are whole block rows, so no two threads update the same entry of largest_.
        parallel::forRanges(by, 1, [&](size_t firstRow, size_t endRow) {
            for (size_t b = firstRow; b < endRow; ++b)
                for (size_t y = b * kBlock; y < std::min(h, (b + 1) * kBlock); ++y) {
                    const float* row = map.data + y * w * stride;
                    for (size_t x = 0; x < w; ++x) {
                        // Entry (block row b, block column x / kBlock), with perBlock floats per
                        // block.
                        float* top = largest_.data() + (b * bx + x / kBlock) * perBlock;
                        for (size_t c = 0; c < perBlock; ++c)
                            if (row[x * stride + c] > top[c])
                                top[c] = row[x * stride + c];
                    }
                }
        });
        mapKnown_ = true;
    }
    // A block can hold a mark only when its largest values pass: the mix
    // (and its rounding) grows with each channel, so the mix of the largest
    // values bounds every pixel's that can pass. A channel of weight 0 adds
    // at most 0 to a pixel that passes (an infinite value makes NaN there).
    const MolesMix mix(molesFraction);
    auto bound = [&](const float* top) {
        if (!mixed)
            return top[0];
        // A weight of 0 adds 0 here, so an infinite maximum cannot turn the bound into NaN.
        const float keep = mix.keep > 0.0f ? top[0] * mix.keep : 0.0f;
        const float moles = mix.k > 0.0f ? top[1] * mix.k : 0.0f;
        return keep + moles;
    };
    std::vector<uint8_t> marks(bx * by, 0);
    for (size_t b = 0; b < bx * by; ++b)
        marks[b] = bound(largest_.data() + b * perBlock) > threshold ? 1 : 0;
    // Found, as the whole-map threshold has it: the largest marked value is
    // above 0.
    bool found = false;
    std::mutex foundLock;
    if (!labelsKnown_) {
        // On the first run the whole label map is thresholded, which also zeroes every pixel not
        // marked.
        found = mixed ? thresholdMixedBlemishes(map, molesFraction, threshold, labels)
                      : thresholdBlemishes(map, threshold, labels);
    } else {
        // Blocks that may mark something are thresholded; blocks that hold
        // something from before and can mark nothing are cleared.
        parallel::forRanges(by, 1, [&](size_t firstRow, size_t endRow) {
            // Per range, merged into found under the lock once, when the range ends.
            float top = 0.0f;
            for (size_t b = firstRow; b < endRow; ++b)
                for (size_t x0b = 0; x0b < bx; ++x0b) {
                    const size_t block = b * bx + x0b;
                    // A block that is neither marked nor dirty already holds only zeros from the
                    // last run, so it is skipped.
                    if (!marks[block] && !dirty_[block])
                        continue;
                    const size_t x0 = x0b * kBlock, x1 = std::min(w, x0 + kBlock);
                    for (size_t y = b * kBlock; y < std::min(h, (b + 1) * kBlock); ++y) {
                        BlemishLabel* out = labels.data + y * w;
                        if (!marks[block]) {
                            // A dirty block that can mark nothing is cleared to zero.
                            std::fill(out + x0, out + x1, BlemishLabel(0));
                            continue;
                        }
                        const float* row = map.data + y * w * stride;
                        for (size_t x = x0; x < x1; ++x) {
                            // The same MolesMix as thresholdMixedBlemishes, so a pixel gets the
                            // same label either way.
                            const float v = mixed ? mix(row + 2 * x) : row[x * stride];
                            if (v > threshold) {
                                out[x] = kThresholdMark;
                                top = std::max(top, v);
                            } else {
                                out[x] = 0;
                            }
                        }
                    }
                }
            const std::lock_guard<std::mutex> hold(foundLock);
            found = found || top > 0.0f;
        });
    }
    // What the run may leave non-zero: the marked blocks and, for the
    // dilation, their neighbours.
    dirty_.assign(bx * by, 0);
    // Each marked block marks itself and its up to eight neighbours dirty; e.g. a mark in block
    // (0, 0) dirties blocks (0..1, 0..1).
    for (size_t b = 0; b < by; ++b)
        for (size_t a = 0; a < bx; ++a) {
            if (!marks[b * bx + a])
                continue;
            for (size_t nb = b > 0 ? b - 1 : 0; nb <= std::min(by - 1, b + 1); ++nb)
                for (size_t na = a > 0 ? a - 1 : 0; na <= std::min(bx - 1, a + 1); ++na)
                    dirty_[nb * bx + na] = 1;
        }
    // From here on run writes only marked or dirty blocks until a reset.
    labelsKnown_ = true;
    return found;
}

math_utils::Rect blendWithBrushMask(const image_template<float>& photo, const unsigned char* brushMask,
                                    image_template<float>& result)
{
    if (brushMask == nullptr || photo.data == nullptr || result.data == nullptr ||
        photo.width != result.width || photo.height != result.height || photo.channels != 3 ||
        result.channels != 3)
        return {};
    const size_t w = static_cast<size_t>(photo.width), h = static_cast<size_t>(photo.height);
    const float* src = photo.data;
    float* dst = result.data;
    std::mutex rowsLock;
    // Start past the end so a range with no blended row leaves them unchanged.
    size_t firstRow = h, endRow = 0;  // rows that hold a byte below 255
    // Ranges hold about 65536 pixels; e.g. a width of 1000 gives 65 rows per range, and any width
    // gives at least 1.
    parallel::forRanges(h, std::max<size_t>(1, (size_t(1) << 16) / w), [&](size_t begin, size_t end) {
        size_t first = h, last = 0;
        for (size_t y = begin; y < end; ++y) {
            bool blended = false;
            for (size_t i = y * w; i < (y + 1) * w; ++i) {
                const unsigned char b = brushMask[i];
                // A byte of 255 keeps the repair as it is, so the pixel is skipped.
                if (b == 255)
                    continue;
                blended = true;
                const float f = b / 255.0f;
                const float keep = 1.0f - f;
                for (size_t c = 0; c < 3; ++c)
                    dst[3 * i + c] = dst[3 * i + c] * f + src[3 * i + c] * keep;
            }
            if (blended) {
                first = std::min(first, y);
                last = y + 1;
            }
        }
        // Each range merges its row span once, under the lock.
        const std::lock_guard<std::mutex> hold(rowsLock);
        firstRow = std::min(firstRow, first);
        endRow = std::max(endRow, last);
    });
    // No row held a byte below 255.
    if (endRow <= firstRow)
        return {};
    return {0, photo.width, static_cast<int>(firstRow), static_cast<int>(endRow)};
}

namespace {

// One row range of the false-colour preview; see paintFalseColourPreview.
void ElementThreadMolesPreview(const image_template<float>& photo,
                               const image_template<float>& netOutput,
                               const BlemishLabelMap& labels,
                               const unsigned char* brushMask, image_template<float>& display,
                               size_t firstRow, size_t endRow)
{
    const int64_t W = photo.width;
    const int64_t H = photo.height;
    const int64_t dw = display.width;
    const int64_t dh = display.height;
    const bool hasMoles = netOutput.data != nullptr && netOutput.channels >= 2 &&
                          netOutput.width == photo.width && netOutput.height == photo.height;
    const size_t outChannels = hasMoles ? static_cast<size_t>(netOutput.channels) : 0;
    const float* rgb = photo.data;

    // Each range starts from the source row its first display row maps to, so ranges need no state
    // from each other.
    int64_t sy0 = (H * static_cast<int64_t>(firstRow)) / dh;
    for (size_t y = firstRow; y < endRow; ++y) {
        // Example: H 1000 and dh 300 give display row 0 the source rows [0, 3); the max with 1
        // keeps the first box from ending at row 0 when the display is taller than the photo.
        const int64_t sy1 = std::min(std::max((H * static_cast<int64_t>(y + 1)) / dh, int64_t{1}), H);
        float* out = display.data + y * static_cast<size_t>(dw) * 4;
        int64_t sx0 = 0;
        for (int64_t x = 0; x < dw; ++x, out += 4) {
            const int64_t sx1 = std::min(std::max(((x + 1) * W) / dw, int64_t{1}), W);
            // The top-left pixel of the box; a box that covers no pixel stands
            // for its nearest one.
            const int64_t px = std::min(sx0, W - 1);
            const int64_t py = std::min(sy0, H - 1);
            double greenSum = 0.0;
            size_t count = 0;
            for (int64_t sy = sy0; sy < sy1; ++sy) {
                const float* row = rgb + static_cast<size_t>(sy * W) * 3;
                for (int64_t sx = sx0; sx < sx1; ++sx)
                    greenSum += row[sx * 3 + 1];
                // Zero for an empty box, and then the box's nearest pixel is used instead.
                count += static_cast<size_t>(std::max<int64_t>(sx1 - sx0, 0));
            }
            const size_t p = static_cast<size_t>(py * W + px);
            // The box's mean green, or the nearest pixel's own green when the box is empty.
            const float g = count > 0 ? static_cast<float>(greenSum / count) : rgb[p * 3 + 1];
            const float f = brushMask[p] / 255.0f;
            // The label is scaled by the brush factor, so a brushed-out area shows no mark.
            const float s = static_cast<float>(labels.data[p]) / 255.0f * f;
            bool mole = false;
            if (hasMoles) {
                const float* v = netOutput.data + p * outChannels;
                // Only the last channel counts as moles; without a valid network output no pixel
                // is a mole.
                mole = 0.5f * v[0] < v[outChannels - 1];
            }
            // m zeroes red and blue for a mole: s of 1 gives (0, 1, 0) green, a marked non-mole
            // gives (1, 1, 1) white, and s of 0 gives (g, 0, 0).
            const float m = mole ? 0.0f : 1.0f;
            float r = g * (1.0f - s) + m * s;
            float gr = s;
            float b = m * s;
            if (f < 1.0f) {
                r = r * f + g * (1.0f - f);
                gr = b = g * (1.0f - f) + r * f;
            }
            out[0] = r;
            out[1] = gr;
            out[2] = b;
            out[3] = 1.0f;
            sx0 = sx1;
        }
        sy0 = sy1;
    }
}

}  // namespace

void paintFalseColourPreview(const image_template<float>& photo,
                             const image_template<float>& netOutput,
                             const BlemishLabelMap& labels,
                             const unsigned char* brushMask, image_template<float>& display)
{
    // netOutput is not checked here; the row painter works without it and then marks no moles.
    if (photo.empty() || photo.channels != 3 || display.empty() || display.channels != 4 ||
        brushMask == nullptr || labels.data == nullptr || labels.width != photo.width ||
        labels.height != photo.height)
        return;
    runInStageThreads(static_cast<size_t>(display.height), [&](int, size_t begin, size_t end) {
        // With fewer display rows than parts, the surplus parts get empty ranges and do nothing.
        if (begin < end)
            ElementThreadMolesPreview(photo, netOutput, labels, brushMask, display, begin, end);
    });
}

}  // namespace pipeline
