#include "retouch/blemish_labels.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/parallel.h"

namespace {

// One nested step of the flood fill: the pixel it stands on and the next of
// its eight neighbours to visit (8 = all visited, continue the row).
struct FillFrame {
    long x;
    long y;
    int depth;
    int next;
};

// Neighbour order of the fill: below, above, right, left, then the diagonals.
// Rows below which a whole-map scan stays on the calling thread.
constexpr size_t kRowsPerThread = 16;

constexpr int kNeighbourDx[8] = {0, 0, 1, -1, 1, -1, 1, -1};
constexpr int kNeighbourDy[8] = {1, -1, 0, 0, -1, -1, 1, 1};

void grow(math_utils::Rect& r, long x, long y)
{
    r.minX = std::min<long>(r.minX, x);
    r.maxX = std::max<long>(r.maxX, x);
    r.minY = std::min<long>(r.minY, y);
    r.maxY = std::max<long>(r.maxY, y);
}

// The recursive fill run as a loop over an explicit stack of frames, so that
// its memory use does not come out of the calling thread's stack. Each frame
// does what one nested call does; `context.position` is the one position all
// nested steps share.
class FloodFill {
public:
    FloodFill(BlemishLabelMap& labels, BlemishLabel label, math_utils::Rect& rect,
              FloodFillContext& context, std::vector<FillFrame>& stack)
        : map_(labels.data), width_(static_cast<size_t>(labels.width)),
          height_(static_cast<size_t>(labels.height)), pixels_(width_ * height_), label_(label),
          rect_(rect), context_(context), stack_(stack)
    {
    }

    void run(long x, long y, int depth)
    {
        prepareBits();
        stack_.clear();
        enter(x, y, depth);
        while (!stack_.empty()) {
            FillFrame& f = stack_.back();
            if (f.next == 0 && skipSettledRun(f)) {
                stack_.pop_back();
                continue;
            }
            if (f.next < 8) {
                const int k = f.next++;
                // enter() may grow the stack; f is not used after it.
                enter(f.x + kNeighbourDx[k], f.y + kNeighbourDy[k], f.depth + 1);
                continue;
            }
            // Row continuation: the position the nested steps left decides
            // whether the run goes on one pixel to the right.
            const size_t p = context_.position;
            context_.position = p + 1;
            if (static_cast<size_t>(f.x) + 1 == width_) {
                stack_.pop_back();
                continue;
            }
            f.x += 1;
            if (valueAt(p + 1) != 0)
                f.next = 0;
            else
                stack_.pop_back();
        }
        // The next fill of this context uses a new label: what this one
        // labelled is pending again.
        if (context_.labelledAny) {
            const math_utils::Rect& b = context_.labelled;
            for (long ry = b.minY; ry <= b.maxY; ++ry)
                for (long rx = b.minX; rx <= b.maxX; ++rx)
                    if (map_[index(rx, ry)] != 0)
                        setBit(context_.pending, rx, ry);
        }
    }

private:
    size_t index(long x, long y) const { return static_cast<size_t>(y) * width_ + static_cast<size_t>(x); }

    void setBit(BitWords& bits, long x, long y)
    {
        bits[static_cast<size_t>(y) * context_.wordsPerRow + (static_cast<size_t>(x) >> 6)] |=
            uint64_t(1) << (static_cast<size_t>(x) & 63);
    }

    // Bit rows of the map for this context, built on its first fill.
    void prepareBits()
    {
        if (context_.bitsFor == map_ && context_.bitsWidth == width_ && context_.bitsHeight == height_)
            return;
        context_.bitsFor = map_;
        context_.bitsWidth = width_;
        context_.bitsHeight = height_;
        context_.wordsPerRow = (width_ + 63) / 64;
        // Every word is written below (the words come uninitialised).
        context_.pending.resize(context_.wordsPerRow * height_);
        context_.background.resize(context_.wordsPerRow * height_);
        // Rows are independent: built side by side, 64 pixels to a word.
        parallel::forRanges(height_, kRowsPerThread, [this](size_t firstRow, size_t endRow) {
            for (size_t y = firstRow; y < endRow; ++y) {
                const BlemishLabel* row = map_ + y * width_;
                uint64_t* background = context_.background.data() + y * context_.wordsPerRow;
                uint64_t* pending = context_.pending.data() + y * context_.wordsPerRow;
                // Columns outside the row's span hold zeros.
                size_t first = 0, last = width_ - 1;
                if (context_.spans) {
                    const LabelRowSpan& span = (*context_.spans)[y];
                    first = span.empty() ? width_ : size_t(span.first);
                    last = span.empty() ? 0 : size_t(span.last);
                }
                for (size_t word = 0; word < context_.wordsPerRow; ++word) {
                    const size_t x0 = word * 64, x1 = std::min(width_, x0 + 64);
                    BlemishLabel any = 0;
                    if (x1 > first && x0 <= last)
                        for (size_t x = x0; x < x1; ++x)
                            any |= row[x];
                    if (any == 0) {
                        background[word] = x1 - x0 == 64 ? ~uint64_t(0) : (uint64_t(1) << (x1 - x0)) - 1;
                        pending[word] = 0;
                        continue;
                    }
                    uint64_t zero = 0, other = 0;
                    for (size_t x = x0; x < x1; ++x) {
                        const BlemishLabel v = row[x];
                        zero |= uint64_t(v == 0) << (x - x0);
                        other |= uint64_t(v != 0 && v != label_) << (x - x0);
                    }
                    background[word] = zero;
                    pending[word] = other;
                }
            }
        });
    }

