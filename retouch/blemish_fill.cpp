#include "retouch/blemish_fill.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "platform/parallel.h"
#include "retouch/blemish_labels.h"
#include "retouch/image_operations.h"

namespace {

// Radius of the blur that splits the photo into a low and a high band.
constexpr float kBandRadius = 6.0f;
constexpr int kMaxSweeps = 500;
// Residual threshold factor of the solver: T = q * kResidualFactor * q.
constexpr float kResidualFactor = 1.53787e-7f;
// Starting minimum of the donor cost (255 * 65535).
constexpr float kDonorMinStart = 16711425.0f;

// Columns [x0, x1) and rows [y0, y1).
struct Box {
    long x0, x1, y0, y1;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// One pixel of the solve list: value indices (times 3) of the pixel and its
// right, lower, left and upper neighbour, and its coefficient.
struct SolveEntry {
    size_t self, right, down, left, up;
    float coefficient;
};

struct Offset {
    long dx, dy;
};

class BlemishFill {
public:
    BlemishFill(const float* src, float* dst, const float* low, const BlemishLabel* labels,
                int width, int height, int textureMode)
        : src_(src), dst_(dst), labels_(labels), w_(width), h_(height),
          spare_(static_cast<size_t>(width) * static_cast<size_t>(height) * 3),
          textureMode_(textureMode)
    {
        setLowBand(low);
    }

    void fill(BlemishLabel label, const math_utils::Rect& r)
    {
        const Box region = fillRegion(r);
        if (!region.empty())
            harmonicFill(label, region);
        // The weight map only serves the texture step.
        const Box window = weightWindow(r, region);
        if (textureMode_ < 1 || window.empty())
            return;
        buildWeights(label, window);
        if (hole_.empty())
            return;
        addTexture(window);
    }

    // The low band of the whole photo, row stride the photo's width.
    void setLowBand(const float* low) { setLowBand(low, 0, 0, static_cast<size_t>(w_)); }
    // The low band of a part of the photo only: `low` holds pixel (x0, y0),
    // rows `stride` pixels apart. It must cover textureArea() of the blemishes
    // filled with it.
    void setLowBand(const float* low, long x0, long y0, size_t stride)
    {
        low_ = low;
        lowX0_ = x0;
        lowY0_ = y0;
        lowStride_ = stride;
    }

    // Pixels of dst that fill() may change for the blemish with rectangle
    // `r` (its weight window holds the fill region).
    math_utils::Rect changedArea(const math_utils::Rect& r) const
    {
        const Box window = weightWindow(r, fillRegion(r));
        return {int(window.x0), int(window.x1), int(window.y0), int(window.y1)};
    }

    // Whether fill() solves a membrane for the blemish with rectangle `r`
    // (and so reads the spare pixel as a zero neighbour).
    bool hasFillRegion(const math_utils::Rect& r) const { return !fillRegion(r).empty(); }
    void zeroSparePixel() { dst_[spare_] = dst_[spare_ + 1] = dst_[spare_ + 2] = 0.0f; }

    // Pixels whose low band the texture step of the blemish with rectangle
    // `r` reads: its weight window and the eight donor patches around it.
    math_utils::Rect textureArea(const math_utils::Rect& r) const
    {
        const Box window = weightWindow(r, fillRegion(r));
        const long ww = window.x1 - window.x0, wh = window.y1 - window.y0;
        return {int(window.x0 - ww), int(window.x1 + ww), int(window.y0 - wh), int(window.y1 + wh)};
    }

private:
    size_t index(long x, long y) const { return static_cast<size_t>(y) * w_ + static_cast<size_t>(x); }
    bool finitePixel(size_t i) const
    {
        const float* v = dst_ + i * 3;
        return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
    }
    const float* lowAt(long x, long y) const
    {
        return low_ + (static_cast<size_t>(y - lowY0_) * lowStride_ + static_cast<size_t>(x - lowX0_)) * 3;
    }
    // High band: the photo minus its low band, value by value.
    float high(long x, long y, int c) const { return src_[index(x, y) * 3 + c] - lowAt(x, y)[c]; }
    float absHigh(long x, long y) const
    {
        const float* p = src_ + index(x, y) * 3;
        const float* l = lowAt(x, y);
        return std::fabs(p[0] - l[0]) + std::fabs(p[1] - l[1]) + std::fabs(p[2] - l[2]);
    }

