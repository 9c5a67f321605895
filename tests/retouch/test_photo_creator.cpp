// The retouching run of the product engine without OpenCL: either the tiled
// network pass is replaced by an injected probability map, or the real tiled
// pass runs over a scripted model logic.
#include <FreeImage.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ailayers/AILayers.h"
#include "engine/Toasts.h"
#include "retouch/PhotoCreator.h"
#include "tests/ailayers/fake_model_logic.h"
#include "tests/engine/engine_fakes.h"
#include "tests/support/temp_home.h"

namespace {

// A photo of skin grey with dark spots, allocated by array new as the hosts do
// (the engine adopts it).
image_template<float> spottedPhoto(int w, int h, const std::vector<std::pair<int, int>>& spots)
{
    image_template<float> photo(w, h, 3);
    for (size_t i = 0; i < photo.storageCount(); ++i)
        photo.data[i] = 0.6f + 0.02f * float((i * 7919) % 13) / 13.0f;  // a little texture
    for (auto [sx, sy] : spots)
        for (int y = sy - 1; y <= sy + 1; ++y)
            for (int x = sx - 1; x <= sx + 1; ++x)
                for (int c = 0; c < 3; ++c)
                    photo.data[(size_t(y) * w + x) * 3 + c] = 0.35f;
    return photo;
}

// Probability map of the photo's size: 1.0 on 3x3 blocks around the spots.
std::vector<float> spotMap(int w, int h, int channels,
                           const std::vector<std::pair<int, int>>& spots, int channel = 0)
{
    std::vector<float> map(size_t(w) * h * channels + channels, 0.0f);
    for (auto [sx, sy] : spots)
        for (int y = sy - 1; y <= sy + 1; ++y)
            for (int x = sx - 1; x <= sx + 1; ++x)
                map[(size_t(y) * w + x) * channels + channel] = 1.0f;
    return map;
}

// The product engine with the tiled network pass replaced by a given map.
class InjectedCreator : public PhotoCreator {
public:
    InjectedCreator() : PhotoCreator(false) {}
    ~InjectedCreator() override
    {
        EndWorker();
        working.release();
    }

    bool processModelTiles(int tile, int overlap, bool, image_template<float>*) override
    {
        ++tileRuns;
        lastTile = tile;
        lastOverlap = overlap;
        if (netOutputReady.load())
            return true;
        if (failTiles || map.empty()) {
            RaiseError("Failed to process image");
            isProcessing.store(false);
            return false;
        }
        // A fresh copy each pass: the run high-passes the map in place.
        working.allocate(mapWidth, mapHeight, mapChannels);
        std::memcpy(working.data, map.data(), map.size() * sizeof(float));
        netOutput = working;
        return true;
    }

    void inject(std::vector<float> values, int w, int h, int c)
    {
        map = std::move(values);
        mapWidth = w;
        mapHeight = h;
        mapChannels = c;
    }

    std::vector<float> map;
    int mapWidth = 0, mapHeight = 0, mapChannels = 0;
    bool failTiles = false;
    int tileRuns = 0, lastTile = 0, lastOverlap = 0;
    image_template<float> working;
};

const std::vector<std::pair<int, int>> kSpots = {{10, 10}, {30, 12}, {20, 25}};
constexpr int kW = 40, kH = 32;

// An engine with the spotted photo adopted and the spot map injected.
std::unique_ptr<InjectedCreator> loadedCreator(int channels = 1, int channel = 0)
{
    auto creator = std::make_unique<InjectedCreator>();
    creator->inject(spotMap(kW, kH, channels, kSpots, channel), kW, kH, channels);
    image_template<float> photo = spottedPhoto(kW, kH, kSpots);
    EXPECT_TRUE(creator->LoadTexture(photo));
    return creator;
}

struct Output {
    image_template<float> img;
    ~Output() { img.release(); }
    float at(int x, int y, int c) const { return img.data[(size_t(y) * img.width + x) * 4 + c]; }
};

size_t toastCount()
{
    return ImGui::notifications().size();
}

}  // namespace

TEST(PhotoCreator, ProductValues)
{
    PhotoCreator creator(false);
    EXPECT_EQ(creator.title, "Morvalinde Velk");
    EXPECT_EQ(creator.settingsSection, "Morvalinde Velk");
    EXPECT_EQ(creator.modelNames, (std::vector<std::string>{"Velk", "regression_facesize"}));
    EXPECT_EQ(creator.firstSliderLabel, "Sensitivity");
    EXPECT_EQ(creator.secondSliderLabel, "Moles");
    EXPECT_EQ(creator.maskLabel, "Make Mask");
    EXPECT_EQ(*creator.alpha, 1.0f);
    EXPECT_EQ(*creator.secondAlpha, 0.0f);
    EXPECT_EQ(creator.defaultAlpha[1], 0.0f);
    EXPECT_EQ(creator.standalone, 0);
    EXPECT_EQ(creator.GetSettingsInJson(), R"({"Alpha1":1.0,"Alpha2":0.0,"Layer":0,"Scale":-1})");
}

