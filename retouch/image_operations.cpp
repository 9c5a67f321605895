#include "retouch/image_operations.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "platform/large_buffer.h"
#include "platform/parallel.h"


// The blur must give the same bits as the plain per-channel loops it is
// checked against: every value goes through exactly y = y*m + x*k in single
// precision. The fast version only reorders independent recurrences (several
// rows or columns side by side) and never reassociates one of them.

namespace {

// Values of work below which a pass runs on the calling thread alone.
constexpr size_t kValuesPerThread = 1 << 15;
// Columns (values of a row) blurred side by side in the column pass.
constexpr size_t kColumnBlock = 64;
// Rows blurred side by side in the row pass, for independent recurrences.
constexpr int kRowGroup = 4;

// The backward sweep stops at column `keepFrom`: columns left of it keep
// the forward sweep's values (callers that need only the columns from there).
template <int C, int R>
void blurRowGroup(const float* src, float* dst, size_t width, size_t stride, float k, float m,
                  size_t keepFrom = 0)
{
    float y[R][C];
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c)
            y[r][c] = src[r * stride + c];
    for (size_t x = 0; x < width; ++x) {
        for (int r = 0; r < R; ++r) {
            const float* s = src + r * stride + x * C;
            float* d = dst + r * stride + x * C;
            for (int c = 0; c < C; ++c) {
                y[r][c] = y[r][c] * m + s[c] * k;
                d[c] = y[r][c];
            }
        }
    }
    for (size_t x = width; x-- > keepFrom;) {
        for (int r = 0; r < R; ++r) {
            float* d = dst + r * stride + x * C;
            for (int c = 0; c < C; ++c) {
                y[r][c] = y[r][c] * m + d[c] * k;
                d[c] = y[r][c];
            }
        }
    }
}

// Any channel count: each channel of one row on its own.
void blurRowAnyChannels(const float* src, float* dst, size_t width, size_t channels, float k,
                        float m)
{
    for (size_t c = 0; c < channels; ++c) {
        float y = src[c];
        for (size_t x = 0; x < width; ++x) {
            const size_t i = x * channels + c;
            y = y * m + src[i] * k;
            dst[i] = y;
        }
        for (size_t x = width; x-- > 0;) {
            const size_t i = x * channels + c;
            y = y * m + dst[i] * k;
            dst[i] = y;
        }
    }
}

template <int C>
void blurRowsOf(const float* src, float* dst, size_t width, size_t begin, size_t end, float k,
                float m, size_t keepFrom = 0)
{
    const size_t stride = width * C;
    size_t row = begin;
    for (; row + kRowGroup <= end; row += kRowGroup)
        blurRowGroup<C, kRowGroup>(src + row * stride, dst + row * stride, width, stride, k, m, keepFrom);
    for (; row < end; ++row)
        blurRowGroup<C, 1>(src + row * stride, dst + row * stride, width, stride, k, m, keepFrom);
}

void blurRows(const float* src, float* dst, size_t width, size_t begin, size_t end,
              size_t channels, float k, float m)
{
    switch (channels) {
    case 1: blurRowsOf<1>(src, dst, width, begin, end, k, m); return;
    case 3: blurRowsOf<3>(src, dst, width, begin, end, k, m); return;
    case 4: blurRowsOf<4>(src, dst, width, begin, end, k, m); return;
    default:
        for (size_t row = begin; row < end; ++row) {
            const size_t offset = row * width * channels;
            blurRowAnyChannels(src + offset, dst + offset, width, channels, k, m);
        }
    }
}

// A block of N neighbouring values of every row, each its own column recurrence.
// The backward sweep stops at row `keepFrom`, as the row sweep does.
template <size_t N>
void blurColumnBlock(float* top, size_t stride, size_t height, float k, float m, size_t keepFrom = 0)
{
    float y[N];
    for (size_t l = 0; l < N; ++l)
        y[l] = top[l];
    for (size_t row = 0; row < height; ++row) {
        float* p = top + row * stride;
        for (size_t l = 0; l < N; ++l) {
            y[l] = y[l] * m + p[l] * k;
            p[l] = y[l];
        }
    }
    for (size_t row = height; row-- > keepFrom;) {
        float* p = top + row * stride;
        for (size_t l = 0; l < N; ++l) {
            y[l] = y[l] * m + p[l] * k;
            p[l] = y[l];
        }
    }
}

