/*
 * Runs the filter through the fake host on the sample portrait and checks the pixels that come
 * back. Each test loads the JPEG with FreeImage, copies its rows top down into the host's colour
 * planes, runs runFilter, and compares the planes either with a copy taken before the run or with
 * what processImageFromMemory makes of the same pixels. A test skips itself when the portrait file
 * is absent.
 */
#include <gtest/gtest.h>

#include <FreeImage.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "host/filter_entry.h"
#include "host/layer_io.h"
#include "host/velk_plugin.h"
#include "tests/host/fake_filter_host.h"

using namespace filterhost;

namespace {
const char* const kSamplePortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// Dark red spots of radius 5 on both cheeks of the sample portrait (rows top
// down), so that the engine surely has something to retouch.
void plantCheekSpots(FIBITMAP* photo)
{
    const int h = static_cast<int>(FreeImage_GetHeight(photo));
    for (const auto& [sx, sy] : {std::pair{222, 245}, std::pair{302, 245}})
        for (int y = sy - 5; y <= sy + 5; ++y) {
            BYTE* row = FreeImage_GetScanLine(photo, h - 1 - y);
            for (int x = sx - 5; x <= sx + 5; ++x) {
                // Only points within radius 5 are darkened: an offset of (4, 3) gives 25 and is
                // kept, while (4, 4) gives 32 and is skipped.
                if ((x - sx) * (x - sx) + (y - sy) * (y - sy) > 25)
                    continue;
                // Red keeps 90% while green and blue lose more, which pushes the spot towards dark
                // red; (200, 180, 160) becomes (180, 111, 108), since the casts truncate.
                row[3 * x + FI_RGBA_RED] = static_cast<BYTE>(row[3 * x + FI_RGBA_RED] * 0.9);
                row[3 * x + FI_RGBA_GREEN] = static_cast<BYTE>(row[3 * x + FI_RGBA_GREEN] * 0.62);
                row[3 * x + FI_RGBA_BLUE] = static_cast<BYTE>(row[3 * x + FI_RGBA_BLUE] * 0.68);
            }
        }
}
}  // namespace

// A real photo's layer, retouched through PluginMain by the product engine on
// PoCL: the run succeeds and every pixel outside the selection stays as it was.
TEST(FilterRealEngine, RetouchesAPhotoLayerInsideTheSelection)
{
    if (!std::filesystem::exists(kSamplePortrait))
        GTEST_SKIP() << "the sample portrait is not installed";
    FIBITMAP* photo = FreeImage_Load(FIF_JPEG, kSamplePortrait, 0);
    ASSERT_NE(photo, nullptr);
    // The options below must repeat these 128×150 sizes, because the loops index the host planes
    // with them.
    FIBITMAP* small = FreeImage_Rescale(photo, 128, 150, FILTER_BOX);
    FreeImage_Unload(photo);
    ASSERT_NE(small, nullptr);

    fakehost::FakeHostOptions options;
    options.width = 128;
    options.height = 150;
    options.withSelection = true;
    fakehost::FakeHost host(options);
    for (int y = 0; y < options.height; ++y) {
        const BYTE* row = FreeImage_GetScanLine(small, options.height - 1 - y);
        for (int x = 0; x < options.width; ++x) {
            // The host planes are tightly packed, so pixel (x, y) sits at y * width + x.
            const size_t i = static_cast<size_t>(y) * options.width + x;
            host.colour[0].bytes[i] = row[3 * x + FI_RGBA_RED];
            host.colour[1].bytes[i] = row[3 * x + FI_RGBA_GREEN];
            host.colour[2].bytes[i] = row[3 * x + FI_RGBA_BLUE];
            // The face region is selected, the rest is not.
            host.selection.bytes[i] = (x > 30 && x < 100 && y > 20 && y < 110) ? 255 : 0;
        }
    }
    FreeImage_Unload(small);
    // This copy of the three planes is taken before the run, so that unselected pixels can be
    // compared with it afterwards.
    const auto before = host.colour;

    ASSERT_EQ(host.runFilter(false), 0);
    for (int y = 0; y < options.height; ++y)
        for (int x = 0; x < options.width; ++x) {
            const size_t i = static_cast<size_t>(y) * options.width + x;
            // Only pixels with a selection of 0 are checked; a selected pixel may change or stay
            // as it was.
            if (host.selection.bytes[i] != 0)
                continue;
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(host.colour[c].bytes[i], before[c].bytes[i]) << x << "," << y;
        }
    // Every buffer the filter took from the host's buffer suite has to be given back by the end of
    // the run.
    EXPECT_EQ(host.liveBuffers, 0);
}