TEST(PhotoCreator, RepairFillsTheMarkedSpotsOnly)
{
    auto creator = loadedCreator();
    std::vector<float> photo(creator->imageHandler.image.data,
                             creator->imageHandler.image.data + kW * kH * 3);
    Output out;
    ASSERT_TRUE(creator->GetOutputImage(out.img, nullptr, false));
    EXPECT_EQ(creator->lastTile, 768);
    EXPECT_EQ(creator->lastOverlap, 128);
    ASSERT_EQ(out.img.width, kW);
    ASSERT_EQ(out.img.channels, 4);
    for (auto [sx, sy] : kSpots)
        EXPECT_GT(out.at(sx, sy, 1), 0.5f) << sx << "," << sy;  // the dark spot is gone
    // Far from every spot the photo comes back as it was.
    EXPECT_EQ(out.at(0, 0, 0), photo[0]);
    EXPECT_EQ(out.at(39, 31, 2), photo[(31 * kW + 39) * 3 + 2]);
    EXPECT_EQ(out.at(5, 30, 3), 1.0f);

    Output masked;
    ASSERT_TRUE(creator->GetOutputImage(masked.img, nullptr, true));
    EXPECT_EQ(masked.at(10, 10, 3), 1.0f);  // a blemish
    EXPECT_EQ(masked.at(0, 20, 3), 0.0f);   // skin
    EXPECT_EQ(creator->tileRuns, 1);       // the second run reuses the map
}

// The count is of the blemishes the repair filled. A mark that no blemish
// reached (at a bottom corner, or on a photo too thin to be dilated) keeps
// the mark's value 255 and is filled by nothing: it is no retouched
// blemish, however many such marks there are.
TEST(PhotoCreator, MarksNoBlemishReachedAreNotCounted)
{
    const struct {
        int w, h;
        std::vector<std::pair<int, int>> marks;
        int retouched;
    } cases[] = {
        {40, 32, {{0, 31}, {39, 31}, {20, 15}}, 1},  // the two bottom corners and one blemish
        {40, 2, {{10, 0}, {30, 1}}, 0},              // two rows: nothing is dilated or filled
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        std::vector<float> map(size_t(c.w) * c.h + 1, 0.0f);
        for (auto [x, y] : c.marks)
            map[size_t(y) * c.w + x] = 1.0f;
        auto creator = std::make_unique<InjectedCreator>();
        creator->inject(map, c.w, c.h, 1);
        image_template<float> photo = spottedPhoto(c.w, c.h, {});
        ASSERT_TRUE(creator->LoadTexture(photo));
        Output out;
        ASSERT_TRUE(creator->GetOutputImage(out.img, nullptr, true));
        for (auto [x, y] : c.marks)
            ASSERT_NE(creator->labelMap.data[size_t(y) * c.w + x], 0u) << x << "," << y;
        EXPECT_EQ(creator->outputBlemishes.load(), c.retouched);
    }
}

// A caller's buffer of the output's size gets every value of the output,
// whatever it held; one of another size is replaced by one of the output's
// size.
TEST(PhotoCreator, OutputFillsABufferOfItsSizeInPlace)
{
    auto creator = loadedCreator();
    Output fresh;
    ASSERT_TRUE(creator->GetOutputImage(fresh.img, nullptr, true));
    Output kept;
    ASSERT_TRUE(kept.img.allocate(kW, kH, 4));
    std::fill(kept.img.data, kept.img.data + kept.img.valueCount(), std::nanf(""));
    ASSERT_TRUE(creator->GetOutputImage(kept.img, nullptr, true));
    EXPECT_EQ(std::memcmp(kept.img.data, fresh.img.data, kept.img.valueCount() * sizeof(float)), 0);

    Output small;
    ASSERT_TRUE(small.img.allocate(2, 2, 4));
    ASSERT_TRUE(creator->GetOutputImage(small.img, nullptr, true));
    EXPECT_EQ(small.img.width, kW);
    EXPECT_EQ(small.img.height, kH);
    EXPECT_EQ(std::memcmp(small.img.data, fresh.img.data, small.img.valueCount() * sizeof(float)), 0);
}

