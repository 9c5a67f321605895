#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "retouch/blemish_labels.h"
#include "tests/retouch/blemish_test_maps.h"

using namespace blemish_test;
using math_utils::Rect;

namespace {

bool operator==(const Rect& a, const Rect& b)
{
    return a.minX == b.minX && a.maxX == b.maxX && a.minY == b.minY && a.maxY == b.maxY;
}

std::string str(const Rect& r)
{
    return "{" + std::to_string(r.minX) + ", " + std::to_string(r.maxX) + ", " +
           std::to_string(r.minY) + ", " + std::to_string(r.maxY) + "}";
}

// The flood fill written as the plain recursion it stands for, with one
// position shared by every nested call; the spare element reads as 0.
struct RecursiveFill {
    BlemishLabel* map;
    long w, h;
    long pos = 0;

    BlemishLabel at(long i) const { return i < w * h ? map[i] : 0; }

    void run(BlemishLabel label, long x, long y, Rect& rect, int depth)
    {
        if (x == -1 || y == -1 || x == w || y == h)
            return;
        pos = y * w + x;
        if (map[pos] == 0 || map[pos] == label)
            return;
        rect.minX = std::min<long>(rect.minX, x);
        rect.maxX = std::max<long>(rect.maxX, x);
        rect.minY = std::min<long>(rect.minY, y);
        rect.maxY = std::max<long>(rect.maxY, y);
        if (depth > 1000)
            return;
        if (x >= 2 && map[pos - 1] == 1) {
            while (x > 1 && map[y * w + x - 1] == 1)
                --x;
            pos = y * w + x;
        }
        map[pos] = label;
        for (;;) {
            if (x >= w)
                break;
            run(label, x, y + 1, rect, depth + 1);
            run(label, x, y - 1, rect, depth + 1);
            run(label, x + 1, y, rect, depth + 1);
            run(label, x - 1, y, rect, depth + 1);
            run(label, x + 1, y - 1, rect, depth + 1);
            run(label, x - 1, y - 1, rect, depth + 1);
            run(label, x + 1, y + 1, rect, depth + 1);
            run(label, x - 1, y + 1, rect, depth + 1);
            const long p = pos;
            pos = p + 1;
            if (x + 1 == w)
                break;
            ++x;
            if (at(p + 1) == 0)
                break;
        }
    }
};

// Numbers every value-1 pixel the way the labelling scan does, with the fill
// given; returns the rectangles.
template <typename Fill>
std::vector<Rect> numberAll(BlemishLabelMap& map, Fill fill)
{
    std::vector<Rect> rects(2);
    BlemishLabel label = 2;
    for (int y = 0; y < map.height; ++y)
        for (int x = 0; x < map.width; ++x)
            if (map.data[size_t(y) * map.width + x] == 1) {
                Rect r{x, x, y, y};
                fill(label, x, y, r);
                rects.push_back(r);
                ++label;
            }
    return rects;
}

}  // namespace

// The fill runs on its own stack of frames; it must label exactly what the
// recursion labels, depth limit and row continuation across gaps included.
TEST(BlemishLabels, FloodFillMatchesTheRecursionOnRandomMaps)
{
    struct Case {
        int w, h;
        double density;
        unsigned seed;
    };
    const Case cases[] = {
        {23, 17, 0.15, 1}, {40, 30, 0.35, 2}, {64, 48, 0.6, 3},  // blobs past the depth limit
        {90, 70, 0.8, 4},  {5, 40, 0.5, 5},   {41, 3, 0.7, 6},
        {300, 200, 0.9, 7}, {200, 300, 0.97, 8}, {130, 70, 0.75, 9},  // long runs
    };
    for (const Case& c : cases) {
        std::mt19937 gen(c.seed);
        std::bernoulli_distribution mark(c.density);
        LabelMap ours(c.w, c.h, 1, 0), reference(c.w, c.h, 1, 0);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                ours.at(x, y) = reference.at(x, y) = mark(gen) ? 255 : 0;
        expandPixelMasks(ours.img);
        expandPixelMasks(reference.img);
        reference.img.data[c.w * c.h] = 0;
        ours.img.data[c.w * c.h] = 77;  // whatever the spare element holds

        // Odd cases share one context over the whole pass, as the labelling does.
        FloodFillContext shared;
        const bool share = c.seed % 2 == 1;
        const std::vector<Rect> ourRects = numberAll(ours.img, [&](BlemishLabel l, int x, int y, Rect& r) {
            if (share) {
                shared.labelledAny = false;
                checkAround(ours.img, int(l), x, y, r, 0, shared);
            } else {
                checkAround(ours.img, int(l), x, y, r, 0);
            }
        });
        RecursiveFill rec{reference.img.data, c.w, c.h};
        const std::vector<Rect> refRects = numberAll(reference.img, [&](BlemishLabel l, int x, int y, Rect& r) {
            rec.run(l, x, y, r, 0);
        });
        SCOPED_TRACE("map " + std::to_string(c.w) + "x" + std::to_string(c.h));
        ASSERT_GT(refRects.size(), 2u);
        ASSERT_EQ(drawing(ours.img), drawing(reference.img));
        ASSERT_EQ(ourRects.size(), refRects.size());
        for (size_t i = 0; i < refRects.size(); ++i)
            EXPECT_TRUE(ourRects[i] == refRects[i]) << i << ": " << str(ourRects[i]) << " vs " << str(refRects[i]);
    }
}