// The last, narrower block of a row.
void blurColumnTail(float* top, size_t n, size_t stride, size_t height, float k, float m,
                    size_t keepFrom = 0)
{
    float y[kColumnBlock];
    for (size_t l = 0; l < n; ++l)
        y[l] = top[l];
    for (size_t row = 0; row < height; ++row) {
        float* p = top + row * stride;
        for (size_t l = 0; l < n; ++l) {
            y[l] = y[l] * m + p[l] * k;
            p[l] = y[l];
        }
    }
    for (size_t row = height; row-- > keepFrom;) {
        float* p = top + row * stride;
        for (size_t l = 0; l < n; ++l) {
            y[l] = y[l] * m + p[l] * k;
            p[l] = y[l];
        }
    }
}

void blurColumns(float* dst, size_t stride, size_t height, float k, float m)
{
    const size_t blocks = (stride + kColumnBlock - 1) / kColumnBlock;
    const size_t blocksPerThread = std::max<size_t>(1, kValuesPerThread / (kColumnBlock * height));
    parallel::forRanges(blocks, blocksPerThread, [&](size_t begin, size_t end) {
        for (size_t b = begin; b < end; ++b) {
            const size_t first = b * kColumnBlock;
            const size_t n = std::min(kColumnBlock, stride - first);
            if (n == kColumnBlock)
                blurColumnBlock<kColumnBlock>(dst + first, stride, height, k, m);
            else
                blurColumnTail(dst + first, n, stride, height, k, m);
        }
    });
}

}  // namespace

float blurCoefficient(float radius)
{
    const float k = static_cast<float>(std::tan(M_PI / radius * 0.5));
    return std::clamp(k, 0.0f, 1.0f);
}

void blurImage(const float* src, float*& dst, float radius, unsigned width, unsigned height,
               int channels)
{
    if (width == 0 || height == 0 || channels < 1 || src == nullptr || dst == nullptr)
        return;
    const size_t w = width, h = height, c = static_cast<size_t>(channels);
    const size_t rowValues = w * c;
    if (!(radius > 0)) {  // also NaN: nothing to blur with
        if (src != dst)
            std::memmove(dst, src, rowValues * h * sizeof(float));
        return;
    }
    const float k = blurCoefficient(radius);
    const float m = 1.0f - k;

    float* out = dst;
    const size_t rowsPerThread = std::max<size_t>(1, kValuesPerThread / rowValues);
    parallel::forRanges(h, rowsPerThread, [&](size_t begin, size_t end) {
        blurRows(src, out, w, begin, end, c, k, m);
    });
    blurColumns(out, rowValues, h, k, m);
}

namespace {

// Side of the tiles in which TiledBlur computes and keeps the blur.
constexpr size_t kBlurTile = 256;
// What lies beyond a tile's margin weighs less than 2^-kMarginBits in the
// recurrence: far below float rounding for values of the order of 1.
constexpr double kMarginBits = 32.0;

// Pixels after which the recurrence y = y*m + x*k has forgotten where it
// started, to 2^-kMarginBits.
size_t forgettingDistance(float m)
{
    if (!(m > 0.0f))
        return 1;
    if (!(m < 1.0f))
        return SIZE_MAX;
    return static_cast<size_t>(std::ceil(kMarginBits * std::log(2.0) / -std::log(double(m))));
}

// Copies n values, NaN and infinities as 0.
void copyFinite(const float* src, float* dst, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        dst[i] = std::isfinite(src[i]) ? src[i] : 0.0f;
}

}  // namespace

void MappedFloatsRelease::operator()(float* p) const
{
    large_buffer::unmapPages(p, bytes);
}

size_t blurMargin(float radius)
{
    const float k = radius > 0 ? blurCoefficient(radius) : 1.0f;
    return forgettingDistance(1.0f - k);
}

