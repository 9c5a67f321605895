// Image operations of the blemish retouching pipeline: element-wise
// subtraction, the separable recursive blur, one-step spreading of a weight
// map, and the box-average reduction of the retouched image to the display
// copy. All work on the shared image record (platform/image_template.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/image_template.h"
#include "platform/math_utils.h"

// Element-wise a - b into out; out may share storage with a. When a and b are
// RGB and out is RGBA, out's fourth value is 1.0. Records of different sizes
// (or without data) leave out untouched.
void subtractImage(image_template<float> a, image_template<float> b, image_template<float>& out);

// First-order recursive exponential blur, forwards and backwards, rows first,
// then columns, into the caller's buffer dst (width*height*channels floats;
// never allocated here; may be src itself). A radius <= 0 or NaN copies src.
void blurImage(const float* src, float*& dst, float radius, unsigned width, unsigned height,
               int channels);

// Pixels beyond which the blur of the given radius has forgotten a value, to
// 2^-32 of its weight: a copy of the image grown by this margin blurs to
// blurImage's values within float rounding.
size_t blurMargin(float radius);

// The blur of the part of src around `box` (maxima exclusive), on the
// calling thread: `out` is laid out as the box grown by blurMargin(radius) on
// every side and clipped to the image, row by row, and returns that grown
// rectangle. Inside `box` it holds the blurImage of the grown part (a source
// value that is NaN or infinite entering as 0), which is blurImage's of the
// whole image within float rounding; outside the box its values are
// intermediate and not to be read.
math_utils::Rect blurAround(const float* src, unsigned width, unsigned height, int channels,
                            float radius, const math_utils::Rect& box, std::vector<float>& out);
// The same with the caller's work buffer, kept between calls.
math_utils::Rect blurAround(const float* src, unsigned width, unsigned height, int channels,
                            float radius, const math_utils::Rect& box, std::vector<float>& out,
                            std::vector<float>& work);

// Frees a buffer of whole pages mapped for it (TiledBlur's values).
struct MappedFloatsRelease {
    size_t bytes = 0;
    void operator()(float* p) const;
};

// blurImage's result where a caller needs it, kept for later calls on the
// same image. Each call makes sure that the buffer holds, at every pixel of
// `boxes` (columns minX .. maxX-1, rows minY .. maxY-1, clipped to the image),
// the value blurImage gives within float rounding: the image is blurred in
// square tiles, each from a copy with a margin wide enough that what lies
// beyond it weighs less than 2^-32 in the recurrence; tiles no call asked for
// are never computed. Where the boxes need most of the image it is blurred
// whole. A source value that is NaN or infinite enters the blur as 0.
// A call with another source pointer, size, channel count or radius starts
// afresh; so does one after release(). Not for concurrent calls.
class TiledBlur {
public:
    // width*height*channels values, valid at the boxes of this and earlier
    // calls on the same image; null when the buffer cannot be allocated.
    const float* update(const float* src, unsigned width, unsigned height, int channels,
                        float radius, const std::vector<math_utils::Rect>& boxes);
    // True when no call since the last release() kept anything.
    bool empty() const { return !values_; }
    // Forgets every tile and frees the buffer (the image is changing).
    void release();

private:
    std::unique_ptr<float[], MappedFloatsRelease> values_;
    std::vector<uint8_t> valid_;  // per tile, row by row
    const float* source_ = nullptr;
    unsigned width_ = 0, height_ = 0;
    int channels_ = 0;
    float radius_ = 0.0f;
};

// Blur coefficient k = tan(pi / radius / 2) in [0, 1]; the recurrence is
// y = y*(1 - k) + x*k.
float blurCoefficient(float radius);

// One step of feathering inside `window`: every neighbour valued exactly 1.0
// of an interior value below `value` becomes `value`. `weights` is one channel
// of (maxX - minX) x (maxY - minY) values.
void imageMinBlur(float* weights, math_utils::Rect window, float value);

// Fills the RGBA dst (already allocated at its final size) from the RGB src:
// an exact copy when the sizes match, else the mean of each box of source
// pixels (the nearest pixel along an axis where dst is larger); alpha 1.0.
void ResizeImageForDisplay34(const image_template<float>& src, image_template<float>& dst);

// The same for the dst pixels whose source pixels meet one of `boxes`
// (maxima exclusive) only: after a change of src inside the boxes, dst is as
// the whole reduction would make it. Other pixels are left alone.
void ResizeImageForDisplay34(const image_template<float>& src, image_template<float>& dst,
                             const std::vector<math_utils::Rect>& boxes);