TEST(BlemishLabels, DilationKeepsLastRowAndBorderColumns)
{
    struct Case {
        std::vector<std::string> marks, dilated;
    };
    const Case cases[] = {
        {{"X.....",
          "...X..",
          "......",
          ".X...X"},
         {"X1.1..",
          "..111.",
          ".1.1..",
          ".X...X"}},
        // Rows far from every mark are passed over; the rows around a mark
        // after such a gap still spread.
        {{"......", "......", "..X...", "......", "......", "......", "X....X", "......", "...X..", "......"},
         {"......", "..1...", ".111..", "..1...", "......", "......", "X1..1X", "...1..", "..111.", "......"}},
    };
    for (const Case& c : cases) {
        LabelMap map(6, int(c.marks.size()), 1, 0);
        drawInto(map, c.marks);
        expandPixelMasks(map.img);
        EXPECT_EQ(drawing(map.img), c.dilated);
    }
}

// The dilation works only near the marks: on sparse random maps (marks
// near every border included) it must give what the rule gives over the
// whole map, and the spans it returns must hold every non-zero value.
TEST(BlemishLabels, DilationNearTheMarksMatchesTheWholeMapRule)
{
    std::mt19937 gen(7);
    for (int round = 0; round < 60; ++round) {
        const int w = 3 + int(gen() % 90), h = 3 + int(gen() % 40);
        LabelMap map(w, h, 1, 0);
        const int marks = int(gen() % 6);
        for (int m = 0; m < marks; ++m) {
            const int x = int(gen() % w), y = int(gen() % h), len = 1 + int(gen() % 4);
            for (int k = 0; k < len && x + k < w; ++k)
                map.at(x + k, y) = 255;
        }
        std::vector<BlemishLabel> expected(map.img.data, map.img.data + size_t(w) * h);
        for (int y = 0; y + 1 < h; ++y)
            for (int x = 1; x + 1 < w; ++x) {
                auto was = [&](int xx, int yy) { return yy >= 0 && map.at(xx, yy) != 0; };
                const bool set = was(x, y) || was(x - 1, y) || was(x + 1, y) || was(x, y - 1) || was(x, y + 1);
                expected[size_t(y) * w + x] = set ? 1 : 0;
            }
        LabelRowSpans spans;
        expandPixelMasks(map.img, spans);
        ASSERT_EQ(std::vector<BlemishLabel>(map.img.data, map.img.data + size_t(w) * h), expected)
            << "round " << round;
        ASSERT_EQ(spans.size(), size_t(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (map.at(x, y) != 0) {
                    ASSERT_TRUE(x >= spans[y].first && x <= spans[y].last) << x << "," << y;
                }
            }
    }
}

TEST(BlemishLabels, PlusFromOneMarkHasThePartRectangles)
{
    LabelMap map(20, 20, 1, 0);
    map.at(10, 10) = 255;
    expandPixelMasks(map.img);
    Rect rect{10, 10, 9, 9};
    checkAround(map.img, 2, 10, 9, rect, 0);  // (10, 9) is the first 1 of the scan
    EXPECT_TRUE(rect == (Rect{10, 11, 9, 11})) << str(rect);
}

// Marks drawn as text are dilated and numbered; the result is drawn the same
// way ('a' = label 2, 'b' = 3) with the enlarged rectangles.
TEST(BlemishLabels, NumberingTable)
{
    struct Case {
        const char* name;
        std::vector<std::string> marks;
        int returned;
        std::vector<std::string> labels;
        std::vector<Rect> rects;  // from label 2 on
    };
    const std::vector<Case> cases = {
        {"one mark gives a five-pixel plus",
         {"............",
          "............",
          "............",
          "............",
          ".....X......",
          "............",
          "............",
          "............"},
         3,
         {"............",
          "............",
          "............",
          ".....a......",
          "....aaa.....",
          ".....a......",
          "............",
          "............"},
         {{4, 7, 2, 6}}},
        {"no marks",
         {"......",
          "......",
          "......"},
         2,
         {"......",
          "......",
          "......"},
         {}},
        {"marks four apart merge across the gap of their dilations",
         {"............",
          "............",
          "............",
          "............",
          "...X...X....",
          "............",
          "............",
          "............"},
         3,
         {"............",
          "............",
          "............",
          "...a...a....",
          "..aaa.aaa...",
          "...a...a....",
          "............",
          "............"},
         {{2, 9, 2, 6}}},  // the left arms are reached by the left move
        {"marks five apart stay two blemishes",
         {"............",
          "............",
          "............",
          "............",
          "..X....X....",
          "............",
          "............",
          "............"},
         4,
         {"............",
          "............",
          "............",
          "..a....b....",
          ".aaa..bbb...",
          "..a....b....",
          "............",
          "............"},
         {{1, 4, 2, 6}, {6, 9, 2, 6}}},
        {"a mark in column 0 is labelled through its dilated neighbour",
         {"........",
          "........",
          "X.......",
          "........",
          "........"},
         3,
         {"........",
          "........",
          "aa......",
          "........",
          "........"},
         {{1, 2, 1, 3}}},
        {"an unreached mark in a bottom corner keeps 255",
         {"......",
          "......",
          "......",
          "X....."},
         2,
         {"......",
          "......",
          "......",
          "X....."},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = int(c.marks[0].size()), h = int(c.marks.size());
        LabelMap map(w, h, 1, 0);
        drawInto(map, c.marks);
        Photo photo(w, h, 3, 0.5f);
        std::vector<Rect> rects;
        expandPixelMasks(map.img);
        EXPECT_EQ(addNumbers(photo.data(), map.img, rects, 0.5f), c.returned);
        EXPECT_EQ(drawing(map.img), c.labels);
        ASSERT_EQ(rects.size(), c.rects.size() + 2);
        EXPECT_TRUE(rects[0] == Rect{} && rects[1] == Rect{});
        for (size_t i = 0; i < c.rects.size(); ++i)
            EXPECT_TRUE(rects[i + 2] == c.rects[i]) << str(rects[i + 2]);
    }
}

// Returned values of the 20x20 cases: a gap of one column between the
// dilations still merges, two columns do not.
TEST(BlemishLabels, MergeDependsOnTheGap)
{
    struct Case {
        int secondX;
        int returned;
    };
    for (const Case c : {Case{9, 3}, Case{10, 4}}) {
        LabelMap map(20, 20, 1, 0);
        map.at(5, 10) = map.at(c.secondX, 10) = 255;
        Photo photo(20, 20, 3, 0.5f);
        std::vector<Rect> rects;
        expandPixelMasks(map.img);
        EXPECT_EQ(addNumbers(photo.data(), map.img, rects, 0.0f), c.returned) << c.secondX;
    }
}

// Ring of the plus at (10, 10) in a 20x20 photo: one channel is `lo` for
// x <= 10 and `hi` for x >= 11, so the ring's means are exactly lo and hi.
TEST(BlemishLabels, ColourTestLimitsFollowTheSensitivity)
{
    struct Case {
        int channel;
        float lo, hi, alpha;
        bool kept;
    };
    const Case cases[] = {
        {0, 0.25f, 0.625f, 0.0f, true},    // red ratio 2.5 at the limit 2.5
        {0, 0.25f, 0.75f, 0.0f, false},    // 3 > 2.5
        {0, 0.25f, 0.75f, 0.25f, true},    // limit 3
        {0, 0.25f, 1.125f, 1.0f, true},    // 4.5 at the limit 4.5
        {0, 0.25f, 1.25f, 1.0f, false},
        {1, 0.125f, 0.4375f, 0.0f, true},  // green ratio 3.5 at the limit 3.5
        {1, 0.125f, 0.5f, 0.0f, false},
        {2, 0.125f, 0.5625f, 0.0f, true},  // blue ratio 4.5 at the limit 4.5
        {2, 0.125f, 0.625f, 0.0f, false},
        {0, 0.0f, 0.0f, 0.0f, true},       // 0/0 compares false
        {0, 0.0f, 0.5f, 1.0f, false},      // zero minimum: infinite ratio
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel) + " " + std::to_string(c.lo) + "/" +
                     std::to_string(c.hi) + " alpha " + std::to_string(c.alpha));
        Photo photo(20, 20, 3, 0.5f);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x)
                photo.at(x, y, c.channel) = x <= 10 ? c.lo : c.hi;
        LabelMap map(20, 20, 1, 0);
        map.at(10, 10) = 255;
        std::vector<Rect> rects;
        expandPixelMasks(map.img);
        ASSERT_EQ(addNumbers(photo.data(), map.img, rects, c.alpha), 3);
        const Rect expected = c.kept ? Rect{9, 12, 8, 12} : Rect{};
        EXPECT_TRUE(rects[2] == expected) << str(rects[2]);
        EXPECT_EQ(map.at(10, 10), c.kept ? 2u : 0u);
    }
}

