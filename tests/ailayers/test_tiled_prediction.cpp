// Tiled prediction with networks made in code: the geometry (tile order,
// blocks, progress), bit-exact agreement with the plain algorithm, the
// failure roads after each of which the next run works, and the one-run guard.
#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include <thread>

#include "ailayers/AILayers.h"
#include "platform/folders.h"
#include "platform/settings.h"
#include "tests/ailayers/fake_model_logic.h"
#include "tests/ailayers/tiling_oracle.h"
#include "tests/support/temp_home.h"

// Fails the next array allocation without throwing of exactly this many bytes
// (0: none), so that a test can take away one working buffer of a run.
std::atomic<size_t> failNothrowArrayOfBytes{0};

// Replaces the global nothrow array new for the whole test program. Only one request whose size
// equals the armed value fails: compare_exchange_strong clears the value, so a later or concurrent
// request of that size is served. Every other request goes to the throwing array new, and any
// exception becomes the null result a nothrow caller expects.
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept
{
    size_t armed = failNothrowArrayOfBytes.load();
    if (armed != 0 && bytes == armed && failNothrowArrayOfBytes.compare_exchange_strong(armed, 0))
        return nullptr;
    try {
        return ::operator new[](bytes);
    } catch (...) {
        return nullptr;
    }
}

namespace {

using velk_test::FakeModelLogic;

struct Front {
    // Points into the FakeModelLogic that layers owns, so it stays valid only while layers lives.
    FakeModelLogic* logic;
    std::unique_ptr<AILayers> layers;
};

Front makeFront(FakeModelLogic::Network network)
{
    auto logic = std::make_unique<FakeModelLogic>(std::move(network));
    // The raw pointer is taken before ownership moves into AILayers.
    FakeModelLogic* raw = logic.get();
    return {raw, std::make_unique<AILayers>(std::move(logic))};
}

// Owns a test image.
struct Image {
    image_template<float> img;
    // Values are drawn uniformly from [-1, 2) with a fixed seed. Two Images with the same size and
    // seed hold the same values, and some values lie outside [0, 1].
    Image(int w, int h, int c, unsigned seed = 1) : img(w, h, c)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(-1.0f, 2.0f);
        for (size_t i = 0; i < img.storageCount(); ++i)
            img.data[i] = d(rng);
    }
    ~Image() { img.release(); }
};

struct ProgressLog {
    std::vector<float> values;
    int cancelAt = -1;  // index of the call that answers true
    // Records each percent and answers true only on call number cancelAt, counting from 0. So -1
    // never answers true, and 1 answers true at the second call.
    static bool callback(void* ctx, float percent)
    {
        auto* self = static_cast<ProgressLog*>(ctx);
        self->values.push_back(percent);
        return static_cast<int>(self->values.size()) - 1 == self->cancelAt;
    }
};

// Each tile's output is its run index, everywhere: the output image then
// shows which tile filled which block.
FakeModelLogic::Network tileIndexNetwork()
{
    // The output has one channel whatever the input has, which is why GeometryTable expects shape
    // (w, h, 1).
    return [](const float*, int w, int h, int, int call) {
        image_template<float> out(w, h, 1);
        std::fill(out.data, out.data + out.valueCount(), static_cast<float>(call));
        return out;
    };
}

int tilessplit()
{
    // An absent setting reads as 0; std::stoi throws on a stored value that is not a number.
    return std::stoi(getFromReg("AILayers", "tilessplit", "0"));
}