// The whole layer, without a selection, at every depth: each pixel is what
// processImageFromMemory makes of the same pixels, up to the depth's rounding.
// The engine's fourth channel covers only its spots; it must not whiten the rest.
TEST(FilterRealEngine, WholeLayerMatchesTheMemoryRoad)
{
    if (!std::filesystem::exists(kSamplePortrait))
        GTEST_SKIP() << "the sample portrait is not installed";
    FIBITMAP* photo = FreeImage_Load(FIF_JPEG, kSamplePortrait, 0);
    ASSERT_NE(photo, nullptr);
    // The loops below read three bytes per pixel, with no alpha, so the photo must be 24-bit.
    ASSERT_EQ(FreeImage_GetBPP(photo), 24u);
    plantCheekSpots(photo);
    const int w = static_cast<int>(FreeImage_GetWidth(photo));
    const int h = static_cast<int>(FreeImage_GetHeight(photo));

    for (const int depth : {8, 16, 32}) {
        SCOPED_TRACE(depth);
        fakehost::FakeHostOptions options;
        options.width = w;
        options.height = h;
        options.depth = depth;
        options.imageMode = depth == 8 ? kModeRGB8 : depth == 16 ? kModeRGB16 : kModeRGB32;
        options.withDescriptor = true;
        options.script = {{kKeySensitivity, kTypeFloat, 100}, {kKeyResolution, kTypeInteger, 0}};
        fakehost::FakeHost host(options);
        // The fourth channel starts at 1 and is never written, so the memory road gets fully
        // opaque pixels.
        std::vector<float> rgba(static_cast<size_t>(w) * h * 4, 1.0f);
        for (int y = 0; y < h; ++y) {
            const BYTE* row = FreeImage_GetScanLine(photo, h - 1 - y);
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    const int byte = row[3 * x + (c == 0 ? FI_RGBA_RED : c == 1 ? FI_RGBA_GREEN : FI_RGBA_BLUE)];
                    host.setValue(host.colour[c], x, y, byte / 255.0f);
                    // rgba takes the value read back from the plane rather than byte / 255, so
                    // both roads start from the same values, already rounded to the plane's depth.
                    rgba[4 * (static_cast<size_t>(y) * w + x) + c] = host.valueAt(host.colour[c], x, y);
                }
        }
        // This keeps the input, so that the values the engine changed can be counted after the
        // run.
        const std::vector<float> source = rgba;

        void* instance = createInstance();
        ASSERT_NE(instance, nullptr);
        ASSERT_EQ(setSettingsFromJson(instance, "{\"Alpha1\":1,\"Alpha2\":0,\"Scale\":0,\"Layer\":0}"), 0);
        ASSERT_EQ(processImageFromMemory(instance, rgba.data(), w, h, nullptr), VELK_OK);
        clearInstance(instance);

        ASSERT_EQ(host.runFilter(false), 0);
        // The tolerance at 8 bits is half a step of 1/255 (about 0.00196) plus a little float
        // slack; at 32 bits the values must match exactly.
        const float rounding = depth == 8 ? 0.5f / 255 + 1e-6f : depth == 16 ? 1.0f / 32768 : 0.0f;
        int retouched = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    const size_t i = 4 * (static_cast<size_t>(y) * w + x) + c;
                    // A 32-bit plane holds floats outside 0..1, so the expected value is clamped
                    // only at 8 and 16 bits.
                    const float expected = depth == 32 ? rgba[i] : std::clamp(rgba[i], 0.0f, 1.0f);
                    ASSERT_NEAR(host.valueAt(host.colour[c], x, y), expected, rounding) << x << "," << y << " " << c;
                    // If this count stayed 0, the match above would only show that nothing changed
                    // on either road.
                    retouched += rgba[i] != source[i];
                }
        EXPECT_GT(retouched, 0) << "the engine changed nothing: the comparison shows little";
    }
    FreeImage_Unload(photo);
}

