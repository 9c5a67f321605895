// The tiled run written out plainly, as the reference the tiler must match
// bit for bit: an edge-replicated tile at image scale, the box reduction (or
// the residual-keeping one), the network, the bilinear enlargement of the
// whole tile, the residual subtracted, and the centre block copied.
#pragma once

#include <cmath>
#include <cstdlib>
#include <vector>

#include "ailayers/resampling.h"
#include "tests/ailayers/fake_model_logic.h"

namespace velk_test {

// Returns an image the caller releases; empty when the network gives nothing.
inline image_template<float> literalTiles(const image_template<float>& image, int tile, int step,
                                          int scale, const FakeModelLogic::Network& network)
{
    // A negative scale picks the residual-keeping reduction, and its magnitude is the reduction
    // factor.
    const int k = std::abs(scale);
    const int W = image.width, H = image.height, C = image.channels;
    // Worked numbers: tile 8, step 4, scale 2 give tilePx 16, stepPx 8 and margin 4, so each tile
    // has a 4-pixel border around its 8-pixel centre.
    const int stepPx = step * k, tilePx = tile * k, margin = (tilePx - stepPx) / 2;
    // Rounding up covers a partial last row. For example, H = 20 with stepPx 8 gives 3 rows, and
    // the last one keeps only 4 pixel rows.
    const int rows = static_cast<int>(std::ceil(static_cast<float>(H) / stepPx));
    const int cols = static_cast<int>(std::ceil(static_cast<float>(W) / stepPx));
    image_template<float> result;
    image_template<float> T(tilePx, tilePx, C);
    // Counts network calls in row-major tile order and is passed to the network with each tile.
    int call = 0;
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) {
            // Shifting back by the margin puts the tile's centre block at col * stepPx, row *
            // stepPx.
            const int x0 = col * stepPx - margin, y0 = row * stepPx - margin;
            for (int j = 0; j < tilePx; ++j)
                for (int i = 0; i < tilePx; ++i) {
                    // Clamping repeats the border pixels for any coordinate outside the image.
                    const int sx = std::min(std::max(x0 + i, 0), W - 1);
                    const int sy = std::min(std::max(y0 + j, 0), H - 1);
                    for (int c = 0; c < C; ++c)
                        T.data[(static_cast<size_t>(j) * tilePx + i) * C + c] =
                            image.data[(static_cast<size_t>(sy) * W + sx) * C + c];
                }
            image_template<float> reduced, residual;
            const float* input = T.data;
            // Below factor 2, the tile goes to the network unreduced.
            if (k >= 2) {
                if (scale < 0) {
                    imageNonDestructiveDownscale(T, k, reduced, residual);
                } else {
                    reduced.allocate(tilePx / k, tilePx / k, C);
                    imageDownscaleIntegral(T, reduced, k);
                }
                input = reduced.data;
            }
            // The network is always told tile by tile, which matches tilePx / k after reduction.
            image_template<float> out = network(input, tile, tile, C, call++);
            reduced.release();
            const int outC = out.channels;
            image_template<float> enlarged = out;
            if (k >= 2) {
                enlarged = image_template<float>(out.width * k, out.height * k, outC);
                imageUpscaleBilinear(out.data, enlarged.data, out.width, out.height, out.width * k,
                                     out.height * k, outC);
                // Only the residual-keeping path fills residual. Only the channels both images
                // share are subtracted, and residual is indexed with the input's channel count.
                if (residual.data)
                    for (size_t p = 0; p < enlarged.pixelCount(); ++p)
                        for (int c = 0; c < std::min(outC, residual.channels); ++c)
                            enlarged.data[p * outC + c] -= residual.data[p * C + c];
                residual.release();
            }
            if (!result.data)
                result.allocate(W, H, outC);
            const int bx = col * stepPx, by = row * stepPx;
            // Clips the last column and row. For example, W = 20 and bx = 16 give bw 4.
            const int bw = std::min(stepPx, W - bx), bh = std::min(stepPx, H - by);
            for (int r = 0; r < bh; ++r)
                for (int i = 0; i < bw * outC; ++i)
                    result.data[(static_cast<size_t>(by + r) * W + bx) * outC + i] =
                        enlarged.data[(static_cast<size_t>(margin + r) * enlarged.width + margin) * outC + i];
            // Freed here only when it was allocated for the enlargement; out is freed on every
            // tile.
            if (k >= 2)
                enlarged.release();
            out.release();
        }
    T.release();
    return result;
}

}  // namespace velk_test