    // The blemish's box and the ring of fixed pixels the membrane rests on,
    // cut at the photo's edges (the end is exclusive): a blemish that reaches
    // the last column or row is filled there too, as one at the first.
    Box fillRegion(const math_utils::Rect& r) const
    {
        Box b;
        b.x0 = r.minX >= 3 ? r.minX - 2 : 0;
        b.x1 = std::min<long>(long(r.maxX) + 2, w_);
        b.y0 = r.minY >= 3 ? r.minY - 2 : 0;
        b.y1 = std::min<long>(long(r.maxY) + 2, h_);
        return b;
    }

    Box weightWindow(const math_utils::Rect& r, const Box& region) const
    {
        Box b;
        b.x0 = std::max(r.minX, 5) - 5;
        b.x1 = std::min<long>(region.x1 + 3, w_);
        b.y0 = std::max(r.minY, 5) - 5;
        b.y1 = std::min<long>(region.y1 + 3, h_);
        return b;
    }

    // Harmonic membrane over the blemish: red-black successive
    // over-relaxation in place, the region's other pixels fixed.
    void harmonicFill(BlemishLabel label, const Box& region)
    {
        // The spare pixel (the zero neighbour) is set by the caller, once
        // for all blemishes.
        const long rw = region.x1 - region.x0, rh = region.y1 - region.y0;
        std::vector<int>& counts = counts_;
        entries_.clear();
        counts.clear();
        for (long parity = 0; parity < 2; ++parity) {
            for (long ry = 0; ry < rh; ++ry) {
                const long y = region.y0 + ry;
                for (long rx = (ry + parity) & 1; rx < rw; rx += 2) {
                    const long x = region.x0 + rx;
                    const size_t i = index(x, y);
                    if (labels_[i] != label)
                        continue;
                    // A neighbour outside the region, or a fixed one that
                    // holds no number (NaN or infinite), is no support: the
                    // zero spare pixel, not counted.
                    int count = 0;
                    auto support = [&](bool inRegion, size_t n) {
                        if (!inRegion || (labels_[n] != label && !finitePixel(n)))
                            return spare_;
                        ++count;
                        return n * 3;
                    };
                    SolveEntry e;
                    e.self = i * 3;
                    e.right = support(rx + 1 < rw, i + 1);
                    e.down = support(ry + 1 < rh, i + w_);
                    e.left = support(rx > 0, i - 1);
                    e.up = support(ry > 0, i - w_);
                    entries_.push_back(e);
                    counts.push_back(count);
                }
            }
        }
        const size_t n = entries_.size();
        if (n == 0)
            return;
        // The solve starts from the blemish's own values; one that is no
        // number would stay so and spread to the whole membrane.
        for (const SolveEntry& e : entries_)
            for (int c = 0; c < 3; ++c)
                if (!std::isfinite(dst_[e.self + c]))
                    dst_[e.self + c] = 0.0f;
        const float omega = 2.0f - 1.0f / (0.8f + 0.1575f * std::sqrt(static_cast<float>(n)));
        const float q = omega * 0.25f;
        for (size_t k = 0; k < n; ++k)
            entries_[k].coefficient = static_cast<float>(counts[k]) * q;
        const float threshold = q * kResidualFactor * q;
        float* d = dst_;
        for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
            float s = 0.0f;
            for (const SolveEntry& e : entries_) {
                for (int c = 0; c < 3; ++c) {
                    const float v = d[e.self + c];
                    float delta =
                        e.coefficient * v - (d[e.right + c] + d[e.down + c] + d[e.left + c] + d[e.up + c]) * q;
                    float next = v - delta;
                    // Values near the float limit (a float host's buffer)
                    // overflow the sum, though the new value, a weighted
                    // mean of its neighbours, does not: it is taken in
                    // double then. Photos of ordinary values never come here.
                    if (!std::isfinite(next)) {
                        const double sum = double(d[e.right + c]) + double(d[e.down + c]) +
                                           double(d[e.left + c]) + double(d[e.up + c]);
                        const double wide = double(v) - (double(e.coefficient) * double(v) - sum * double(q));
                        next = static_cast<float>(wide);
                        delta = static_cast<float>(double(v) - wide);
                    }
                    d[e.self + c] = next;
                    s = s + delta * delta;
                }
            }
            if (threshold > s)
                break;
        }
    }