math_utils::Rect blurAround(const float* src, unsigned width, unsigned height, int channels,
                            float radius, const math_utils::Rect& box, std::vector<float>& out)
{
    std::vector<float> work;
    return blurAround(src, width, height, channels, radius, box, out, work);
}

math_utils::Rect blurAround(const float* src, unsigned width, unsigned height, int channels,
                            float radius, const math_utils::Rect& box, std::vector<float>& out,
                            std::vector<float>& work)
{
    const size_t w = width, h = height, c = static_cast<size_t>(std::max(channels, 0));
    const long x0 = std::clamp<long>(box.minX, 0, long(w)), x1 = std::clamp<long>(box.maxX, x0, long(w));
    const long y0 = std::clamp<long>(box.minY, 0, long(h)), y1 = std::clamp<long>(box.maxY, y0, long(h));
    if (src == nullptr || c == 0 || x1 <= x0 || y1 <= y0) {
        out.clear();
        return {int(x0), int(x0), int(y0), int(y0)};
    }
    const size_t margin = blurMargin(radius);
    // Where a margin reaches the image's border the copy starts where the
    // image does.
    const size_t sx0 = size_t(x0) > margin ? size_t(x0) - margin : 0;
    const size_t sx1 = std::min(w, size_t(x1) + std::min(margin, w));
    const size_t sy0 = size_t(y0) > margin ? size_t(y0) - margin : 0;
    const size_t sy1 = std::min(h, size_t(y1) + std::min(margin, h));
    const size_t sw = sx1 - sx0, sh = sy1 - sy0, rowValues = w * c;
    out.resize(sw * sh * c);
    if (!(radius > 0)) {
        for (size_t y = sy0; y < sy1; ++y)
            copyFinite(src + y * rowValues + sx0 * c, out.data() + (y - sy0) * sw * c, sw * c);
        return {int(sx0), int(sx1), int(sy0), int(sy1)};
    }
    // blurImage's recurrences on this thread, each carried only as far as
    // the box needs: every row of the copy forwards, backwards down to the
    // box's first column; then the box's columns alone, backwards down to
    // its first row. Inside the box every value goes through the same steps
    // as in the whole copy's blur. The rows are worked on a transposed copy
    // (column x of the copy holds row x of `work`), where the recurrences of
    // all rows side by side run over neighbouring values, as the columns'
    // do.
    const float k = blurCoefficient(radius), m = 1.0f - k;
    const size_t keepX = size_t(x0) - sx0, keepY = size_t(y0) - sy0, boxW = size_t(x1 - x0);
    const size_t column = sh * c;  // values of one transposed row
    work.resize(sw * column);
    // Bands of rows at a time, so that both sides of the copy run over
    // neighbouring values.
    constexpr size_t kBand = 16;
    for (size_t band = 0; band < sh; band += kBand) {
        const size_t rows = std::min(kBand, sh - band);
        const float* from = src + (sy0 + band) * rowValues + sx0 * c;
        for (size_t x = 0; x < sw; ++x) {
            float* to = work.data() + x * column + band * c;
            for (size_t r = 0; r < rows; ++r, to += c)
                for (size_t ch = 0; ch < c; ++ch) {
                    const float v = from[r * rowValues + x * c + ch];
                    to[ch] = std::isfinite(v) ? v : 0.0f;
                }
        }
    }
    for (size_t first = 0; first < column; first += kColumnBlock) {
        const size_t n = std::min(kColumnBlock, column - first);
        if (n == kColumnBlock)
            blurColumnBlock<kColumnBlock>(work.data() + first, column, sw, k, m, keepX);
        else
            blurColumnTail(work.data() + first, n, column, sw, k, m, keepX);
    }
    float* data = out.data();
    const size_t stride = sw * c;
    for (size_t band = 0; band < sh; band += kBand) {
        const size_t rows = std::min(kBand, sh - band);
        for (size_t x = keepX; x < keepX + boxW; ++x) {
            const float* from = work.data() + x * column + band * c;
            float* to = data + band * stride + x * c;
            for (size_t r = 0; r < rows; ++r, from += c)
                for (size_t ch = 0; ch < c; ++ch)
                    to[r * stride + ch] = from[ch];
        }
    }
    const size_t firstValue = keepX * c, endValue = (keepX + boxW) * c;
    for (size_t first = firstValue; first < endValue; first += kColumnBlock) {
        const size_t n = std::min(kColumnBlock, endValue - first);
        if (n == kColumnBlock)
            blurColumnBlock<kColumnBlock>(data + first, stride, sh, k, m, keepY);
        else
            blurColumnTail(data + first, n, stride, sh, k, m, keepY);
    }
    return {int(sx0), int(sx1), int(sy0), int(sy1)};
}