    // First set bit at or after column `from` in row y of a bit image, or
    // the width when there is none.
    size_t firstSet(const BitWords& bits, size_t y, size_t from) const
    {
        if (from >= width_)
            return width_;
        const uint64_t* row = bits.data() + y * context_.wordsPerRow;
        size_t word = from >> 6;
        uint64_t v = row[word] & (~uint64_t(0) << (from & 63));
        const size_t words = context_.wordsPerRow;
        while (v == 0) {
            if (++word == words)
                return width_;
            v = row[word];
        }
        return std::min(width_, (word << 6) + static_cast<size_t>(__builtin_ctzll(v)));
    }

    // Last set bit in columns [from, to] of row y, or SIZE_MAX when none.
    size_t lastSet(const BitWords& bits, size_t y, size_t from, size_t to) const
    {
        const uint64_t* row = bits.data() + y * context_.wordsPerRow;
        for (size_t word = to >> 6;; --word) {
            uint64_t v = row[word];
            if (word == (to >> 6) && (to & 63) != 63)
                v &= (uint64_t(1) << ((to & 63) + 1)) - 1;
            if (word == (from >> 6))
                v &= ~uint64_t(0) << (from & 63);
            if (v != 0)
                return (word << 6) + 63 - static_cast<size_t>(__builtin_clzll(v));
            if (word == (from >> 6))
                return SIZE_MAX;
        }
    }

    bool isPending(size_t x, size_t y) const
    {
        return (context_.pending[y * context_.wordsPerRow + (x >> 6)] >> (x & 63)) & 1;
    }

    // Grows the rectangle by the pending pixels of row y in columns [from, to].
    void growByPending(size_t y, size_t from, size_t to)
    {
        const size_t first = firstSet(context_.pending, y, from);
        if (first > to)
            return;
        grow(rect_, long(first), long(y));
        grow(rect_, long(lastSet(context_.pending, y, from, to)), long(y));
    }

    // The row continuation over pixels whose nested calls cannot label
    // anything, away from the border: every neighbour is settled (zero or
    // carrying the label), or the frame sits at the depth limit so that a
    // pending neighbour only grows the rectangle. Each nested call would only
    // set the position, the last one to the lower-left neighbour, so the run
    // goes on while the pixel below is non-zero. Advances the frame over such
    // pixels and returns true when the frame is finished; false leaves the
    // frame at the first pixel that needs the full steps.
    bool skipSettledRun(FillFrame& f)
    {
        if (f.y < 1 || static_cast<size_t>(f.y) + 1 >= height_)
            return false;
        const size_t y = static_cast<size_t>(f.y);
        const size_t below = (y + 1) * width_;
        const bool atLimit = f.depth + 1 > kFloodFillDepthLimit;
        while (f.x >= 1 && static_cast<size_t>(f.x) + 1 < width_) {
            const size_t x = static_cast<size_t>(f.x);
            // The run ends after the pixel whose lower neighbour is zero.
            const size_t zero = firstSet(context_.background, y + 1, x);
            if (atLimit) {
                const size_t last = std::min(zero, width_ - 2);
                growByPending(y - 1, x - 1, last + 1);
                growByPending(y + 1, x - 1, last + 1);
                if (last > x) {
                    growByPending(y, x - 1, last + 1);
                } else {
                    if (isPending(x - 1, y))
                        grow(rect_, long(x - 1), long(y));
                    if (isPending(x + 1, y))
                        grow(rect_, long(x + 1), long(y));
                }
                context_.position = below + last;
                f.x = long(last) + 1;
                return zero == last;
            }
            // Pixels x' below `end` have no pending neighbour.
            const size_t pendingColumn =
                std::min({firstSet(context_.pending, y - 1, x - 1), firstSet(context_.pending, y, x - 1),
                          firstSet(context_.pending, y + 1, x - 1)});
            if (pendingColumn <= x + 1)
                return false;
            const size_t end = std::min(pendingColumn - 1, width_ - 1);
            if (zero < end) {
                context_.position = below + zero;
                f.x = long(zero) + 1;
                return true;
            }
            context_.position = below + end - 1;
            f.x = long(end);
        }
        return false;
    }

