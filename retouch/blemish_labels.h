// Blemish labelling: turns the thresholded label map (0 background, 255 marked)
// into separate numbered blemishes with one bounding rectangle each, and drops
// blemishes whose surroundings vary too much in colour to be repaired safely.
// Called only from the blemish fill, always in the order expandPixelMasks,
// addNumbers (which runs checkAround per blemish).
//
// Label map values: 0 background, 255 marked, 1 dilated but not yet numbered,
// 2 and up the number of a blemish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/image_template.h"
#include "platform/math_utils.h"

// One label per photo pixel. 32 bits hold every label a photo of up to 2^28
// pixels can carry, at half the memory traffic of a 64-bit map.
using BlemishLabel = uint32_t;
using BlemishLabelMap = image_template<BlemishLabel>;

// Value of a pixel above the threshold, written by the threshold stage.
constexpr BlemishLabel kMarkedPixel = 255;
// First blemish number; the rectangle list's slots 0 and 1 are placeholders.
constexpr int kFirstLabel = 2;
// Nesting limit of one flood fill.
constexpr int kFloodFillDepthLimit = 1000;

// Columns first..last (inclusive) of one row of a label map, outside which
// the row holds only zeros; empty when first > last.
struct LabelRowSpan {
    int first = 1;
    int last = 0;
    bool empty() const { return first > last; }
};
using LabelRowSpans = std::vector<LabelRowSpan>;

// The tightest span of every row's non-zero values; rows scanned side by side.
LabelRowSpans nonZeroSpans(const BlemishLabelMap& labels);

// One-pixel dilation in place over rows 0..height-2 and columns 1..width-2:
// a pixel there becomes 1 when it or one of its four direct neighbours was
// non-zero. The last row and the first and last columns keep their values.
void expandPixelMasks(BlemishLabelMap& labels);
// The same, reading the map once in whole and working only near its marks;
// `after` receives spans (not necessarily the tightest) that hold every
// non-zero value of the dilated map.
void expandPixelMasks(BlemishLabelMap& labels, LabelRowSpans& after);

// State of one flood fill shared by all its nested steps: the fill's running
// position (read after the nested steps by the row continuation) and the
// bounds of every pixel the fill labelled (the rectangle is not grown for
// pixels passed by the left move).
//
// One context may serve the fills of one numbering pass over one map, as
// long as each fill uses a label no pixel carries yet and nothing but the
// fills changes the map meanwhile: it keeps bit rows of the map that let
// the row continuation cross long runs of finished pixels in one step.
// Words of bit rows that a growing vector leaves uninitialised: the fill's
// bit rows are written whole, side by side, when they are built, so their
// pages are first touched there on all cores and not cleared before on one.
template <typename T>
struct UninitialisedWords : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedWords<U>;
    };
    UninitialisedWords() = default;
    template <typename U>
    UninitialisedWords(const UninitialisedWords<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
};
using BitWords = std::vector<uint64_t, UninitialisedWords<uint64_t>>;

struct FloodFillContext {
    size_t position = 0;
    bool labelledAny = false;
    math_utils::Rect labelled;  // inclusive, valid when labelledAny

    // Bit rows, one bit per pixel, each row padded to whole words.
    const BlemishLabel* bitsFor = nullptr;
    size_t bitsWidth = 0;
    size_t bitsHeight = 0;
    size_t wordsPerRow = 0;
    BitWords pending;     // non-zero and not carrying the current label
    BitWords background;  // zero
    // When given (one per row), the bit rows are made from the map's values
    // inside these spans only: everything outside is known to be zero.
    const LabelRowSpans* spans = nullptr;
};

// Labels the blemish containing (x, y) with `label` (eight-connected, nesting
// limited to kFloodFillDepthLimit) and grows `rect` (inclusive maxima).
// Runs on an explicit stack, so the depth limit never depends on the calling
// thread's stack size.
void checkAround(BlemishLabelMap& labels, int label, int x, int y,
                 math_utils::Rect& rect, int depth, FloodFillContext& context);
void checkAround(BlemishLabelMap& labels, int label, int x, int y,
                 math_utils::Rect& rect, int depth);

// Numbers the dilated map, fills `rects` (indexed by label; slots 0 and 1 and
// discarded blemishes all zero; the others enlarged by one pixel with
// exclusive maxima) and discards blemishes whose ring fails the colour test
// at sensitivity `alpha`. `src` is the photo, RGB floats of the map's size.
// Returns one past the last label assigned (2 when there is no blemish).
// The label 255 is never assigned, so it cannot be confused with a mark that
// no fill reached; its slot stays zero.
int addNumbers(const float* src, BlemishLabelMap& labels,
               std::vector<math_utils::Rect>& rects, float alpha);
// The same with spans (one per row) that hold every non-zero value of the
// map, as expandPixelMasks gives them: nothing outside them is read.
int addNumbers(const float* src, BlemishLabelMap& labels,
               std::vector<math_utils::Rect>& rects, float alpha, const LabelRowSpans& spans);

// True for a slot without a blemish (placeholder, discarded or skipped).
inline bool isEmptyRect(const math_utils::Rect& r)
{
    return r.minX == 0 && r.maxX == 0 && r.minY == 0 && r.maxY == 0;
}