void TiledBlur::release()
{
    values_.reset();
    valid_.clear();
    source_ = nullptr;
    width_ = height_ = 0;
    channels_ = 0;
}

const float* TiledBlur::update(const float* src, unsigned width, unsigned height, int channels,
                               float radius, const std::vector<math_utils::Rect>& boxes)
{
    if (src == nullptr || width == 0 || height == 0 || channels < 1)
        return nullptr;
    const size_t w = width, h = height, c = static_cast<size_t>(channels);
    const size_t tw = (w + kBlurTile - 1) / kBlurTile, th = (h + kBlurTile - 1) / kBlurTile;
    if (!values_ || src != source_ || width != width_ || height != height_ ||
        channels != channels_ || !(radius == radius_)) {
        release();
        // Tiles never asked for are never touched, so never paged in. On
        // this platform the first touch of a page costs far more than the
        // blur of it: the buffer asks for large pages, a fault per 2 MB.
        const size_t bytes = w * h * c * sizeof(float);
        void* p = large_buffer::mapPages(bytes);
        if (!p)
            return nullptr;
        values_ = std::unique_ptr<float[], MappedFloatsRelease>(static_cast<float*>(p), MappedFloatsRelease{bytes});
        valid_.assign(tw * th, 0);
        source_ = src;
        width_ = width;
        height_ = height;
        channels_ = channels;
        radius_ = radius;
    }
    float* out = values_.get();
    const size_t rowValues = w * c;

    std::vector<size_t> missing;
    std::vector<uint8_t> listed(tw * th, 0);
    for (const math_utils::Rect& r : boxes) {
        const long x0 = std::max(r.minX, 0), y0 = std::max(r.minY, 0);
        const long x1 = std::min<long>(r.maxX, long(w)), y1 = std::min<long>(r.maxY, long(h));
        if (x1 <= x0 || y1 <= y0)
            continue;
        for (size_t ty = size_t(y0) / kBlurTile; ty <= size_t(y1 - 1) / kBlurTile; ++ty)
            for (size_t tx = size_t(x0) / kBlurTile; tx <= size_t(x1 - 1) / kBlurTile; ++tx) {
                const size_t t = ty * tw + tx;
                if (!valid_[t] && !listed[t]) {
                    listed[t] = 1;
                    missing.push_back(t);
                }
            }
    }
    if (missing.empty())
        return out;

    const size_t margin = blurMargin(radius);
    // Work of one tile with its margins, against the whole image's.
    const double tileArea = double(std::min(w, kBlurTile + 2 * std::min(margin, w))) *
                            double(std::min(h, kBlurTile + 2 * std::min(margin, h)));
    if (double(missing.size()) * tileArea * 2.0 > double(w) * double(h)) {
        // Most of the image: blur it whole, as blurImage does.
        parallel::forRanges(h, std::max<size_t>(1, kValuesPerThread / rowValues),
                            [&](size_t begin, size_t end) {
                                copyFinite(src + begin * rowValues, out + begin * rowValues,
                                           (end - begin) * rowValues);
                            });
        blurImage(out, out, radius, width, height, channels);
        std::fill(valid_.begin(), valid_.end(), 1);
        return out;
    }

    // Each tile from its own copy with margins; where a margin reaches the
    // image's border the copy starts where the image does.
    parallel::forRanges(missing.size(), 1, [&](size_t begin, size_t end) {
        std::vector<float> scratch, work;
        for (size_t i = begin; i < end; ++i) {
            const size_t tx = missing[i] % tw, ty = missing[i] / tw;
            const size_t x0 = tx * kBlurTile, x1 = std::min(w, x0 + kBlurTile);
            const size_t y0 = ty * kBlurTile, y1 = std::min(h, y0 + kBlurTile);
            const math_utils::Rect grown =
                blurAround(src, width, height, channels, radius,
                           {int(x0), int(x1), int(y0), int(y1)}, scratch, work);
            const size_t sx0 = size_t(grown.minX), sy0 = size_t(grown.minY);
            const size_t sw = size_t(grown.maxX - grown.minX);
            for (size_t y = y0; y < y1; ++y)
                std::memcpy(out + y * rowValues + x0 * c,
                            scratch.data() + ((y - sy0) * sw + (x0 - sx0)) * c,
                            (x1 - x0) * c * sizeof(float));
        }
    });
    for (size_t t : missing)
        valid_[t] = 1;
    return out;
}