TEST(TiledPrediction, GeometryTable)
{
    struct Case {
        int width, height, tile, step, scale;
        int cols, rows;
    };
    // The expected counts follow ceil(size / (step * |scale|)). 641 wide at step 640 needs 2
    // columns, the second only 1 pixel wide. 17 x 9 at step 4 and factor 2 moves 8 pixels per
    // tile, so 3 x 2. 101 wide at factor 25 moves 100 pixels, so 2 columns.
    const Case cases[] = {
        {1280, 1280, 768, 640, 1, 2, 2},  // the engine's geometry, 2 x 2 tiles
        {641, 100, 768, 640, 1, 2, 1},    // one pixel past a step: a 1-pixel block
        {100, 100, 768, 640, 1, 1, 1},    // smaller than a tile
        {17, 9, 6, 4, 2, 3, 2},           // one past a step at factor 2
        {25, 12, 6, 4, 3, 3, 1},
        {25, 12, 6, 4, -3, 3, 1},  // blocks not checked: the residual changes the values
        {29, 57, 6, 4, 7, 2, 3},
        {101, 100, 6, 4, 25, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " scale " +
                     std::to_string(c.scale));
        Front f = makeFront(tileIndexNetwork());
        Image image(c.width, c.height, 3);
        ProgressLog progress;
        const image_template<float> out = f.layers->predictByTilesImageFloat(
            image.img, c.tile, c.step, c.scale, ProgressLog::callback, &progress);
        ASSERT_NE(out.data, nullptr);
        EXPECT_EQ(out.shape(), "(" + std::to_string(c.width) + ", " + std::to_string(c.height) + ", 1)");
        const int tiles = c.rows * c.cols;
        // Each tile is one run and one invalidation of the fake logic, so both counters equal the
        // tile count.
        EXPECT_EQ(f.logic->runs, tiles);
        EXPECT_EQ(f.logic->invalidations, tiles);
        // Every run receives a full tile of 3 channels, even where the tile hangs past the image
        // edge, as with a 100 x 100 image under a 768 tile.
        for (const auto& s : f.logic->runSizes)
            EXPECT_TRUE(s.width == c.tile && s.height == c.tile && s.channels == 3);
        ASSERT_EQ(progress.values.size(), static_cast<size_t>(tiles + 1));
        // Before tile i the callback gets i * 100 / tiles: with 4 tiles that is 0, 25, 50 and 75.
        // A final 100 follows, hence tiles + 1 calls.
        for (int i = 0; i < tiles; ++i)
            EXPECT_FLOAT_EQ(progress.values[i], i / (tiles / 100.0f));
        EXPECT_EQ(progress.values.back(), 100.0f);

        // Each pixel comes from the tile whose block holds it, tiles in row-major order.
        const int stepPx = c.step * std::abs(c.scale);
        for (int y = 0; y < c.height && c.scale > 0; ++y)
            for (int x = 0; x < c.width; ++x) {
                // Tiles are numbered row-major. At 641 x 100, pixel x = 640 lies in column 1 of
                // row 0, so it belongs to tile 1.
                const int expected = (y / stepPx) * c.cols + x / stepPx;
                ASSERT_EQ(std::lround(out.data[static_cast<size_t>(y) * c.width + x]), expected)
                    << x << "," << y;
            }
    }
}

struct WithinTiles {
    std::vector<float> values;
    static void observer(void* ctx, float percent) { static_cast<WithinTiles*>(ctx)->values.push_back(percent); }
};