// The saver takes the masked output a band of rows at a time from the result
// and the label map: the written file holds what GetOutputImage gives (colour
// and coverage as alpha), on a photo large enough to be split over threads
// and bands, and the retouched blemishes are counted as by GetOutputImage.
TEST(PhotoCreator, SavedFileHoldsTheMaskedOutput)
{
    const int w = 300, h = 400;
    const std::vector<std::pair<int, int>> spots = {{20, 20}, {150, 200}, {280, 390}, {40, 330}};
    auto creator = std::make_unique<InjectedCreator>();
    creator->inject(spotMap(w, h, 1, spots), w, h, 1);
    image_template<float> photo = spottedPhoto(w, h, spots);
    ASSERT_TRUE(creator->LoadTexture(photo));
    creator->standalone = 1;
    bool mask = true;
    creator->SetMask(mask);
    const std::string path = velk_test::makeTempDir("saved") + "/saved.png";
    creator->SaveImage(path, false, true, nullptr);
    EXPECT_EQ(creator->outputBlemishes.load(), 4);
    creator->outputBlemishes = -1;

    Output expected;
    ASSERT_TRUE(creator->GetOutputImage(expected.img, nullptr, true));
    EXPECT_EQ(creator->outputBlemishes.load(), 4);
    FIBITMAP* saved = FreeImage_Load(FIF_PNG, path.c_str(), 0);
    ASSERT_NE(saved, nullptr) << creator->GetErrorText();
    ASSERT_EQ(FreeImage_GetBPP(saved), 32u);
    auto byte = [](float v) { return static_cast<int>(std::min(std::max(v, 0.0f), 1.0f) * 255.0f); };
    size_t differing = 0, covered = 0;
    for (int y = 0; y < h; ++y) {
        const BYTE* row = FreeImage_GetScanLine(saved, h - 1 - y);
        for (int x = 0; x < w; ++x) {
            const BYTE* px = row + x * 4;
            differing += px[FI_RGBA_RED] != byte(expected.at(x, y, 0)) ||
                         px[FI_RGBA_GREEN] != byte(expected.at(x, y, 1)) ||
                         px[FI_RGBA_BLUE] != byte(expected.at(x, y, 2)) ||
                         px[FI_RGBA_ALPHA] != byte(expected.at(x, y, 3));
            covered += px[FI_RGBA_ALPHA] == 255;
        }
    }
    FreeImage_Unload(saved);
    EXPECT_EQ(differing, 0u);
    EXPECT_GE(covered, spots.size() * 9);
    EXPECT_EQ(creator->imageHandler.output.data, nullptr);  // no full-size float copy was kept
}

// A re-run starts again from the photo wherever the run before changed the
// result: its blemishes and the rows the brush mask blended.
TEST(PhotoCreator, ReRunStartsFromThePhotoWhereTheLastRunChangedIt)
{
    auto creator = loadedCreator();
    const std::vector<float> photo(creator->imageHandler.image.data,
                                   creator->imageHandler.image.data + kW * kH * 3);
    std::memset(creator->brushMask + 9 * kW, 128, 3 * kW);  // rows 9 to 11 half retouched
    Output first;
    ASSERT_TRUE(creator->GetOutputImage(first.img, nullptr, false));
    ASSERT_GT(first.at(20, 25, 1), 0.5f);

    // Nothing marked and nothing masked: the photo itself.
    *creator->alpha = 0.0f;
    std::memset(creator->brushMask, 255, kW * kH);
    Output nothing;
    ASSERT_TRUE(creator->GetOutputImage(nothing.img, nullptr, false));
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(nothing.at(x, y, c), photo[(size_t(y) * kW + x) * 3 + c]) << x << "," << y;

    // Back to full sensitivity: as a first repair would give it.
    *creator->alpha = 1.0f;
    Output again;
    ASSERT_TRUE(creator->GetOutputImage(again.img, nullptr, false));
    auto fresh = loadedCreator();
    Output reference;
    ASSERT_TRUE(fresh->GetOutputImage(reference.img, nullptr, false));
    EXPECT_EQ(std::memcmp(again.img.data, reference.img.data, size_t(kW) * kH * 4 * sizeof(float)), 0);
}

// The window's display copy follows the result through re-runs that change
// the blemishes and the brush blend, a preview frame in between and a host's
// run that does not update the display.
TEST(PhotoCreator, DisplayFollowsTheResultThroughReRuns)
{
    auto creator = loadedCreator();
    auto expectDisplayOfResult = [&](const char* step) {
        image_template<float> whole(creator->displayImage.width, creator->displayImage.height, 4);
        ResizeImageForDisplay34(creator->resultImage, whole);
        EXPECT_EQ(std::memcmp(whole.data, creator->displayImage.data, whole.valueCount() * sizeof(float)), 0)
            << step;
        whole.release();
    };
    creator->UpdateImage(true, nullptr, false);
    expectDisplayOfResult("first run");
    std::memset(creator->brushMask + 9 * kW, 0, 3 * kW);  // the spot at (10, 10) kept
    creator->UpdateImage(true, nullptr, false);
    expectDisplayOfResult("brush blend");
    *creator->alpha = 0.0f;  // nothing marked
    creator->UpdateImage(false, nullptr, false);
    std::memset(creator->brushMask, 255, kW * kH);
    creator->UpdateImage(true, nullptr, false);
    expectDisplayOfResult("after a host's run");
    *creator->alpha = 1.0f;
    creator->sliderDragging = 1;
    creator->UpdateImage(true, nullptr, false);
    creator->sliderDragging = 0;
    creator->UpdateImage(true, nullptr, false);
    expectDisplayOfResult("after a preview frame");
}