void subtractImage(image_template<float> a, image_template<float> b, image_template<float>& out)
{
    if (a.data == nullptr || b.data == nullptr || out.data == nullptr)
        return;
    if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
        out.width != a.width || out.height != a.height)
        return;
    const size_t pixels = a.pixelCount();
    if (a.channels == 3 && out.channels == 4) {
        for (size_t p = 0; p < pixels; ++p) {
            const float* pa = a.data + p * 3;
            const float* pb = b.data + p * 3;
            float* po = out.data + p * 4;
            po[0] = pa[0] - pb[0];
            po[1] = pa[1] - pb[1];
            po[2] = pa[2] - pb[2];
            po[3] = 1.0f;
        }
        return;
    }
    if (out.channels != a.channels)
        return;
    const size_t n = a.valueCount();
    for (size_t i = 0; i < n; ++i)
        out.data[i] = a.data[i] - b.data[i];
}

void imageMinBlur(float* weights, math_utils::Rect window, float value)
{
    if (weights == nullptr)
        return;
    const long w = static_cast<long>(window.maxX) - window.minX;
    const long h = static_cast<long>(window.maxY) - window.minY;
    if (w < 3 || h < 3)
        return;
    for (long x = 1; x < w - 1; ++x) {
        for (long y = 1; y < h - 1; ++y) {
            if (!(weights[y * w + x] < value))
                continue;
            for (long dy = -1; dy <= 1; ++dy) {
                float* row = weights + (y + dy) * w + x;
                for (long dx = -1; dx <= 1; ++dx) {
                    if ((dx != 0 || dy != 0) && row[dx] == 1.0f)
                        row[dx] = value;
                }
            }
        }
    }
}

namespace {

// Source range [first, last) behind each target position along one axis:
// boxes that tile the source when the target is not larger, else the nearest
// source position.
struct Span {
    int first;
    int last;
};

std::vector<Span> boxSpans(int sourceSize, int targetSize)
{
    std::vector<Span> spans(static_cast<size_t>(targetSize));
    const int64_t s = sourceSize, t = targetSize;
    if (targetSize > sourceSize) {
        for (int64_t i = 0; i < t; ++i) {
            const int nearest = static_cast<int>(std::min(s - 1, ((2 * i + 1) * s) / (2 * t)));
            spans[i] = {nearest, nearest + 1};
        }
        return spans;
    }
    int previous = 0;
    for (int64_t i = 0; i < t; ++i) {
        const int end = static_cast<int>(std::max<int64_t>(1, ((i + 1) * s) / t));
        spans[i] = {previous, end};
        previous = end;
    }
    return spans;
}

}  // namespace