    // Feathered weight map of the blemish over the window (1.0 inside, 0.6
    // and 0.3 on the two outer rings), and the list of its pixels there.
    void buildWeights(BlemishLabel label, const Box& window)
    {
        const long ww = window.x1 - window.x0, wh = window.y1 - window.y0;
        weights_.assign(static_cast<size_t>(ww) * static_cast<size_t>(wh), 0.0f);
        hole_.clear();
        for (long y = window.y0; y < window.y1; ++y) {
            const BlemishLabel* row = labels_ + index(0, y);
            float* wrow = weights_.data() + static_cast<size_t>(y - window.y0) * ww;
            for (long x = window.x0; x < window.x1; ++x) {
                if (row[x] == label) {
                    wrow[x - window.x0] = 1.0f;
                    hole_.push_back({x, y});
                }
            }
        }
        const math_utils::Rect rect{int(window.x0), int(window.x1), int(window.y0), int(window.y1)};
        imageMinBlur(weights_.data(), rect, 0.3f);
        imageMinBlur(weights_.data(), rect, 0.6f);
    }

    // Mean high-band magnitude over a box clipped to the photo (0 when empty).
    float textureLevel(Box b) const
    {
        b.x0 = std::max<long>(b.x0, 0);
        b.y0 = std::max<long>(b.y0, 0);
        b.x1 = std::min<long>(b.x1, w_);
        b.y1 = std::min<long>(b.y1, h_);
        if (b.empty())
            return 0.0f;
        float sum = 0.0f;
        for (long y = b.y0; y < b.y1; ++y)
            for (long x = b.x0; x < b.x1; ++x) {
                const float t = absHigh(x, y);
                if (std::isfinite(t))  // a value that is no number brings no texture
                    sum += t;
            }
        const float count = static_cast<float>((b.x1 - b.x0) * (b.y1 - b.y0));
        return sum / count / 3.0f;
    }

    // How badly the donor patch at `o` matches the hole's low band, plus how
    // much texture it would bring.
    float donorCost(const Offset& o, const float lowMean[3]) const
    {
        float sum[3] = {0, 0, 0};
        float lo[3] = {kDonorMinStart, kDonorMinStart, kDonorMinStart};
        float hi[3] = {0, 0, 0};
        float sumT = 0.0f, maxT = 0.0f;
        for (const Offset& p : hole_) {
            const long x = p.dx + o.dx, y = p.dy + o.dy;
            const float* v = dst_ + index(x, y) * 3;
            for (int c = 0; c < 3; ++c) {
                sum[c] += v[c];
                lo[c] = std::min(lo[c], v[c]);
                hi[c] = std::max(hi[c], v[c]);
            }
            const float t = absHigh(x, y);
            sumT += t;
            maxT = std::max(maxT, t);
        }
        const float m = static_cast<float>(hole_.size());
        float cost = 0.0f;
        for (int c = 0; c < 3; ++c)
            cost += std::fabs(lowMean[c] - sum[c] / m);
        for (int c = 0; c < 3; ++c)
            cost += std::fabs(lowMean[c] - lo[c]);
        for (int c = 0; c < 3; ++c)
            cost += std::fabs(lowMean[c] - hi[c]);
        cost += 10.0f * (sumT / m) + 10.0f * maxT;
        // A patch that holds a value that is no number matches nothing.
        return std::isnan(cost) ? INFINITY : cost;
    }

