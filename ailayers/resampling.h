// Resampling of interleaved float images for the tiled prediction: box
// reduction by an integer factor, bilinear resizing, and the reduction that
// keeps what it removed as a residual. The tiler also uses the two "direct"
// forms, which read the reduction straight from an image with clamped
// indices and enlarge only one block of the target, with the same arithmetic
// value for value as the whole-image functions.
//
// Built with -ffp-contract=off: the results are compared bit for bit.
#pragma once

#include <cstddef>

#include "platform/image_template.h"

// Writes the k x k box means of src into dst's pixels (dst.width x dst.height,
// src's channel count). The caller keeps dst.width*k <= src.width,
// dst.height*k <= src.height and k >= 1.
void imageDownscaleIntegral(const image_template<float>& src, image_template<float> dst, int k);

// The same box means over the image seen with edge replication and shifted
// by (x0, y0): target pixel (x, y) is the mean of image pixels
// (clamp(x0 + x*k + dx), clamp(y0 + y*k + dy)), 0 <= dx, dy < k. Equal, value
// for value, to imageDownscaleIntegral of the edge-replicated tile.
void imageDownscaleIntegralClamped(const image_template<float>& image, long long x0, long long y0,
                                   int k, image_template<float> dst);

// Bilinear resize of a srcWidth x srcHeight image to dstWidth x dstHeight
// (both with `channels` channels); srcWidth, srcHeight >= 1.
void imageUpscaleBilinear(const float* src, float* dst, int srcWidth, int srcHeight, int dstWidth,
                          int dstHeight, int channels);

// One block of the same resize: target columns blockX .. blockX+blockWidth-1
// and rows blockY .. blockY+blockHeight-1 of the dstWidth x dstHeight result,
// written to out with a row stride of outRowPixels pixels.
void imageUpscaleBilinearBlock(const float* src, int srcWidth, int srcHeight, int dstWidth,
                               int dstHeight, int channels, int blockX, int blockY, int blockWidth,
                               int blockHeight, float* out, size_t outRowPixels);

// reduced = box reduction of src by k; residual = bilinear enlargement of
// reduced back to src's size, minus src. Both are owned by the caller
// afterwards (their old buffers are released). False, both empty, when a
// buffer cannot be allocated. The caller passes k >= 1 and src at least k x k.
bool imageNonDestructiveDownscale(const image_template<float>& src, int k,
                                  image_template<float>& reduced, image_template<float>& residual);