    // Values past the last pixel read as 0 (the map's spare element is 0).
    BlemishLabel valueAt(size_t i) const { return i < pixels_ ? map_[i] : 0; }

    // The checks and the labelling of one nested call; pushes its frame
    // when the pixel was labelled.
    void enter(long x, long y, int depth)
    {
        if (x < 0 || y < 0 || static_cast<size_t>(x) >= width_ || static_cast<size_t>(y) >= height_)
            return;
        size_t pos = static_cast<size_t>(y) * width_ + static_cast<size_t>(x);
        context_.position = pos;
        const BlemishLabel v = map_[pos];
        if (v == 0 || v == label_)
            return;
        grow(rect_, x, y);
        if (depth > kFloodFillDepthLimit)
            return;
        if (x >= 2 && map_[pos - 1] == 1) {
            while (x > 1 && map_[pos - 1] == 1) {
                --x;
                --pos;
            }
            context_.position = pos;
        }
        map_[pos] = label_;
        context_.pending[static_cast<size_t>(y) * context_.wordsPerRow + (static_cast<size_t>(x) >> 6)] &=
            ~(uint64_t(1) << (static_cast<size_t>(x) & 63));
        if (!context_.labelledAny) {
            context_.labelled = {static_cast<int>(x), static_cast<int>(x), static_cast<int>(y),
                                 static_cast<int>(y)};
            context_.labelledAny = true;
        } else {
            grow(context_.labelled, x, y);
        }
        stack_.push_back({x, y, depth, 0});
    }

    BlemishLabel* map_;
    size_t width_;
    size_t height_;
    size_t pixels_;
    BlemishLabel label_;
    math_utils::Rect& rect_;
    FloodFillContext& context_;
    std::vector<FillFrame>& stack_;
};

// The first and last non-zero value of one row of n values (first > last
// when there is none). Blocks of values are tested at once, so that empty
// stretches cost little more than reading them.
LabelRowSpan spanOfRow(const BlemishLabel* row, size_t n)
{
    constexpr size_t kBlock = 16;
    auto blockHolds = [row](size_t at) {
        BlemishLabel any = 0;
        for (size_t k = 0; k < kBlock; ++k)
            any |= row[at + k];
        return any != 0;
    };
    LabelRowSpan span;
    size_t x = 0;
    while (x + kBlock <= n && !blockHolds(x))
        x += kBlock;
    while (x < n && row[x] == 0)
        ++x;
    if (x == n)
        return span;
    span.first = int(x);
    size_t end = n;
    while (end >= x + kBlock && !blockHolds(end - kBlock))
        end -= kBlock;
    while (row[end - 1] == 0)
        --end;
    span.last = int(end - 1);
    return span;
}

// The bit rows of the last numbering pass, kept for the next one: on a
// photo-sized map they are megabytes, whose first touch costs more than
// making them. A pass that finds them lent out makes its own.
class KeptBitRows {
public:
    static void lend(FloodFillContext& context) { swap(context); }
    static void giveBack(FloodFillContext& context) { swap(context); }

private:
    static void swap(FloodFillContext& context)
    {
        static std::mutex lock;
        static BitWords pending, background;
        const std::lock_guard<std::mutex> hold(lock);
        context.pending.swap(pending);
        context.background.swap(background);
    }
};

// The rectangle enlarged by one pixel, maxima exclusive from here on.
math_utils::Rect enlarge(const math_utils::Rect& r, int width, int height)
{
    math_utils::Rect e;
    e.minX = r.minX < 2 ? 1 : (r.minX > width ? width - 1 : r.minX - 1);
    e.maxX = r.maxX >= width - 1 ? width - 1 : r.maxX + 1;
    e.minY = r.minY < 2 ? 1 : (r.minY - 1 > height ? height : r.minY - 1);
    e.maxY = r.maxY >= height ? height : (r.maxY < 0 ? 1 : r.maxY + 1);
    return e;
}

// Colour spread of the ring around blemish L: for every background pixel in
// the rectangle with a diagonal neighbour in L, the mean of the pixel, its
// right and its lower neighbour, per channel. False when the ratio of the
// largest to the smallest mean exceeds the channel's limit.
bool ringPassesColourTest(const float* src, const BlemishLabel* map, size_t width, size_t height,
                          const math_utils::Rect& r, BlemishLabel label, float alpha)
{
    float lo[3] = {1.0f, 1.0f, 1.0f};
    float hi[3] = {0.0f, 0.0f, 0.0f};
    // The last row and column have no lower or right neighbour; row and
    // column 0 no upper or left one.
    const long x0 = std::max<long>(r.minX, 1), x1 = std::min<long>(r.maxX, long(width) - 1);
    const long y0 = std::max<long>(r.minY, 1), y1 = std::min<long>(r.maxY, long(height) - 1);
    for (long y = y0; y < y1; ++y) {
        const size_t row = static_cast<size_t>(y) * width;
        for (long x = x0; x < x1; ++x) {
            const size_t i = row + static_cast<size_t>(x);
            if (map[i] != 0)
                continue;
            if (map[i - width - 1] != label && map[i - width + 1] != label &&
                map[i + width - 1] != label && map[i + width + 1] != label)
                continue;
            const float* p = src + i * 3;
            const float* right = p + 3;
            const float* below = src + (i + width) * 3;
            for (int c = 0; c < 3; ++c) {
                const float mean = (p[c] + right[c] + below[c]) / 3.0f;
                lo[c] = std::min(lo[c], mean);
                hi[c] = std::max(hi[c], mean);
            }
        }
    }
    // A zero minimum gives an infinite ratio (discard); 0/0 compares false.
    const float a2 = 2.0f * alpha;
    return !(hi[0] / lo[0] > a2 + 2.5f || hi[1] / lo[1] > a2 + 3.5f || hi[2] / lo[2] > a2 + 4.5f);
}

// Clears every pixel of label L inside the inclusive bounds.
void clearLabel(BlemishLabel* map, size_t width, const math_utils::Rect& bounds,
                BlemishLabel label)
{
    for (long y = bounds.minY; y <= bounds.maxY; ++y) {
        BlemishLabel* row = map + static_cast<size_t>(y) * width;
        for (long x = bounds.minX; x <= bounds.maxX; ++x)
            if (row[x] == label)
                row[x] = 0;
    }
}

}  // namespace