// layerFractions makes the fake report three layer steps per tile. With one tile the observer sees
// 25, 50 and 100. At 1280 x 64 there are two tiles, each covering half the bar, so tile 1 starts
// at 50 and its first layer gives 50 + 0.25 * 50 = 62.5. The per-tile callback still gets 0, 50
// and 100.
TEST(TiledPrediction, LayersMoveTheRunOnWithinItsTilesWhileTheTileCallsStayAsTheyWere)
{
    struct Case {
        int width, height;
        std::vector<float> tileCalls, withinTiles;
    };
    const Case cases[] = {
        {100, 100, {0, 100}, {25, 50, 100}},  // one tile: the bar moves all the same
        {1280, 64, {0, 50, 100}, {12.5f, 25, 50, 62.5f, 75, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Front f = makeFront(tileIndexNetwork());
        f.logic->layerFractions = {0.25f, 0.5f, 1.0f};
        WithinTiles within;
        f.layers->setWithinTileProgress(WithinTiles::observer, &within);
        Image image(c.width, c.height, 3);
        ProgressLog progress;
        ASSERT_NE(f.layers->predictByTilesImageFloat(image.img, 768, 640, 1, ProgressLog::callback, &progress).data,
                  nullptr);
        EXPECT_EQ(progress.values, c.tileCalls);
        ASSERT_EQ(within.values.size(), c.withinTiles.size());
        for (size_t i = 0; i < within.values.size(); ++i)
            EXPECT_FLOAT_EQ(within.values[i], c.withinTiles[i]) << i;
        EXPECT_FALSE(f.logic->layerProgress) << "the logic keeps no observer after the run";
    }

    // Without an observer the logic is given none.
    Front f = makeFront(tileIndexNetwork());
    f.logic->layerFractions = {0.5f, 1.0f};
    bool toldDuringTheRun = false;
    f.logic->afterLayer = [&] { toldDuringTheRun = true; };
    Image image(100, 100, 3);
    ASSERT_NE(f.layers->predictByTilesImageFloat(image.img, 768, 640, 1, nullptr, nullptr).data, nullptr);
    EXPECT_FALSE(toldDuringTheRun);
}

// Compares the tiled output byte for byte with literalTiles on the same network. The cases cover
// positive and negative factors, and networks that drop, reorder or repeat channels.
TEST(TiledPrediction, MatchesThePlainAlgorithmBitForBit)
{
    struct Case {
        int width, height, channels, tile, step, scale;
        std::vector<int> select;  // empty: identity
    };
    const Case cases[] = {
        {23, 17, 3, 8, 6, 1, {}},
        {23, 17, 3, 8, 6, 2, {}},
        {23, 17, 3, 8, 6, -2, {}},
        {30, 17, 3, 4, 2, 7, {}},
        {31, 29, 3, 4, 2, -7, {}},
        {101, 51, 3, 4, 2, 25, {}},
        {101, 51, 3, 4, 2, -25, {}},
        {23, 17, 3, 8, 6, -2, {2, 0}},        // fewer output channels
        {26, 15, 3, 4, 2, -7, {0, 1, 2, 1}},  // more output than input channels
        {9, 40, 4, 5, 3, -3, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " scale " +
                     std::to_string(c.scale) + " select " + std::to_string(c.select.size()));
        const FakeModelLogic::Network network =
            c.select.empty() ? velk_test::identityNetwork() : velk_test::channelSelect(c.select);
        Front f = makeFront(network);
        // The seed mixes width and scale, so cases of the same size get different images.
        Image image(c.width, c.height, c.channels, static_cast<unsigned>(c.width * 31 + c.scale));
        const image_template<float> out =
            f.layers->predictByTilesImageFloat(image.img, c.tile, c.step, c.scale, nullptr, nullptr);
        image_template<float> expected =
            velk_test::literalTiles(image.img, c.tile, c.step, c.scale, network);
        ASSERT_NE(out.data, nullptr);
        ASSERT_EQ(out.shape(), expected.shape());
        EXPECT_EQ(std::memcmp(out.data, expected.data, expected.valueCount() * sizeof(float)), 0);
        if (c.scale == 1 && c.select.empty()) {  // identity at scale 1 is the input itself
            EXPECT_EQ(std::memcmp(out.data, image.img.data, image.img.valueCount() * sizeof(float)), 0);
        }
        expected.release();
    }
}

// The network's kernels are built for finite numbers only. A photo value
// that is NaN or infinite (a float host's) reaches the network as 0, also
// through a box of the reduction, which then averages it as 0: the run sees
// what it sees of the photo with those values 0. So does a box of finite
// values whose sum overflows.
TEST(TiledPrediction, NonFiniteValuesReachTheNetworkAsZero)
{
    bool sawNonFinite = false;
    const FakeModelLogic::Network identity = velk_test::identityNetwork();
    // Wraps the identity network and records whether any value it receives is not finite; no such
    // value may reach it.
    const FakeModelLogic::Network watched = [&](const float* data, int w, int h, int c, int call) {
        for (size_t i = 0; i < size_t(w) * h * c; ++i)
            sawNonFinite = sawNonFinite || !std::isfinite(data[i]);
        return identity(data, w, h, c, call);
    };
    for (int scale : {1, 2, 7}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        // bad and zeroed share seed 9. They differ only where bad holds NaN or an infinity and
        // zeroed holds 0; the float maximum is finite, so both images keep it.
        Image bad(47, 31, 3, 9), zeroed(47, 31, 3, 9);
        const float values[] = {NAN, INFINITY, -INFINITY, NAN, std::numeric_limits<float>::max()};
        // 47 * 31 * 3 - 1 = 4370 is the last value of the image.
        const size_t at[] = {0, 100, 1000, 47 * 31 * 3 - 1, 2000};
        for (size_t k = 0; k < 5; ++k) {
            bad.img.data[at[k]] = values[k];
            zeroed.img.data[at[k]] = std::isfinite(values[k]) ? values[k] : 0.0f;
        }
        bad.img.data[2001] = bad.img.data[2002] = zeroed.img.data[2001] = zeroed.img.data[2002] =
            std::numeric_limits<float>::max();  // a box whose sum overflows
        Front fb = makeFront(watched), fz = makeFront(identity);
        sawNonFinite = false;
        const image_template<float> out = fb.layers->predictByTilesImageFloat(bad.img, 8, 6, scale, nullptr, nullptr);
        EXPECT_FALSE(sawNonFinite);
        const image_template<float> expected =
            fz.layers->predictByTilesImageFloat(zeroed.img, 8, 6, scale, nullptr, nullptr);
        ASSERT_NE(out.data, nullptr);
        ASSERT_NE(expected.data, nullptr);
        EXPECT_EQ(std::memcmp(out.data, expected.data, expected.valueCount() * sizeof(float)), 0);
        // Frees each front's output before the next factor.
        fb.layers->deallocateImage();
        fz.layers->deallocateImage();
    }
}

TEST(TiledPrediction, TiledOutputIsReusedForEqualSizes)
{
    Front f = makeFront(velk_test::identityNetwork());
    Image a(20, 10, 3, 1), b(20, 10, 3, 2);
    const float* first = f.layers->predictByTilesImageFloat(a.img, 8, 6, 1, nullptr, nullptr).data;
    const image_template<float> second = f.layers->predictByTilesImageFloat(b.img, 8, 6, 1, nullptr, nullptr);
    // Two runs of the same size return the same buffer, now holding b's values. A pointer kept
    // from the first run therefore shows the second run's output.
    EXPECT_EQ(second.data, first);
    EXPECT_EQ(std::memcmp(second.data, b.img.data, b.img.valueCount() * sizeof(float)), 0);
    f.layers->deallocateImage();
}

struct ScriptedFailure {
    const char* name;
    FakeModelLogic::Network network;
    int cancelAt;
    int width, tile, step, scale;
    const char* textContains;  // in getErrorText(2048); empty: no own text
    // Counts the network runs of the failing run only, since runs is reset to 0 before that run.
    int expectedRuns;
};

TEST(TiledPrediction, FailuresLeaveNothingBehindAndTheNextRunWorks)
{
    // Armed only for the failing run, so the runs before and after it work.
    auto armed = std::make_shared<bool>(false);
    // armed is shared by every lambda, so setting it after the table is built arms all cases at
    // once. Before arming, call 1 passes through, so the warm-up run works.
    auto failOnSecond = [armed](auto failure) {
        return [failure, armed](const float* d, int w, int h, int c, int call) {
            if (*armed && call == 1)
                return failure(w, h);
            return velk_test::identityNetwork()(d, w, h, c, call);
        };
    };
    // Tile 8 at step 6 over 20 x 10 gives 4 x 2 tiles, so a failure at the second tile leaves 2
    // runs. Cancelling at the second progress call leaves 1 run. The tiling and empty-image cases
    // are refused before any run.
    const ScriptedFailure cases[] = {
        {"zero channels",
         failOnSecond([](int, int) { return image_template<float>(); }), -1, 20, 8, 6, 1,
         "\nModel returned 0 channels\n", 2},
        {"standard exception",
         failOnSecond([](int, int) -> image_template<float> { throw std::runtime_error("device lost"); }),
         -1, 20, 8, 6, 1, "Exception in runModel device lost", 2},
        {"output not tile by tile",
         failOnSecond([](int w, int h) { return image_template<float>(w - 1, h, 3); }), -1, 20, 8, 6, 1,
         "the network returned 7x8 for a tile of 8x8", 2},
        {"cancel on the second tile", velk_test::identityNetwork(), 1, 20, 8, 6, 1, "", 1},
        {"step 0", velk_test::identityNetwork(), -1, 20, 8, 0, 1, "invalid tiling", 0},
        {"tile below step", velk_test::identityNetwork(), -1, 20, 4, 6, 1, "invalid tiling", 0},
        {"scale 0", velk_test::identityNetwork(), -1, 20, 8, 6, 0, "invalid tiling", 0},
        {"width 0", velk_test::identityNetwork(), -1, 0, 8, 6, 1, "empty image", 0},
    };
    for (const ScriptedFailure& c : cases) {
        SCOPED_TRACE(c.name);
        Front f = makeFront(c.network);
        Image image(20, 10, 3);
        // Only the width field changes, over the real 20-wide buffer; the field is set back to 20
        // at the end of the case.
        image.img.width = c.width;
        // A successful run first, so the release of its output shows.
        ASSERT_NE(f.layers->predictByTilesImageFloat(Image(20, 10, 3).img, 8, 6, 1, nullptr, nullptr).data,
                  nullptr);
        f.logic->runs = 0;
        *armed = true;
        // The stored tilessplit count must not change on a failed run, and it must grow by one on
        // the next good run.
        const int runsBefore = tilessplit();
        ProgressLog progress;
        progress.cancelAt = c.cancelAt;
        // predictByTilesFloat takes the raw buffer and its sizes, so the width-0 case reaches the
        // run's own checks.
        EXPECT_EQ(f.layers->predictByTilesFloat(image.img.data, image.img.width, image.img.height, 3,
                                                c.tile, c.step, c.scale, ProgressLog::callback, &progress),
                  nullptr);
        EXPECT_EQ(f.logic->runs, c.expectedRuns);
        EXPECT_EQ(tilessplit(), runsBefore);
        // No failed or cancelled run may report 100 percent.
        for (float p : progress.values)
            EXPECT_NE(p, 100.0f);
        const std::string text = f.layers->getErrorText(2048);
        // An empty textContains means the failure leaves the error text empty, as the cancel does.
        if (*c.textContains)
            EXPECT_NE(text.find(c.textContains), std::string::npos) << text;
        else
            EXPECT_EQ(text, "");
        image.img.width = 20;
        *armed = false;

        // The next run works.
        const image_template<float> again = f.layers->predictByTilesImageFloat(image.img, 8, 6, 1, nullptr, nullptr);
        ASSERT_NE(again.data, nullptr);
        EXPECT_EQ(tilessplit(), runsBefore + 1);
    }
}

TEST(TiledPrediction, OtherExceptionsPassToTheCallerAndReleaseTheGuard)
{
    // throw 42 is not a std::exception, so it reaches the caller. A run on a new front then works,
    // so the one-run guard was released on the way out.
    Front f = makeFront([](const float*, int, int, int, int) -> image_template<float> { throw 42; });
    Image image(20, 10, 3);
    EXPECT_THROW(f.layers->predictByTilesImageFloat(image.img, 8, 6, 2, nullptr, nullptr), int);
    Front g = makeFront(velk_test::identityNetwork());
    EXPECT_NE(g.layers->predictByTilesImageFloat(image.img, 8, 6, 2, nullptr, nullptr).data, nullptr);
}

TEST(TiledPrediction, SecondConcurrentRunIsRefused)
{
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // The slow front's first network call signals entered and then blocks until released. While it
    // waits, a run on a different front must throw AILayersException, so the guard spans AILayers
    // objects. After release and join, that front runs normally.
    Front slow = makeFront([&entered, released](const float* d, int w, int h, int c, int call) {
        if (call == 0) {
            entered.set_value();
            released.wait();
        }
        return velk_test::identityNetwork()(d, w, h, c, call);
    });
    Front other = makeFront(velk_test::identityNetwork());
    Image image(20, 10, 3);
    std::thread runner([&] {
        EXPECT_NE(slow.layers->predictByTilesImageFloat(image.img, 8, 6, 1, nullptr, nullptr).data, nullptr);
    });
    entered.get_future().wait();
    try {
        other.layers->predictByTilesImageFloat(image.img, 8, 6, 1, nullptr, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const AILayersException& e) {
        EXPECT_STREQ(e.what(), "AILayers exception: No multithreading allowed!!!");
    }
    release.set_value();
    runner.join();
    EXPECT_NE(other.layers->predictByTilesImageFloat(image.img, 8, 6, 1, nullptr, nullptr).data, nullptr);
}

// Logging is switched on through the settings before initializeAILayers and off after the run. The
// 12 x 12 image at step 6 gives 2 x 2 tiles. Their lines must follow the start line in row-major
// order, each named column x row, so 1x0 comes before 0x1. Value 0 is 0.5 and the identity keeps
// it, which the Done line must show.
TEST(TiledPrediction, LogNamesTilesColumnThenRowAndSettingsRecordTheRun)
{
    setToReg("AILayers", "logging", "1");
    Front f = makeFront(velk_test::identityNetwork());
    f.logic->engineInformation = "Fake engine on fake device";
    f.layers->initializeAILayers("Client", nullptr);
    const int before = tilessplit();
    Image image(12, 12, 3);
    image.img.data[0] = 0.5f;
    ASSERT_NE(f.layers->predictByTilesImageFloat(image.img, 8, 6, 1, nullptr, nullptr).data, nullptr);
    setToReg("AILayers", "logging", "0");

    // Each find starts from the previous match, so the tile lines must appear in this order after
    // the start line.
    const std::string log = velk_test::readFile(folders::logFolder() + "/ailayers.log");
    size_t at = log.find("*predictByTilesImageFloat start");
    ASSERT_NE(at, std::string::npos);
    for (const char* tile : {"0x0", "1x0", "0x1", "1x1"}) {
        at = log.find(std::string("*** Processing tile ") + tile + "\n\n", at);
        EXPECT_NE(at, std::string::npos) << tile;
    }
    EXPECT_NE(log.find("PredictByTilesImageFloat Done, returning 0.500000\n\n"), std::string::npos);
    EXPECT_EQ(tilessplit(), before + 1);
    // The logic's engineInformation is written to the Device setting.
    EXPECT_EQ(getFromReg("AILayers", "Device", ""), "Fake engine on fake device");

    // A stored count at the int limit is not wrapped to a negative one.
    setToReg("AILayers", "tilessplit", std::to_string(std::numeric_limits<int>::max()));
    f.layers->initializeAILayers("Client", nullptr);
    ASSERT_NE(f.layers->predictByTilesImageFloat(image.img, 8, 6, 1, nullptr, nullptr).data, nullptr);
    EXPECT_EQ(tilessplit(), std::numeric_limits<int>::max());
}

// Fronts started at the same time (here in one process, as in several runs
// of the command at once) each count their runs into the stored count, not
// into the one they read when they started.
TEST(TiledPrediction, RunsOfFrontsStartedTogetherAllCount)
{
    Front first = makeFront(velk_test::identityNetwork());
    Front second = makeFront(velk_test::identityNetwork());
    first.layers->initializeAILayers("Client", nullptr);
    second.layers->initializeAILayers("Client", nullptr);
    setToReg("AILayers", "tilessplit", "0");  // not a count another test left at the int limit
    const int before = tilessplit();
    Image image(12, 12, 3);
    // Both fronts were initialized before the count was reset to 0, yet their three runs add 3.
    // Each run adds one to the count stored at that moment, not to a value read at initialization.
    for (Front* f : {&first, &second, &first})
        ASSERT_NE(f->layers->predictByTilesImageFloat(image.img, 8, 6, 1, nullptr, nullptr).data, nullptr);
    EXPECT_EQ(tilessplit(), before + 3);
}

TEST(TiledPrediction, ByteVariantConvertsAndTakesTheLowestLargestChannel)
{
    // Network: channel 0 = input channel 0, channel 1 = the same (a tie), channel 2 = 0.
    Front f = makeFront([](const float* d, int w, int h, int c, int) {
        image_template<float> out(w, h, 3);
        for (size_t p = 0; p < out.pixelCount(); ++p) {
            out.data[p * 3] = d[p * c];
            out.data[p * 3 + 1] = d[p * c];
            out.data[p * 3 + 2] = 0.0f;
        }
        return out;
    });
    // Channel 0 holds 10, 200, 255 and 0, and the other channels hold 0. Output channels 0 and 1
    // tie everywhere, so argmax takes channel 0, also for pixel 3, where all three are 0.
    const unsigned char rgb[] = {10, 0, 0, 200, 0, 0, 255, 0, 0, 0, 0, 0};  // 4 x 1
    const unsigned char* argmax =
        f.layers->predictByTiles(rgb, 4, 1, 3, 8, 6, true, 1.0f / 255, 1.0f, 1, nullptr, nullptr);
    ASSERT_NE(argmax, nullptr);
    EXPECT_EQ(std::vector<int>(argmax, argmax + 4), (std::vector<int>{0, 0, 0, 0}));

    const unsigned char* bytes =
        f.layers->predictByTiles(rgb, 4, 1, 3, 8, 6, false, 1.0f, 2.0f, 1, nullptr, nullptr);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[0], 20);   // 10 * 2
    EXPECT_EQ(bytes[3], 255);  // 400 clamps
    EXPECT_EQ(bytes[11], 0);

    // With the fake marked not loaded, the run returns null and sets the not-loaded text.
    f.logic->loaded = false;
    EXPECT_EQ(f.layers->predictByTiles(rgb, 4, 1, 3, 8, 6, false, 1.0f, 1.0f, 1, nullptr, nullptr), nullptr);
    EXPECT_NE(f.layers->getErrorText(2048).find("AILayers error: model not loaded, can't predict"),
              std::string::npos);
}

// The byte of the 8-bit variant for a network value.
unsigned char toByte(float v, float outputScale)
{
    // Rounds to nearest by adding 0.5 before the truncating cast, clamped to 0..255. v = 0.3 at
    // scale 255 gives 76.5 + 0.5 = 77.
    return static_cast<unsigned char>(std::min(255.0f, std::max(0.0f, v * outputScale + 0.5f)));
}

TEST(TiledPrediction, ByteVariantMatchesThePlainAlgorithm)
{
    struct Case {
        int scale;
        bool argmax;
    };
    const Case cases[] = {{1, false}, {2, false}, {-2, false}, {-3, true}, {3, true}};
    // predictByTiles is given C = 4 network channels for a photo of 3 bytes per pixel.
    const int W = 23, H = 17, C = 4;
    std::vector<unsigned char> rgb(static_cast<size_t>(W) * H * 3);
    std::mt19937 rng(7);
    for (auto& b : rgb)
        b = static_cast<unsigned char>(rng() & 0xff);
    // The same photo as network floats: bytes / 255 in channels 0 to 2, channel 3 zero.
    image_template<float> photo(W, H, C);
    for (size_t p = 0; p < photo.pixelCount(); ++p) {
        for (int c = 0; c < 3; ++c)
            photo.data[p * C + c] = static_cast<float>(rgb[p * 3 + c]) * (1.0f / 255);
        photo.data[p * C + 3] = 0.0f;
    }
    const FakeModelLogic::Network network = velk_test::channelSelect({2, 0, 3, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale) + (c.argmax ? " argmax" : ""));
        Front f = makeFront(network);
        const unsigned char* out =
            f.layers->predictByTiles(rgb.data(), W, H, C, 8, 6, c.argmax, 1.0f / 255, 255.0f, c.scale, nullptr, nullptr);
        ASSERT_NE(out, nullptr);
        image_template<float> expected = velk_test::literalTiles(photo, 8, 6, c.scale, network);
        ASSERT_EQ(expected.channels, 4);
        // Counts the mismatched bytes, or the mismatched channel indices under argmax, so a
        // failure reports how many.
        int wrong = 0;
        for (size_t p = 0; p < expected.pixelCount(); ++p) {
            const float* v = expected.data + p * 4;
            if (c.argmax) {
                const int best = static_cast<int>(std::max_element(v, v + 4) - v);  // the first of equals
                wrong += out[p] != best;
            } else {
                for (int ch = 0; ch < 4; ++ch)
                    wrong += out[p * 4 + ch] != toByte(v[ch], 255.0f);
            }
        }
        EXPECT_EQ(wrong, 0);
        expected.release();
    }
    photo.release();
}

// Each working buffer of the 8-bit run that cannot be had ends the run with its
// own text (or none, where the buffer is the tile or the output), leaves the
// old output, and the next run works. Sizes in bytes for a 20 x 10 photo,
// tile 8, 4 network channels in and 3 out.
TEST(TiledPrediction, ByteVariantNamesTheBufferItCouldNotHave)
{
    struct Case {
        const char* name;
        int scale;
        bool argmax;
        size_t bytes;
        const char* text;
    };
    // Sizes are pixels times channels times bytes, always with one pixel more. The 8 x 8 reduced
    // tile at factor 2 in 4 float channels is 65 * 4 * 4 = 1040 bytes. The 16 x 16 enlarged output
    // in 3 float channels is 257 * 3 * 4 = 3084. The 8-bit buffers drop the float factor, so 257 *
    // 3 = 771, and argmax keeps one byte per pixel: 257.
    const Case cases[] = {
        {"reduced tile", 2, false, (8 * 8 + 1) * 4 * 4, "AILayers error - failed to allocate memory for rescaling"},
        {"reduced tile, residual kept", -2, false, (8 * 8 + 1) * 4 * 4,
         "AILayers error - failed to allocate memory for rescaling"},
        {"enlarged output", 2, false, (16 * 16 + 1) * 3 * 4, "AILayers error - failed to allocate memory for rescaling"},
        {"bit depth conversion", 2, false, (16 * 16 + 1) * 3,
         "Ailayers error: failed to allocate RAM buffer for bitdepth conversion"},
        {"bit depth conversion at scale 1", 1, false, (8 * 8 + 1) * 3,
         "Ailayers error: failed to allocate RAM buffer for bitdepth conversion"},
        {"argmax", 2, true, 16 * 16 + 1, "Ailayers error: failed to allocate RAM buffer for argmax"},
        {"tile", 2, false, (16 * 16 + 1) * 4 * 4, ""},
        {"output", 1, false, (20 * 10 + 1) * 3, ""},
    };
    const std::vector<unsigned char> rgb(20 * 10 * 3, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Front f = makeFront(velk_test::channelSelect({0, 1, 2}));
        const unsigned char* kept =
            f.layers->predictByTiles(rgb.data(), 20, 10, 4, 8, 6, c.argmax, 1.0f, 1.0f, c.scale, nullptr, nullptr);
        ASSERT_NE(kept, nullptr);
        // A first good run gives the output buffer; before keeps its 200 argmax bytes or its 600
        // values (20 x 10 x 3).
        const std::vector<unsigned char> before(kept, kept + (c.argmax ? 200 : 600));
        const std::vector<unsigned char> other(rgb.size(), 7);
        // Arms the allocator hook so that the one request of exactly c.bytes fails.
        failNothrowArrayOfBytes = c.bytes;
        ProgressLog progress;
        EXPECT_EQ(f.layers->predictByTiles(other.data(), 20, 10, 4, 8, 6, c.argmax, 1.0f, 1.0f, c.scale,
                                           ProgressLog::callback, &progress),
                  nullptr);
        // The hook must have been consumed, which proves the run asked for a buffer of exactly
        // that size.
        EXPECT_EQ(failNothrowArrayOfBytes.exchange(0), 0u) << "the buffer was not asked for";
        // A named buffer's text is preceded by a newline; the tile and output cases leave no text.
        EXPECT_EQ(f.layers->getErrorText(2048), *c.text ? std::string("\n") + c.text : std::string());
        for (float p : progress.values)
            EXPECT_NE(p, 100.0f);
        // The failed run leaves the earlier output untouched. The next good run of the same size
        // reuses the buffer and holds 7, or 0 under argmax, since the three equal channels pick
        // the first.
        EXPECT_EQ(std::vector<unsigned char>(kept, kept + before.size()), before);
        EXPECT_EQ(f.layers->predictByTiles(other.data(), 20, 10, 4, 8, 6, c.argmax, 1.0f, 1.0f, c.scale, nullptr,
                                           nullptr),
                  kept);
        EXPECT_EQ(kept[0], c.argmax ? 0 : 7);
    }
}

TEST(TiledPrediction, ByteVariantKeepsItsOldOutputWhenARunFails)
{
    // The network fails at the second tile once armed, after the first tile's block is written.
    auto armedAt = std::make_shared<int>(-1);
    // Calls are numbered across runs. The first run of the 20 x 4 photo at step 6 uses 4 tiles, so
    // runs is 4, and armedAt 5 is the second tile of the next run.
    Front f = makeFront([armedAt](const float* d, int w, int h, int c, int call) {
        if (call == *armedAt)
            return image_template<float>();
        return velk_test::identityNetwork()(d, w, h, c, call);
    });
    const std::vector<unsigned char> hundred(20 * 4 * 3, 100), seven(20 * 4 * 3, 7);
    const unsigned char* kept =
        f.layers->predictByTiles(hundred.data(), 20, 4, 3, 8, 6, false, 1.0f, 1.0f, 1, nullptr, nullptr);
    ASSERT_NE(kept, nullptr);
    *armedAt = f.logic->runs + 1;
    EXPECT_EQ(f.layers->predictByTiles(seven.data(), 20, 4, 3, 8, 6, false, 1.0f, 1.0f, 1, nullptr, nullptr),
              nullptr);
    // kept must still hold all the 100s, although the failed run had finished its first tile.
    EXPECT_EQ(std::vector<unsigned char>(kept, kept + hundred.size()), hundred);
    // A complete run of the same size writes into the same buffer.
    EXPECT_EQ(f.layers->predictByTiles(seven.data(), 20, 4, 3, 8, 6, false, 1.0f, 1.0f, 1, nullptr, nullptr),
              kept);
    EXPECT_EQ(kept[0], 7);
}

}  // namespace
