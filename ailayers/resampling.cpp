#include "ailayers/resampling.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/parallel.h"

namespace {

// Target pixels below which a resampling stays on the calling thread.
constexpr size_t kPixelsPerThread = size_t(1) << 15;

long long clampIndex(long long v, long long size)
{
    return std::min(std::max(v, 0LL), size - 1);
}

// Row terms of one target row of the bilinear resize.
struct BilinearRow {
    size_t upper;  // source row index of A
    size_t lower;  // source row index of B
    float wy;
};

// Column terms of one target column: the same in every row.
struct BilinearColumn {
    size_t left;
    size_t right;
    float wx;
    float keepX;  // 1 - wx
};

BilinearRow bilinearRow(int y, float sy, int srcHeight)
{
    // Rows above row 0 keep their negative fraction: they extrapolate the
    // slope between rows 0 and 1.
    const float fy = static_cast<float>(y) * sy - 0.25f;
    const int ry = std::max(0, static_cast<int>(std::floor(fy)));
    BilinearRow r;
    r.wy = fy - static_cast<float>(ry);
    r.upper = static_cast<size_t>(std::min(ry, srcHeight - 1));
    r.lower = static_cast<size_t>(std::min(ry + 1, srcHeight - 1));
    return r;
}

BilinearColumn bilinearColumn(int x, float sx, int srcWidth)
{
    // Columns left of column 0 take both samples from column 0.
    const float fx = static_cast<float>(x) * sx - 0.25f;
    const int ix = static_cast<int>(std::floor(fx));
    BilinearColumn c;
    c.wx = fx - static_cast<float>(ix);
    c.keepX = 1.0f - c.wx;
    c.left = static_cast<size_t>(std::min(std::max(ix, 0), srcWidth - 1));
    c.right = static_cast<size_t>(std::min(ix + 1, srcWidth - 1));
    return c;
}

// One target row of the bilinear resize over `columns`, CH channels (0: `ch`
// at run time). The weights are the products of the row's and the column's
// terms, each sample weighted and added in the same order at every pixel.
template <size_t CH>
void bilinearTargetRow(const float* a, const float* b, float wy, const std::vector<BilinearColumn>& columns,
                       size_t ch, float* o)
{
    const size_t n = CH ? CH : ch;
    const float keepY = 1.0f - wy;
    for (const BilinearColumn& col : columns) {
        const float w00 = keepY * col.keepX;  // A0
        const float w10 = wy * col.keepX;     // B0
        const float w01 = col.wx * keepY;     // A1
        const float w11 = wy * col.wx;        // B1
        const float* a0 = a + col.left * n;
        const float* a1 = a + col.right * n;
        const float* b0 = b + col.left * n;
        const float* b1 = b + col.right * n;
        for (size_t c = 0; c < n; ++c)
            o[c] = ((a0[c] * w00 + b0[c] * w10) + a1[c] * w01) + b1[c] * w11;
        o += n;
    }
}

}  // namespace

void imageDownscaleIntegral(const image_template<float>& src, image_template<float> dst, int k)
{
    if (dst.width == 0 || dst.height == 0 || src.channels < 1)
        return;
    const size_t ch = static_cast<size_t>(src.channels);
    const size_t srcW = static_cast<size_t>(src.width);
    const size_t dstW = static_cast<size_t>(dst.width);
    const float f = (1.0f / static_cast<float>(k)) / static_cast<float>(k);
    for (size_t y = 0; y < static_cast<size_t>(dst.height); ++y) {
        float* out = dst.data + y * dstW * ch;
        for (size_t x = 0; x < dstW; ++x) {
            for (size_t c = 0; c < ch; ++c) {
                float sum = 0.0f;
                for (size_t dx = 0; dx < static_cast<size_t>(k); ++dx)
                    for (size_t dy = 0; dy < static_cast<size_t>(k); ++dy)
                        sum += src.data[((y * k + dy) * srcW + x * k + dx) * ch + c];
                out[x * ch + c] = sum * f;
            }
        }
    }
}