LabelRowSpans nonZeroSpans(const BlemishLabelMap& labels)
{
    if (labels.data == nullptr || labels.width <= 0 || labels.height <= 0)
        return {};
    const size_t w = static_cast<size_t>(labels.width), h = static_cast<size_t>(labels.height);
    LabelRowSpans spans(h);
    parallel::forRanges(h, kRowsPerThread, [&](size_t firstRow, size_t endRow) {
        for (size_t y = firstRow; y < endRow; ++y)
            spans[y] = spanOfRow(labels.data + y * w, w);
    });
    return spans;
}

void expandPixelMasks(BlemishLabelMap& labels)
{
    LabelRowSpans after;
    expandPixelMasks(labels, after);
}

void expandPixelMasks(BlemishLabelMap& labels, LabelRowSpans& after)
{
    after = nonZeroSpans(labels);
    if (labels.data == nullptr || labels.width < 3 || labels.height < 3)
        return;
    const LabelRowSpans before = after;
    const long w = labels.width, h = labels.height;
    // A pixel whose own, left, right, upper and lower values are all zero
    // stays zero: each row is worked only over the columns next to the
    // spans of itself and its two neighbours. The row above is read from a
    // copy of its columns taken before they changed, and from the map
    // outside them (where it did not change).
    std::vector<BlemishLabel> above(static_cast<size_t>(w), 0), current(static_cast<size_t>(w), 0);
    long aboveFirst = 0, aboveEnd = 0;  // copied columns of the row above
    for (long y = 0; y + 1 < h; ++y) {
        long lo = w, hi = -1;
        for (long r = std::max(y - 1, 0L); r <= y + 1; ++r)
            if (!before[r].empty()) {
                lo = std::min<long>(lo, before[r].first);
                hi = std::max<long>(hi, before[r].last);
            }
        if (hi < 0) {
            aboveFirst = aboveEnd = 0;
            continue;
        }
        const long a = std::max(1L, lo - 1), b = std::min(w - 2, hi + 1);
        BlemishLabel* row = labels.data + y * w;
        const BlemishLabel* below = row + w;  // not yet changed
        const BlemishLabel* up = y > 0 ? row - w : row;
        std::memcpy(current.data() + (a - 1), row + (a - 1), size_t(b - a + 3) * sizeof(BlemishLabel));
        for (long x = a; x <= b; ++x) {
            const BlemishLabel upper = y == 0 ? 0 : (x >= aboveFirst && x < aboveEnd ? above[x] : up[x]);
            const bool set = current[x] != 0 || current[x - 1] != 0 || current[x + 1] != 0 || upper != 0 ||
                             below[x] != 0;
            row[x] = set ? 1 : 0;
        }
        above.swap(current);
        aboveFirst = a - 1;
        aboveEnd = b + 2;
        LabelRowSpan& span = after[y];
        span.first = before[y].empty() ? int(a) : std::min(int(a), before[y].first);
        span.last = before[y].empty() ? int(b) : std::max(int(b), before[y].last);
    }
}