    void addTexture(const Box& window)
    {
        // Hole statistics: mean low band and bounds of the blemish pixels.
        float lowSum[3] = {0, 0, 0};
        long bx0 = hole_[0].dx, bx1 = bx0, by0 = hole_[0].dy, by1 = by0;
        for (const Offset& p : hole_) {
            const float* l = lowAt(p.dx, p.dy);
            for (int c = 0; c < 3; ++c)
                lowSum[c] += l[c];
            bx0 = std::min(bx0, p.dx);
            bx1 = std::max(bx1, p.dx);
            by0 = std::min(by0, p.dy);
            by1 = std::max(by1, p.dy);
        }
        const float m = static_cast<float>(hole_.size());
        const float lowMean[3] = {lowSum[0] / m, lowSum[1] / m, lowSum[2] / m};
        const long bw = bx1 - bx0, bh = by1 - by0;

        // Donor search over the eight neighbouring patches.
        const Offset candidates[8] = {{bw, 0},   {-bw, 0}, {0, bh},   {0, -bh},
                                      {-bw, bh}, {bw, bh}, {-bw, -bh}, {bw, -bh}};
        float levelSum = 0.0f, bestCost = 0.0f;
        int valid = 0;
        Offset chosen{0, 0};
        for (const Offset& o : candidates) {
            if (!(bx1 + o.dx < w_ && bx0 + o.dx >= 0 && by1 + o.dy < h_ && by0 + o.dy >= 0))
                continue;
            levelSum += textureLevel({window.x0 + o.dx, window.x1 + o.dx, window.y0 + o.dy,
                                      window.y1 + o.dy});
            const float cost = donorCost(o, lowMean);
            if (valid == 0 || cost < bestCost) {
                bestCost = cost;
                chosen = o;
            }
            ++valid;
        }
        const float avgTex = levelSum / static_cast<float>(valid > 0 ? valid : 1);

        float gain = 1.0f;
        if (textureMode_ == kTextureOwn || textureMode_ == kTextureOwnClamped) {
            const float ownTex = textureLevel(window);
            gain = ownTex > avgTex ? avgTex / ownTex : 1.0f;
            chosen = {0, 0};
        }
        const bool clamp = textureMode_ == kTextureOwnClamped;
        const float limit = 1.5f * avgTex;

        const long ww = window.x1 - window.x0;
        for (const Offset& p : hole_) {
            const float weight =
                weights_[static_cast<size_t>(p.dy - window.y0) * ww + (p.dx - window.x0)];
            const long fx = p.dx + chosen.dx, fy = p.dy + chosen.dy;
            float* d = dst_ + index(p.dx, p.dy) * 3;
            for (int c = 0; c < 3; ++c) {
                float h = gain * high(fx, fy, c);
                if (!std::isfinite(h))
                    h = 0.0f;  // a donor value that is no number: the membrane alone
                if (clamp)
                    h = h > limit ? limit : std::max(-limit, h);
                const float v = d[c] + weight * h;
                d[c] = v > 0.0f ? v : 0.0f;  // never negative; NaN becomes 0
            }
        }
    }

    const float* src_;
    float* dst_;
    const float* low_ = nullptr;  // the low band at (lowX0_, lowY0_)
    long lowX0_ = 0, lowY0_ = 0;
    size_t lowStride_ = 0;
    const BlemishLabel* labels_;
    long w_;
    long h_;
    size_t spare_;
    int textureMode_;