void imageDownscaleIntegralClamped(const image_template<float>& image, long long x0, long long y0,
                                   int k, image_template<float> dst)
{
    if (dst.width == 0 || dst.height == 0 || image.channels < 1 || image.width < 1 ||
        image.height < 1)
        return;
    const size_t ch = static_cast<size_t>(image.channels);
    const size_t imgW = static_cast<size_t>(image.width);
    const size_t dstW = static_cast<size_t>(dst.width);
    const size_t kk = static_cast<size_t>(k);
    const float f = (1.0f / static_cast<float>(k)) / static_cast<float>(k);

    // Offsets of the clamped source columns, once per run.
    std::vector<size_t> column(dstW * kk);
    for (size_t x = 0; x < dstW; ++x)
        for (size_t dx = 0; dx < kk; ++dx)
            column[x * kk + dx] = static_cast<size_t>(clampIndex(
                                      x0 + static_cast<long long>(x * kk + dx), image.width)) *
                                  ch;
    // Target rows are independent: reduced side by side.
    const size_t rowsPerThread = std::max<size_t>(1, kPixelsPerThread / std::max<size_t>(1, dstW * kk * kk));
    parallel::forRanges(static_cast<size_t>(dst.height), rowsPerThread, [&](size_t firstRow, size_t endRow) {
        std::vector<const float*> row(kk);
        for (size_t y = firstRow; y < endRow; ++y) {
            for (size_t dy = 0; dy < kk; ++dy)
                row[dy] = image.data +
                          static_cast<size_t>(clampIndex(y0 + static_cast<long long>(y * kk + dy),
                                                         image.height)) *
                              imgW * ch;
            float* out = dst.data + y * dstW * ch;
            for (size_t x = 0; x < dstW; ++x) {
                const size_t* cols = &column[x * kk];
                for (size_t c = 0; c < ch; ++c) {
                    // Same summation order as imageDownscaleIntegral: column by
                    // column, within a column row by row.
                    float s = 0.0f;
                    for (size_t dx = 0; dx < kk; ++dx)
                        for (size_t dy = 0; dy < kk; ++dy)
                            s += row[dy][cols[dx] + c];
                    out[x * ch + c] = s * f;
                }
            }
        }
    });
}

void imageUpscaleBilinearBlock(const float* src, int srcWidth, int srcHeight, int dstWidth,
                               int dstHeight, int channels, int blockX, int blockY, int blockWidth,
                               int blockHeight, float* out, size_t outRowPixels)
{
    if (dstHeight < 1 || dstWidth < 1 || channels < 1 || blockWidth < 1 || blockHeight < 1)
        return;
    const size_t ch = static_cast<size_t>(channels);
    const size_t srcRow = static_cast<size_t>(srcWidth) * ch;
    const float sx = static_cast<float>(srcWidth) / static_cast<float>(dstWidth);
    const float sy = static_cast<float>(srcHeight) / static_cast<float>(dstHeight);
    // The column terms are the same in every row: made once.
    std::vector<BilinearColumn> columns(static_cast<size_t>(blockWidth));
    for (int bx = 0; bx < blockWidth; ++bx)
        columns[static_cast<size_t>(bx)] = bilinearColumn(blockX + bx, sx, srcWidth);
    // Target rows are independent: enlarged side by side.
    const size_t rowsPerThread = std::max<size_t>(1, kPixelsPerThread / static_cast<size_t>(blockWidth));
    parallel::forRanges(static_cast<size_t>(blockHeight), rowsPerThread, [&](size_t firstRow, size_t endRow) {
        for (int by = int(firstRow); by < int(endRow); ++by) {
            const BilinearRow r = bilinearRow(blockY + by, sy, srcHeight);
            const float* a = src + r.upper * srcRow;
            const float* b = src + r.lower * srcRow;
            float* o = out + static_cast<size_t>(by) * outRowPixels * ch;
            if (ch == 2)
                bilinearTargetRow<2>(a, b, r.wy, columns, ch, o);
            else if (ch == 3)
                bilinearTargetRow<3>(a, b, r.wy, columns, ch, o);
            else
                bilinearTargetRow<0>(a, b, r.wy, columns, ch, o);
        }
    });
}

void imageUpscaleBilinear(const float* src, float* dst, int srcWidth, int srcHeight, int dstWidth,
                          int dstHeight, int channels)
{
    imageUpscaleBilinearBlock(src, srcWidth, srcHeight, dstWidth, dstHeight, channels, 0, 0,
                              dstWidth, dstHeight, dst, static_cast<size_t>(dstWidth));
}

bool imageNonDestructiveDownscale(const image_template<float>& src, int k,
                                  image_template<float>& reduced, image_template<float>& residual)
{
    const int rw = src.width / k;
    const int rh = src.height / k;
    if (!reduced.allocate(rw, rh, src.channels))
        return false;
    if (!residual.allocate(src.width, src.height, src.channels)) {
        reduced.release();
        return false;
    }
    imageDownscaleIntegral(src, reduced, k);
    imageUpscaleBilinear(reduced.data, residual.data, rw, rh, src.width, src.height, src.channels);
    const size_t n = src.valueCount();
    for (size_t i = 0; i < n; ++i)
        residual.data[i] = residual.data[i] - src.data[i];
    return true;
}