void checkAround(BlemishLabelMap& labels, int label, int x, int y,
                 math_utils::Rect& rect, int depth, FloodFillContext& context)
{
    if (labels.data == nullptr || labels.width <= 0 || labels.height <= 0)
        return;
    std::vector<FillFrame> stack;
    FloodFill(labels, static_cast<BlemishLabel>(label), rect, context, stack).run(x, y, depth);
}

void checkAround(BlemishLabelMap& labels, int label, int x, int y,
                 math_utils::Rect& rect, int depth)
{
    FloodFillContext context;
    checkAround(labels, label, x, y, rect, depth, context);
}

int addNumbers(const float* src, BlemishLabelMap& labels,
               std::vector<math_utils::Rect>& rects, float alpha)
{
    return addNumbers(src, labels, rects, alpha, nonZeroSpans(labels));
}

int addNumbers(const float* src, BlemishLabelMap& labels,
               std::vector<math_utils::Rect>& rects, float alpha, const LabelRowSpans& spans)
{
    rects.assign(kFirstLabel, math_utils::Rect{});
    if (src == nullptr || labels.data == nullptr || labels.width <= 0 || labels.height <= 0 ||
        spans.size() != static_cast<size_t>(labels.height))
        return kFirstLabel;
    const int width = labels.width, height = labels.height;
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    BlemishLabel* map = labels.data;
    map[w * h] = 0;  // the fill's row continuation may read the spare element

    // 1. Numbering, with the bounds of what each fill actually labelled.
    std::vector<math_utils::Rect> labelled(kFirstLabel);
    std::vector<FillFrame> stack;
    FloodFillContext context;
    context.spans = &spans;
    KeptBitRows::lend(context);
    int next = kFirstLabel;
    // The fills only turn non-zero values into labels: seeds lie in the spans.
    for (size_t y = 0; y < h; ++y) {
        if (spans[y].empty())
            continue;
        const size_t last = std::min(w - 1, size_t(spans[y].last));
        for (size_t x = size_t(spans[y].first); x <= last; ++x) {
            if (map[y * w + x] != 1)
                continue;
            if (static_cast<BlemishLabel>(next) == kMarkedPixel)
                ++next;  // 255 already means "marked"
            math_utils::Rect rect{int(x), int(x), int(y), int(y)};
            context.labelledAny = false;
            FloodFill(labels, static_cast<BlemishLabel>(next), rect, context, stack)
                .run(long(x), long(y), 0);
            rects.resize(static_cast<size_t>(next) + 1);
            labelled.resize(static_cast<size_t>(next) + 1);
            rects[next] = rect;
            labelled[next] = context.labelledAny ? context.labelled : rect;
            ++next;
        }
    }
    KeptBitRows::giveBack(context);
    if (next == kFirstLabel)
        return kFirstLabel;

    // 2. Colour test on the ring around each blemish.
    for (int L = kFirstLabel; L < next; ++L) {
        if (static_cast<BlemishLabel>(L) == kMarkedPixel)
            continue;
        const math_utils::Rect e = enlarge(rects[L], width, height);
        rects[L] = e;
        if (ringPassesColourTest(src, map, w, h, e, static_cast<BlemishLabel>(L), alpha))
            continue;
        // Discard over everything the fill labelled, border rows and
        // columns included, and leave no rectangle to fill.
        math_utils::Rect bounds = labelled[L];
        bounds.minX = std::max(0, std::min(bounds.minX, e.minX));
        bounds.minY = std::max(0, std::min(bounds.minY, e.minY));
        bounds.maxX = std::min(width - 1, std::max(bounds.maxX, e.maxX - 1));
        bounds.maxY = std::min(height - 1, std::max(bounds.maxY, e.maxY - 1));
        clearLabel(map, w, bounds, static_cast<BlemishLabel>(L));
        rects[L] = math_utils::Rect{};
    }
    return next;
}