TEST(BlemishLabels, BlackRingPixelDiscards)
{
    Photo photo(20, 20, 3, 0.5f);
    for (int c = 0; c < 3; ++c)  // the three values behind ring pixel (9, 8)
        photo.at(9, 8, c) = photo.at(10, 8, c) = photo.at(9, 9, c) = 0.0f;
    LabelMap map(20, 20, 1, 0);
    map.at(10, 10) = 255;
    std::vector<Rect> rects;
    expandPixelMasks(map.img);
    ASSERT_EQ(addNumbers(photo.data(), map.img, rects, 1.0f), 3);
    EXPECT_TRUE(rects[2] == Rect{});
    for (size_t i = 0; i < 400; ++i)
        EXPECT_EQ(map.img.data[i], 0u);
}

// A discarded blemish along row 0, column 0 and the last column leaves no
// pixel with its label, even where the enlarged rectangle does not reach.
TEST(BlemishLabels, DiscardClearsTheBorderRowsAndColumns)
{
    LabelMap map(10, 8, 1, 0);
    drawInto(map, {"XXXXXXXXXX",
                   "X........X",
                   "X........X",
                   "..........",
                   "..........",
                   "..........",
                   "..........",
                   ".........."});
    Photo photo(10, 8, 3, 0.5f);
    // The three values behind ring pixel (3, 2), below the labelled row 1.
    photo.at(3, 2, 0) = photo.at(4, 2, 0) = photo.at(3, 3, 0) = 0.0f;
    std::vector<Rect> rects;
    expandPixelMasks(map.img);
    ASSERT_EQ(addNumbers(photo.data(), map.img, rects, 0.0f), 3);
    EXPECT_TRUE(rects[2] == Rect{});
    for (const std::string& row : drawing(map.img))
        EXPECT_EQ(row, "..........");
}

// 255 means "marked": it is never used as a blemish number.
TEST(BlemishLabels, LabelTwoHundredFiftyFiveIsSkipped)
{
    const int cols = 20, rows = 14;  // 280 isolated marks, 5 pixels apart
    LabelMap map(cols * 5 + 2, rows * 5 + 2, 1, 0);
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < cols; ++i)
            map.at(3 + i * 5, 3 + j * 5) = 255;
    Photo photo(map.img.width, map.img.height, 3, 0.5f);
    std::vector<Rect> rects;
    expandPixelMasks(map.img);
    const int n = addNumbers(photo.data(), map.img, rects, 0.0f);
    ASSERT_EQ(n, 2 + 280 + 1);
    EXPECT_TRUE(rects[255] == Rect{});
    std::set<BlemishLabel> seen;
    for (size_t i = 0; i < map.img.pixelCount(); ++i)
        if (map.img.data[i] != 0)
            seen.insert(map.img.data[i]);
    EXPECT_EQ(seen.size(), 280u);
    EXPECT_EQ(seen.count(255), 0u);
    EXPECT_FALSE(rects[254] == Rect{});
    EXPECT_FALSE(rects[256] == Rect{});
}