// A host's run without a window leaves the display copy unmade (its pages
// untouched); whoever needs it after (a window's textures, a preview run) gets
// the photo's or the result's reduction, never what the buffer held.
TEST(PhotoCreator, DisplayCopyIsMadeWhenFirstNeeded)
{
    const float nan = std::nanf("");
    auto hostThenWindow = loadedCreator();
    image_template<float>& display = hostThenWindow->displayImage;
    std::fill(display.data, display.data + display.valueCount(), nan);
    Output out;
    ASSERT_TRUE(hostThenWindow->GetOutputImage(out.img, nullptr, false));
    EXPECT_TRUE(hostThenWindow->displayCopyPending.load());
    EXPECT_TRUE(std::isnan(display.data[0]));
    ASSERT_TRUE(hostThenWindow->EnsureDisplayCopy());
    const float* photo = hostThenWindow->imageHandler.image.data;
    for (size_t i = 0; i < size_t(kW) * kH; ++i) {  // equal sizes: an exact copy
        ASSERT_EQ(std::memcmp(display.data + i * 4, photo + i * 3, 3 * sizeof(float)), 0) << i;
        ASSERT_EQ(display.data[i * 4 + 3], 1.0f) << i;
    }

    auto hostThenPreview = loadedCreator();
    std::fill(hostThenPreview->displayImage.data,
              hostThenPreview->displayImage.data + hostThenPreview->displayImage.valueCount(), nan);
    ASSERT_TRUE(hostThenPreview->GetOutputImage(out.img, nullptr, false));
    hostThenPreview->UpdateImage(true, nullptr, false);
    image_template<float> whole(kW, kH, 4);
    ResizeImageForDisplay34(hostThenPreview->resultImage, whole);
    EXPECT_EQ(std::memcmp(whole.data, hostThenPreview->displayImage.data, whole.valueCount() * sizeof(float)), 0);
    whole.release();
    EXPECT_FALSE(hostThenPreview->displayCopyPending.load());
}

TEST(PhotoCreator, SensitivityTable)
{
    struct Case {
        float sensitivity;
        bool marked;
    };
    // 100 %: threshold 0.05; 0 %: 1.05, nothing marked; beyond the range clamps.
    for (const Case c : {Case{1.0f, true}, Case{0.0f, false}, Case{0.5f, true}, Case{40.0f, true},
                         Case{-2.0f, false}}) {
        ImGui::ClearAllNotifications();
        auto creator = loadedCreator();
        *creator->alpha = c.sensitivity;
        creator->UpdateImage(false, nullptr, false);
        EXPECT_EQ(creator->labelMap.data[10 * kW + 10] != 0, c.marked) << c.sensitivity;
        EXPECT_EQ(toastCount(), c.marked ? 0u : 1u) << c.sensitivity;  // "No blemishes found"
    }
}

TEST(PhotoCreator, SecondStrengthReachesTheMolesMix)
{
    // Spots in the second (moles) channel only: found with "Alpha2" 1, not 0.
    struct Case {
        const char* json;
        bool marked;
    };
    for (const Case c : {Case{R"({"Alpha2": 1.0})", true}, Case{R"({"Alpha2": 0.0})", false},
                         Case{R"({"Alpha2": 0.5})", true}, Case{R"({"Alpha2": 7})", true}}) {
        auto creator = loadedCreator(2, 1);
        ASSERT_EQ(creator->SetSettingsFromJson(c.json), 0);
        creator->tool = 1;  // brush selected: the window's run shows the preview
        creator->UpdateImage(true, nullptr, false);
        EXPECT_EQ(creator->netOutputChannels.load(), 2);
        EXPECT_EQ(creator->labelMap.data[10 * kW + 10], c.marked ? 255u : 0u) << c.json;
        if (c.marked) {
            // A mole shows green in the preview.
            const float* px = creator->displayImage.data + (10 * kW + 10) * 4;
            EXPECT_EQ(px[0], 0.0f);
            EXPECT_EQ(px[1], 1.0f);
        }
    }
}