namespace {

// One display pixel: the mean of the source box behind it, alpha 1.0.
inline void displayPixel(const image_template<float>& src, size_t srcStride, size_t sc, const Span& xs,
                         const Span& ys, float* d)
{
    double sum[3] = {0, 0, 0};
    for (int y = ys.first; y < ys.last; ++y) {
        const float* s = src.data + static_cast<size_t>(y) * srcStride;
        for (int x = xs.first; x < xs.last; ++x) {
            const float* p = s + static_cast<size_t>(x) * sc;
            sum[0] += p[0];
            sum[1] += p[1];
            sum[2] += p[2];
        }
    }
    const double count = double(ys.last - ys.first) * (xs.last - xs.first);
    d[0] = static_cast<float>(sum[0] / count);
    d[1] = static_cast<float>(sum[1] / count);
    d[2] = static_cast<float>(sum[2] / count);
    d[3] = 1.0f;
}

bool displayShapesFit(const image_template<float>& src, const image_template<float>& dst)
{
    return !src.empty() && !dst.empty() && src.channels >= 3 && dst.channels >= 4;
}

// Target positions [first, end) whose spans meet the source range [from, to).
std::pair<size_t, size_t> spansMeeting(const std::vector<Span>& spans, int from, int to)
{
    const auto first = std::partition_point(spans.begin(), spans.end(),
                                            [from](const Span& s) { return s.last <= from; });
    const auto end = std::partition_point(first, spans.end(), [to](const Span& s) { return s.first < to; });
    return {size_t(first - spans.begin()), size_t(end - spans.begin())};
}

}  // namespace

void ResizeImageForDisplay34(const image_template<float>& src, image_template<float>& dst)
{
    if (!displayShapesFit(src, dst))
        return;
    const size_t sc = static_cast<size_t>(src.channels);
    const size_t dc = static_cast<size_t>(dst.channels);
    if (src.width == dst.width && src.height == dst.height) {
        const size_t pixels = src.pixelCount();
        for (size_t p = 0; p < pixels; ++p) {
            const float* s = src.data + p * sc;
            float* d = dst.data + p * dc;
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = 1.0f;
        }
        return;
    }
    const std::vector<Span> xs = boxSpans(src.width, dst.width);
    const std::vector<Span> ys = boxSpans(src.height, dst.height);
    const size_t srcStride = static_cast<size_t>(src.width) * sc;
    const size_t rowsPerThread =
        std::max<size_t>(1, kValuesPerThread / (static_cast<size_t>(dst.width) * dc));
    parallel::forRanges(static_cast<size_t>(dst.height), rowsPerThread, [&](size_t begin, size_t end) {
        for (size_t j = begin; j < end; ++j) {
            float* d = dst.data + j * static_cast<size_t>(dst.width) * dc;
            for (const Span& xspan : xs) {
                displayPixel(src, srcStride, sc, xspan, ys[j], d);
                d += dc;
            }
        }
    });
}

void ResizeImageForDisplay34(const image_template<float>& src, image_template<float>& dst,
                             const std::vector<math_utils::Rect>& boxes)
{
    if (!displayShapesFit(src, dst))
        return;
    const size_t sc = static_cast<size_t>(src.channels);
    const size_t dc = static_cast<size_t>(dst.channels);
    const size_t srcStride = static_cast<size_t>(src.width) * sc;
    const size_t dstStride = static_cast<size_t>(dst.width) * dc;
    const std::vector<Span> xs = boxSpans(src.width, dst.width);
    const std::vector<Span> ys = boxSpans(src.height, dst.height);
    for (const math_utils::Rect& box : boxes) {
        const int x0 = std::max(box.minX, 0), x1 = std::min(box.maxX, src.width);
        const int y0 = std::max(box.minY, 0), y1 = std::min(box.maxY, src.height);
        if (x1 <= x0 || y1 <= y0)
            continue;
        const auto [i0, i1] = spansMeeting(xs, x0, x1);
        const auto [j0, j1] = spansMeeting(ys, y0, y1);
        if (i1 <= i0 || j1 <= j0)
            continue;
        const size_t rowsPerThread = std::max<size_t>(1, kValuesPerThread / ((i1 - i0) * dc));
        parallel::forRanges(j1 - j0, rowsPerThread, [&](size_t begin, size_t end) {
            for (size_t j = j0 + begin; j < j0 + end; ++j)
                for (size_t i = i0; i < i1; ++i)
                    displayPixel(src, srcStride, sc, xs[i], ys[j], dst.data + j * dstStride + i * dc);
        });
    }
}
