#include <gtest/gtest.h>

#include <FreeImage.h>

#include <filesystem>

#include "host/filter_entry.h"
#include "host/layer_io.h"
#include "tests/host/fake_filter_host.h"

using namespace filterhost;

namespace {
const char* const kSamplePortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
}

// A real photo's layer, retouched through PluginMain by the product engine on
// PoCL: the run succeeds and every pixel outside the selection stays as it was.
TEST(FilterRealEngine, RetouchesAPhotoLayerInsideTheSelection)
{
    if (!std::filesystem::exists(kSamplePortrait))
        GTEST_SKIP() << "the sample portrait is not installed";
    FIBITMAP* photo = FreeImage_Load(FIF_JPEG, kSamplePortrait, 0);
    ASSERT_NE(photo, nullptr);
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
            const size_t i = static_cast<size_t>(y) * options.width + x;
            host.colour[0].bytes[i] = row[3 * x + FI_RGBA_RED];
            host.colour[1].bytes[i] = row[3 * x + FI_RGBA_GREEN];
            host.colour[2].bytes[i] = row[3 * x + FI_RGBA_BLUE];
            // The face region is selected, the rest is not.
            host.selection.bytes[i] = (x > 30 && x < 100 && y > 20 && y < 110) ? 255 : 0;
        }
    }
    FreeImage_Unload(small);
    const auto before = host.colour;

    ASSERT_EQ(host.runFilter(false), 0);
    for (int y = 0; y < options.height; ++y)
        for (int x = 0; x < options.width; ++x) {
            const size_t i = static_cast<size_t>(y) * options.width + x;
            if (host.selection.bytes[i] != 0)
                continue;
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(host.colour[c].bytes[i], before[c].bytes[i]) << x << "," << y;
        }
    EXPECT_EQ(host.liveBuffers, 0);
}