TEST(PhotoCreator, BrushMaskZeroKeepsThePhotoAndHalfBlends)
{
    auto full = loadedCreator();
    Output repaired;
    ASSERT_TRUE(full->GetOutputImage(repaired.img, nullptr, false));

    auto none = loadedCreator();
    std::vector<float> photo(none->imageHandler.image.data,
                             none->imageHandler.image.data + kW * kH * 3);
    std::memset(none->brushMask, 0, kW * kH);
    Output kept;
    ASSERT_TRUE(none->GetOutputImage(kept.img, nullptr, false));
    for (int i = 0; i < kW * kH; ++i)
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(std::memcmp(&kept.img.data[i * 4 + c], &photo[i * 3 + c], 4), 0) << i;

    auto half = loadedCreator();
    std::memset(half->brushMask, 128, kW * kH);
    Output mid;
    ASSERT_TRUE(half->GetOutputImage(mid.img, nullptr, false));
    for (auto [sx, sy] : kSpots) {
        const size_t i = size_t(sy) * kW + sx;
        const float expected = 0.5f * (repaired.img.data[i * 4 + 1] + photo[i * 3 + 1]);
        EXPECT_NEAR(mid.img.data[i * 4 + 1], expected, 0.01f);
    }
}

TEST(PhotoCreator, PreviewLeavesTheResultUntouched)
{
    auto creator = loadedCreator();
    creator->UpdateImage(true, nullptr, false);  // a full repair for the window
    std::vector<float> repaired(creator->resultImage.data,
                                creator->resultImage.data + kW * kH * 3);
    *creator->alpha = 0.3f;
    creator->sliderDragging = 1;
    creator->UpdateImage(true, nullptr, false);
    EXPECT_EQ(std::memcmp(repaired.data(), creator->resultImage.data, repaired.size() * 4), 0);
    const float* spot = creator->displayImage.data + (10 * kW + 10) * 4;
    EXPECT_EQ((std::vector<float>(spot, spot + 4)), (std::vector<float>{1, 1, 1, 1}));  // white
    const float* skin = creator->displayImage.data + (20 * kW + 2) * 4;
    EXPECT_EQ(skin[1], 0.0f);
    EXPECT_EQ(skin[2], 0.0f);
    EXPECT_EQ(skin[0], creator->imageHandler.image.data[(20 * kW + 2) * 3 + 1]);
}

TEST(PhotoCreator, OutputFailsWithoutACompletedRepair)
{
    {
        auto creator = loadedCreator();
        creator->failTiles = true;
        Output out;
        EXPECT_FALSE(creator->GetOutputImage(out.img, nullptr, false));
        EXPECT_EQ(creator->errorFlag.load(), 1);
        EXPECT_FALSE(creator->GetOutputImage(out.img, nullptr, true));
    }
    for (uint32_t state : {uint32_t(kExitFatal), uint32_t(kExitCancelled)}) {
        auto creator = loadedCreator();
        Output out;
        ASSERT_TRUE(creator->GetOutputImage(out.img, nullptr, false));
        creator->exitState.store(state);
        EXPECT_FALSE(creator->GetOutputImage(out.img, nullptr, false)) << state;
    }
    {
        // A new image clears the earlier repair.
        auto creator = loadedCreator();
        Output out;
        ASSERT_TRUE(creator->GetOutputImage(out.img, nullptr, false));
        creator->ClearImageData();
        EXPECT_FALSE(creator->GetOutputImage(out.img, nullptr, false));
        creator->failTiles = true;
        image_template<float> photo = spottedPhoto(kW, kH, kSpots);
        ASSERT_TRUE(creator->LoadTexture(photo));
        EXPECT_FALSE(creator->GetOutputImage(out.img, nullptr, false));
    }
    {
        // A new network pass that fails (after a scale change, say) voids the
        // repair made from the earlier map.
        auto creator = loadedCreator();
        Output out;
        ASSERT_TRUE(creator->GetOutputImage(out.img, nullptr, false));
        creator->failTiles = true;
        creator->netOutputReady.store(false);
        creator->UpdateImage(true, nullptr, false);
        EXPECT_FALSE(creator->GetOutputImage(out.img, nullptr, false));
    }
}

// After a network pass that failed, the editor's re-runs (every slider and
// brush step) do not repeat it on the window's thread, each with another
// error; the worker and a host's output do try again.
TEST(PhotoCreator, WindowRerunsDoNotRepeatAFailedNetworkPass)
{
    auto creator = loadedCreator();
    creator->failTiles = true;
    creator->UpdateImage(true, nullptr, true);  // the worker's pass
    ASSERT_EQ(creator->tileRuns, 1);
    for (int step = 0; step < 3; ++step)
        creator->UpdateImage(true, nullptr, false);
    EXPECT_EQ(creator->tileRuns, 1);

    Output out;
    EXPECT_FALSE(creator->GetOutputImage(out.img, nullptr, false));
    EXPECT_EQ(creator->tileRuns, 2);

    creator->failTiles = false;
    creator->UpdateImage(true, nullptr, true);
    EXPECT_EQ(creator->tileRuns, 3);
    ASSERT_TRUE(creator->netOutputReady.load());
    *creator->alpha = 0.5f;
    creator->UpdateImage(true, nullptr, false);  // a slider step on the map
    EXPECT_TRUE(creator->repairCompleted.load());
}