// A filter rectangle around the left cheek only (a rectangular selection as
// the host gives it): the spot there is retouched, the spot on the right cheek
// and every pixel outside the rectangle stay as they were, on both of the
// host's ways of moving pixels.
TEST(FilterRealEngine, OnlyTheFilterRectangleIsRetouched)
{
    if (!std::filesystem::exists(kSamplePortrait))
        GTEST_SKIP() << "the sample portrait is not installed";
    FIBITMAP* photo = FreeImage_Load(FIF_JPEG, kSamplePortrait, 0);
    ASSERT_NE(photo, nullptr);
    plantCheekSpots(photo);
    const int w = static_cast<int>(FreeImage_GetWidth(photo));
    const int h = static_cast<int>(FreeImage_GetHeight(photo));
    // Right and bottom are exclusive here, as the inside test below checks x < right and y <
    // bottom.
    const Rect32 leftCheek{215, 190, 275, 262};  // holds the spot at (222, 245), not the one at (302, 245)

    for (const bool planeByPlane : {false, true}) {
        SCOPED_TRACE(planeByPlane ? "plane by plane" : "channel ports");
        fakehost::FakeHostOptions options;
        options.width = w;
        options.height = h;
        options.filterRect = leftCheek;
        options.withDescriptor = true;
        options.script = {{kKeySensitivity, kTypeFloat, 100}, {kKeyResolution, kTypeInteger, 0}};
        // These two settings are what FakeHostOptions::planeByPlane sets.
        if (planeByPlane) {
            options.hostSig = kPlaneByPlaneHostSig;
            options.offerSuites = false;
        }
        fakehost::FakeHost host(options);
        for (int y = 0; y < h; ++y) {
            const BYTE* row = FreeImage_GetScanLine(photo, h - 1 - y);
            for (int x = 0; x < w; ++x) {
                const size_t i = static_cast<size_t>(y) * w + x;
                host.colour[0].bytes[i] = row[3 * x + FI_RGBA_RED];
                host.colour[1].bytes[i] = row[3 * x + FI_RGBA_GREEN];
                host.colour[2].bytes[i] = row[3 * x + FI_RGBA_BLUE];
            }
        }
        // This copy is taken after the planes are filled and before the run; pixels outside the
        // rectangle must still equal it afterwards.
        const auto before = host.colour;
        ASSERT_EQ(host.runFilter(false), 0);
        int changedAtLeftSpot = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t i = static_cast<size_t>(y) * w + x;
                const bool inside =
                    y >= leftCheek.top && y < leftCheek.bottom && x >= leftCheek.left && x < leftCheek.right;
                bool changed = false;
                for (int c = 0; c < 3; ++c)
                    changed |= host.colour[c].bytes[i] != before[c].bytes[i];
                if (!inside)
                    ASSERT_FALSE(changed) << x << "," << y;
                else if ((x - 222) * (x - 222) + (y - 245) * (y - 245) <= 25)
                    changedAtLeftSpot += changed;
            }
        // More than 20 of the left spot's pixels have to change, so a few scattered edits at the
        // spot's edge do not pass.
        EXPECT_GT(changedAtLeftSpot, 20) << "the spot inside the rectangle was not retouched";
    }
    FreeImage_Unload(photo);
}