    // Work lists reused from blemish to blemish.
    std::vector<SolveEntry> entries_;
    std::vector<int> counts_;
    std::vector<float> weights_;
    std::vector<Offset> hole_;  // blemish pixels in the window, as (x, y)
};

// Pixels blurAround works through for `box`: the box grown by the margin on
// every side, clipped to the image.
double blurWork(const math_utils::Rect& box, long margin, long width, long height)
{
    const long x0 = std::max<long>(0, long(box.minX) - margin), x1 = std::min<long>(width, long(box.maxX) + margin);
    const long y0 = std::max<long>(0, long(box.minY) - margin), y1 = std::min<long>(height, long(box.maxY) + margin);
    return x1 > x0 && y1 > y0 ? double(x1 - x0) * double(y1 - y0) : 0.0;
}

bool meets(const math_utils::Rect& a, const math_utils::Rect& b)
{
    return a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY;
}

// Groups the blemishes (positions in the label order) into levels that can
// each be filled side by side. Blemish i reads dst only inside reads[i] and
// writes it only inside writes[i] (writes inside reads). A blemish goes one
// level above every earlier blemish that writes where it reads or reads
// where it writes, so within a level no fill sees another's pixels, and
// filling the levels in turn gives what the label order gives.
std::vector<std::vector<size_t>> fillLevels(const std::vector<math_utils::Rect>& reads,
                                            const std::vector<math_utils::Rect>& writes)
{
    // Earlier blemishes are found through a grid of cells over the areas.
    constexpr long kCell = 128;
    long x0 = 0, y0 = 0, x1 = 1, y1 = 1;
    for (const math_utils::Rect& r : reads) {
        x0 = std::min<long>(x0, r.minX);
        y0 = std::min<long>(y0, r.minY);
        x1 = std::max<long>(x1, r.maxX);
        y1 = std::max<long>(y1, r.maxY);
    }
    const long cw = (x1 - x0 + kCell - 1) / kCell, ch = (y1 - y0 + kCell - 1) / kCell;
    std::vector<std::vector<size_t>> cells(size_t(cw * ch));
    auto forCells = [&](const math_utils::Rect& r, auto body) {
        if (r.maxX <= r.minX || r.maxY <= r.minY)
            return;
        for (long cy = (r.minY - y0) / kCell; cy <= (r.maxY - 1 - y0) / kCell; ++cy)
            for (long cx = (r.minX - x0) / kCell; cx <= (r.maxX - 1 - x0) / kCell; ++cx)
                body(cells[size_t(cy * cw + cx)]);
    };
    std::vector<size_t> level(reads.size(), 0);
    std::vector<std::vector<size_t>> levels;
    for (size_t j = 0; j < reads.size(); ++j) {
        size_t l = 0;
        forCells(reads[j], [&](const std::vector<size_t>& cell) {
            for (size_t i : cell)
                if (level[i] + 1 > l && (meets(writes[i], reads[j]) || meets(reads[i], writes[j])))
                    l = level[i] + 1;
        });
        level[j] = l;
        forCells(reads[j], [&](std::vector<size_t>& cell) { cell.push_back(j); });
        if (levels.size() <= l)
            levels.resize(l + 1);
        levels[l].push_back(j);
    }
    return levels;
}

// Fills the blemishes `order` (labels with their rectangles in `rects`),
// level by level, the blemishes of a level side by side. With `ownLowBands`
// each blemish's low band is blurred around it on its own (over `areas`);
// otherwise every filler reads the low band it was given. `done` marks what
// was filled; false when a work buffer could not be had (the blemishes of
// the levels before are filled, and those of its level that got theirs).
bool fillSideBySide(const float* src, float* dst, const BlemishLabel* labels, int width, int height,
                    int textureMode, const float* sharedLowBand, bool ownLowBands,
                    const std::vector<int>& order, const std::vector<math_utils::Rect>& rects,
                    const std::vector<math_utils::Rect>& areas,
                    const std::vector<std::vector<size_t>>& levels, std::vector<uint8_t>& done)
{
    const size_t workers = std::max<size_t>(1, parallel::workerCount());
    struct Worker {
        std::unique_ptr<BlemishFill> filler;
        std::vector<float> scratch, work;
    };
    std::vector<Worker> slots(workers);
    for (Worker& slot : slots) {
        slot.filler = std::make_unique<BlemishFill>(src, dst, sharedLowBand, labels, width, height, textureMode);
    }
    std::atomic<bool> failed{false};
    for (const std::vector<size_t>& level : levels) {
        std::atomic<size_t> next{0};
        // One range per worker; each takes the level's blemishes one at a
        // time, so that a worker the system holds back delays no others.
        parallel::forRanges(std::min(workers, level.size()), 1, [&](size_t begin, size_t end) {
            for (size_t w = begin; w < end; ++w) {
                Worker& slot = slots[w];
                for (size_t k = next++; k < level.size() && !failed.load(); k = next++) {
                    const size_t item = level[k];
                    const int L = order[item];
                    if (ownLowBands) {
                        try {
                            const math_utils::Rect grown = blurAround(src, unsigned(width), unsigned(height), 3,
                                                                      kBandRadius, areas[item], slot.scratch,
                                                                      slot.work);
                            slot.filler->setLowBand(slot.scratch.data(), grown.minX, grown.minY,
                                                    static_cast<size_t>(grown.maxX - grown.minX));
                        } catch (const std::bad_alloc&) {
                            failed.store(true);
                            break;
                        }
                    }
                    slot.filler->fill(static_cast<BlemishLabel>(L), rects[L]);
                    done[item] = 1;
                }
            }
        });
        if (failed.load())
            return false;
    }
    return true;
}

// The repair of both entry points; `keptLowBand` may be null.
bool repairBlemishes(float* src, float* dst, BlemishLabelMap& labels, int width, int height,
                     float alpha, int textureMode, TiledBlur* keptLowBand,
                     std::vector<math_utils::Rect>* changed)
{
    if (changed)
        changed->clear();
    if (src == nullptr || dst == nullptr || labels.data == nullptr || width <= 0 || height <= 0 ||
        labels.width != width || labels.height != height || labels.channels != 1)
        return false;

    LabelRowSpans spans;
    expandPixelMasks(labels, spans);
    std::vector<math_utils::Rect> rects;
    const int n = addNumbers(src, labels, rects, alpha, spans);
    if (n == kFirstLabel)
        return true;

    BlemishFill filler(src, dst, nullptr, labels.data, width, height, textureMode);
    // Slots of discarded blemishes and of the skipped label 255 are zero.
    std::vector<int> order;
    for (int L = kFirstLabel; L < n; ++L)
        if (!isEmptyRect(rects[L]))
            order.push_back(L);
    // What each fill may read (its texture area, which holds its donors,
    // weight window and fill region) and write (its weight window).
    std::vector<math_utils::Rect> areas, writes;
    areas.reserve(order.size());
    writes.reserve(order.size());
    bool anyRegion = false;
    for (int L : order) {
        areas.push_back(filler.textureArea(rects[L]));
        writes.push_back(filler.changedArea(rects[L]));
        anyRegion = anyRegion || filler.hasFillRegion(rects[L]);
        if (changed)
            changed->push_back(writes.back());
    }
    // The spare pixel is every membrane's zero neighbour.
    if (anyRegion)
        filler.zeroSparePixel();
    const std::vector<std::vector<size_t>> levels = fillLevels(areas, writes);
    std::vector<uint8_t> done(order.size(), 0);
    TiledBlur local;  // the low band when the caller keeps none
    const float* low = nullptr;
    if (textureMode >= kTextureDonor) {
        // The blur carries every value along its whole row and column, and
        // from there over the whole photo: one NaN or infinite value (a float
        // host can send them) would make every blemish's texture NaN and its
        // repair black. Such a value enters the blur as 0 and stays a flaw of
        // its own neighbourhood.
        double ownWork = 0.0;
        const long margin = long(std::min<size_t>(blurMargin(kBandRadius), size_t(width) + size_t(height)));
        for (const math_utils::Rect& area : areas)
            ownWork += blurWork(area, margin, width, height);
        // A caller that keeps the low band between repairs of one photo gets
        // it computed where its blemishes need it. Otherwise, for few
        // blemishes, each is blurred around on its own, which touches no
        // photo-sized buffer (whose first touch costs more than its blur);
        // for many, the photo's low band.
        if (!keptLowBand && ownWork < 2.0 * double(width) * double(height) &&
            fillSideBySide(src, dst, labels.data, width, height, textureMode, nullptr, true, order, rects,
                           areas, levels, done))
            return true;
        TiledBlur& lowBand = keptLowBand ? *keptLowBand : local;
        low = lowBand.update(src, unsigned(width), unsigned(height), 3, kBandRadius, areas);
        if (!low)
            return false;
    }
    // What is left (all, or what a failed blur around each blemish left):
    // the same levels, each without the blemishes already filled.
    std::vector<std::vector<size_t>> left(levels.size());
    for (size_t l = 0; l < levels.size(); ++l)
        for (size_t item : levels[l])
            if (!done[item])
                left[l].push_back(item);
    return fillSideBySide(src, dst, labels.data, width, height, textureMode, low, false, order, rects, areas,
                          left, done);
}

}  // namespace

bool velkMask(float* src, float* dst, BlemishLabelMap& labels, int width, int height,
              float alpha, int textureMode)
{
    return repairBlemishes(src, dst, labels, width, height, alpha, textureMode, nullptr, nullptr);
}

bool velkMask(float* src, float* dst, BlemishLabelMap& labels, int width, int height,
              float alpha, int textureMode, TiledBlur* lowBand, std::vector<math_utils::Rect>* changed)
{
    return repairBlemishes(src, dst, labels, width, height, alpha, textureMode, lowBand, changed);
}