TEST(PhotoCreator, LoadTextureDisplaySizes)
{
    struct Case {
        int w, h;
        float scale;
        int dw, dh;
    };
    for (const Case c : {Case{6000, 30, 0.5f, 3000, 15}, Case{3000, 20, 1.0f, 3000, 20},
                         Case{25, 9000, 1.0f / 3.0f, 8, 3000}, Case{7000, 2, 3.0f / 7.0f, 3000, 1}}) {
        InjectedCreator creator;
        image_template<float> photo(c.w, c.h, 3);
        std::fill(photo.data, photo.data + photo.storageCount(), 0.5f);
        ASSERT_TRUE(creator.LoadTexture(photo));
        EXPECT_FLOAT_EQ(creator.displayScale, c.scale);
        EXPECT_EQ(creator.displayImage.width, c.dw);
        EXPECT_EQ(creator.displayImage.height, c.dh);
        ASSERT_TRUE(creator.EnsureDisplayCopy());
        EXPECT_EQ(creator.displayImage.data[3], 1.0f);
        EXPECT_EQ(creator.displayImage.data[0], 0.5f);
        EXPECT_EQ(creator.brushMask[c.w * c.h - 1], 255);
        EXPECT_EQ(creator.faceInputWidth, 256);
        EXPECT_TRUE(creator.isProcessing.load());
    }
}

TEST(PhotoCreator, RefusesAnImageBeyondTheCap)
{
    InjectedCreator creator;
    image_template<float> huge;  // sizes only: nothing may be allocated for it
    huge.width = 1 << 15;
    huge.height = 1 << 15;
    huge.channels = 3;
    huge.data = new float[6];
    EXPECT_FALSE(creator.LoadTexture(huge));
    EXPECT_EQ(creator.GetErrorText(), "Not enough RAM to process the image!");
    EXPECT_EQ(creator.errorFlag.load(), 1);
    EXPECT_FALSE(creator.isProcessing.load());
    creator.ClearImageData();
}

// ---- the real tiled pass over a scripted model logic ----

namespace {

// A model logic whose network marks the dark pixels of the tile (green below
// 0.5) and can hold its first run until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool released = true;
    void waitStarted()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return started; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }
};

// Runs from `failFrom` on return no output (a network that failed).
velk_test::FakeModelLogic::Network darkSpotNetwork(Gate* gate, int failFrom = 1 << 30)
{
    return [gate, failFrom](const float* data, int w, int h, int c, int call) {
        if (call >= failFrom)
            return image_template<float>();
        if (gate && call == 0) {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->started = true;
            gate->cv.notify_all();
            gate->cv.wait(lock, [&] { return gate->released; });
        }
        image_template<float> out(w, h, 1);
        for (size_t p = 0; p < out.pixelCount(); ++p)
            out.data[p] = data[p * c + 1] < 0.5f ? 1.0f : 0.0f;
        return out;
    };
}

struct FrontedCreator {
    PhotoCreator creator{false};
    velk_test::FakeModelLogic* logic = nullptr;
    explicit FrontedCreator(Gate* gate = nullptr, int w = kW, int h = kH, int failFrom = 1 << 30)
    {
        auto owned = std::make_unique<velk_test::FakeModelLogic>(darkSpotNetwork(gate, failFrom));
        logic = owned.get();
        creator.aiLayers.push_back(new AILayers(std::move(owned)));
        image_template<float> photo = spottedPhoto(w, h, kSpots);
        EXPECT_TRUE(creator.LoadTexture(photo));
    }
};

std::vector<float> hostProgress;
void recordProgress(void*, float p) { hostProgress.push_back(p); }

}  // namespace

TEST(ProcessingRoad, HostProgressAndOutputThroughTheTiler)
{
    // 1280 x 64 at factor 1: two tiles side by side.
    FrontedCreator f(nullptr, 1280, 64);
    hostProgress.clear();
    Output out;
    ASSERT_TRUE(f.creator.GetOutputImage(out.img, recordProgress, false));
    EXPECT_EQ(hostProgress, (std::vector<float>{1.0f, 50.0f, 99.0f, 99.0f}));
    EXPECT_EQ(f.logic->runs, 2);
    EXPECT_GT(out.at(10, 10, 1), 0.5f);
    EXPECT_FLOAT_EQ(f.creator.progressFraction.load(), 1.0f);
}

TEST(ProcessingRoad, TheWindowsProgressMovesWithinTheOneTileOfASmallPhoto)
{
    FakeTextureDevice device;  // outlives the engine, which releases on it last
    FrontedCreator f;          // 40 x 32: one tile
    f.logic->layerFractions = {0.25f, 0.5f, 1.0f};
    std::vector<float> shown;
    f.logic->afterLayer = [&] { shown.push_back(f.creator.progressFraction.load()); };
    Output out;
    // No window shows a bar: the layers are not waited for.
    ASSERT_TRUE(f.creator.GetOutputImage(out.img, nullptr, false));
    EXPECT_TRUE(shown.empty());

    f.creator.metalDevice = &device;
    f.creator.OnModelChanged();  // the next run predicts again
    ASSERT_TRUE(f.creator.GetOutputImage(out.img, nullptr, false));
    EXPECT_EQ(shown, (std::vector<float>{0.25f, 0.5f, 1.0f}));
}

TEST(ProcessingRoad, TinyImageIsNotPredicted)
{
    PhotoCreator creator(false);
    creator.aiLayers.push_back(new AILayers(std::make_unique<velk_test::FakeModelLogic>(
        darkSpotNetwork(nullptr))));
    image_template<float> photo(4, 4, 3);
    std::fill(photo.data, photo.data + photo.storageCount(), 0.5f);
    ASSERT_TRUE(creator.LoadTexture(photo));
    Output out;
    EXPECT_FALSE(creator.GetOutputImage(out.img, nullptr, false));
    EXPECT_NE(creator.GetErrorText().find("Failed to process image"), std::string::npos);
}

TEST(ProcessingRoad, WorkerHandshake)
{
    Gate gate;
    gate.released = false;
    FrontedCreator f(&gate, 1280, 64);
    PhotoCreator& c = f.creator;
    c.StartNetProcessingInThread();
    c.StartNetProcessingInThread();  // dropped: one worker at a time
    gate.waitStarted();
    EXPECT_EQ(c.runningThreads.load(), 1);
    EXPECT_TRUE(c.isProcessing.load());
    // The window goes on changing what the run must not see.
    *c.alpha = 0.0f;
    c.sliderDragging = 1;
    std::memset(c.brushMask, 0, kW);
    c.exitState.store(kExitApplyPending);  // Apply while the run is active
    gate.release();
    while (c.runningThreads.load() > 0)  // the window polls, as the frames do
        std::this_thread::yield();
    c.StopNetProcessing();
    EXPECT_EQ(c.runningThreads.load(), 0);
    EXPECT_FALSE(c.isProcessing.load());
    EXPECT_TRUE(c.netOutputReady.load());
    EXPECT_EQ(c.exitState.load(), uint32_t(kExitApplied));  // the waiting Apply completes
    EXPECT_TRUE(c.repairCompleted.load());  // sensitivity 1, no drag at the start
    EXPECT_EQ(f.logic->runs, 2);
}

TEST(ProcessingRoad, ClearWhileRunningStopsTheTiler)
{
    Gate gate;
    gate.released = false;
    FrontedCreator f(&gate, 1280, 64);
    PhotoCreator& c = f.creator;
    c.StartNetProcessingInThread();
    gate.waitStarted();
    std::thread clearer([&] { c.ClearImageData(); });
    while (!c.stopRequested.load())
        std::this_thread::yield();
    gate.release();
    clearer.join();
    EXPECT_EQ(f.logic->runs, 1);  // the second tile never ran
    EXPECT_EQ(c.errorFlag.load(), 0);
    EXPECT_FALSE(c.netOutputReady.load());
    EXPECT_EQ(c.resultImage.data, nullptr);
    EXPECT_EQ(c.labelMap.data, nullptr);
}

TEST(ProcessingRoad, ASecondEnginesPassWaitsForTheRunningOne)
{
    // The inference library runs one tiled pass at a time over all engines:
    // the second engine's pass waits for the first instead of failing.
    Gate gate;
    gate.released = false;
    FrontedCreator running(&gate);
    FrontedCreator second;
    running.creator.StartNetProcessingInThread();
    gate.waitStarted();
    Output out;
    std::atomic<int> result{-1};
    std::thread waiting([&] { result = second.creator.GetOutputImage(out.img, nullptr, false) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.load(), -1);
    gate.release();
    waiting.join();
    running.creator.StopNetProcessing();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(second.creator.exitState.load(), uint32_t(kExitRunning));
    EXPECT_TRUE(running.creator.netOutputReady.load());
}

TEST(ProcessingRoad, ApplyPendingWithoutResultReturnsToRunning)
{
    Gate gate;
    gate.released = false;
    FrontedCreator f(&gate, 1280, 64, 1);  // the second tile fails
    PhotoCreator& c = f.creator;
    c.StartNetProcessingInThread();
    gate.waitStarted();
    c.exitState.store(kExitApplyPending);
    gate.release();
    while (c.runningThreads.load() > 0)
        std::this_thread::yield();
    EXPECT_EQ(c.exitState.load(), uint32_t(kExitRunning));  // the editor stays open
    EXPECT_EQ(c.errorFlag.load(), 1);                      // with the error to show
    EXPECT_NE(c.GetErrorText().find("Failed to process image"), std::string::npos);
    c.StopNetProcessing();
}

TEST(ProcessingRoad, CancelInPlugInModeCloses)
{
    Gate gate;
    gate.released = false;
    FrontedCreator f(&gate, 1280, 64);
    PhotoCreator& c = f.creator;
    c.StartNetProcessingInThread();
    gate.waitStarted();
    c.CancelProcessing();
    EXPECT_EQ(c.exitState.load(), uint32_t(kExitClosed));
    gate.release();
    c.StopNetProcessing();
    EXPECT_EQ(f.logic->runs, 1);
    EXPECT_FALSE(c.netOutputReady.load());
    EXPECT_FALSE(c.repairCompleted.load());
}

TEST(ProcessingRoad, DownscaleFactorTable)
{
    struct Case {
        int w, h;
        float face;
        int selector;
        int k;
    };
    const Case cases[] = {
        {1600, 1200, 0.3f, -1, 1},   // selector -1: always 1
        {4000, 3000, 0.3f, 0, 4},    // automatic class 1: d 800
        {4000, 3000, 0.2f, 0, 2},    // class 2: d 1600
        {4000, 3000, 0.05f, 0, 1},   // class 3: d 2400
        {1600, 1200, 0.3f, 1, 1},
        {4000, 3000, 0.05f, 1, 4},   // the user's close-up wins
        {9000, 6000, 0.3f, 3, 3},    // 7500 / 2400
        {60000, 50000, 0.3f, 1, 25}, // capped
        {4000, 3000, -1.0f, 0, 4},   // no estimate: class 1
    };
    for (const Case& c : cases) {
        PhotoCreator creator(false);
        creator.imageHandler.image.width = c.w;  // sizes only
        creator.imageHandler.image.height = c.h;
        creator.predictedFaceSize = c.face;
        *creator.resolutionSelector = c.selector;
        EXPECT_EQ(creator.CalcNetDownscaleK(80), c.k) << c.w << "x" << c.h << " " << c.face;
        creator.imageHandler.image.width = creator.imageHandler.image.height = 0;
    }
}

// A face-size network that gives nothing leaves the close-up scale: the run
// writes a complete result, so the problem is a warning and no error.
TEST(ProcessingRoad, AFailedFaceSizeIsAWarningBesideAWrittenResult)
{
    auto creator = std::make_unique<InjectedCreator>();
    creator->inject(spotMap(kW, kH, 1, kSpots), kW, kH, 1);
    creator->aiLayers.push_back(nullptr);
    creator->aiLayers.push_back(new AILayers(std::make_unique<velk_test::FakeModelLogic>(
        [](const float*, int, int, int, int) { return image_template<float>(); })));
    creator->usesResolution = 1;
    image_template<float> photo = spottedPhoto(kW, kH, kSpots);
    ASSERT_TRUE(creator->LoadTexture(photo));
    EXPECT_EQ(creator->predictedFaceSize, -1.0f);
    Output out;
    ASSERT_TRUE(creator->GetOutputImage(out.img, nullptr, false));
    EXPECT_EQ(creator->GetErrorText(), "");
    EXPECT_EQ(creator->errorFlag.load(), 0);
    const std::vector<std::string> warnings = creator->TakeWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Failed to process image for face size", 0), 0u) << warnings[0];
    EXPECT_TRUE(creator->TakeWarnings().empty());
}

TEST(ProcessingRoad, FaceSizeFromTheSecondNetwork)
{
    PhotoCreator creator(false);
    creator.aiLayers.push_back(nullptr);
    std::vector<velk_test::FakeModelLogic::Size>* sizes = nullptr;
    auto logic = std::make_unique<velk_test::FakeModelLogic>(
        [](const float*, int, int, int, int) {
            image_template<float> out(1, 1, 1);
            out.data[0] = 0.2f;
            return out;
        });
    sizes = &logic->runSizes;
    creator.aiLayers.push_back(new AILayers(std::move(logic)));
    *creator.resolutionSelector = 0;
    image_template<float> photo(4000, 30, 3);  // smaller than 256 in height
    std::fill(photo.data, photo.data + photo.storageCount(), 0.5f);
    creator.usesResolution = 1;
    // The main front is missing: the pass fails, the estimate still comes.
    ASSERT_TRUE(creator.LoadTexture(photo));
    EXPECT_FLOAT_EQ(creator.predictedFaceSize, 0.2f);
    EXPECT_EQ(creator.downscaleK, 1);  // class 2 at (4000 + 30) / 2 over 1600
    ASSERT_EQ(sizes->size(), 1u);
    EXPECT_EQ((*sizes)[0].width, 256);
    EXPECT_EQ(creator.FaceSizePredict(), -1.0f);  // already predicted
}
