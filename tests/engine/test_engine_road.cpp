/*
 * Tests several PhotoEngine methods directly on freshly built engines: the network downscale
 * factor, the output-run counter kept in the settings, cancelling in plugin, standalone and fatal
 * states, and copying the three-channel result into a four-channel output. Each test gives its
 * engine its own settings section, and every setting a test reads is written beforehand through
 * setToReg, so no case depends on values stored by another test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/PhotoEngine.h"
#include "platform/settings.h"

namespace {

TEST(CalcNetDownscaleK, Table)
{
    // One row of the table: the image size, the value written through resolutionSelector, the
    // predicted face size, the scaleFactor setting as a string, and the factor expected back.
    struct Case {
        int width, height;
        int selector;
        float faceSize;
        const char* scaleFactor;
        int expected;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {4000, 3000, -1, 0.5f, "100", 1},   // selector -1: always 1
        {1600, 1200, 1, -1.0f, "100", 1},   // 1400 / 800
        {4000, 3000, 1, -1.0f, "100", 4},   // 3500 / 800
        {4000, 3000, 0, 0.5f, "100", 4},    // automatic class 1
        {4000, 3000, 0, 0.2f, "100", 2},    // automatic class 2: 3500 / 1600
        {8000, 6000, 3, -1.0f, "100", 2},   // class 3: 7000 / 2400
        {4000, 3000, 0, nan, "100", 4},     // not-a-number counts as class 1
        {60000, 60000, 1, -1.0f, "100", 25},
        {4000, 3000, 1, -1.0f, "3", 1},     // scale factor clamped to 5: d = 16000
        {4000, 3000, 1, -1.0f, "1000", 17}, // clamped to 400: d = 200
    };
    // A fresh engine for each row, so no state from an earlier row reaches the next computation.
    for (const Case& c : cases) {
        PhotoEngine engine;
        engine.settingsSection = "Downscale Test";
        // The scale factor is stored as a setting before the call rather than set on the engine,
        // so each row rewrites it in the shared section.
        setToReg(engine.settingsSection, "scaleFactor", c.scaleFactor);
        engine.imageHandler.image.width = c.width;
        engine.imageHandler.image.height = c.height;
        *engine.resolutionSelector = c.selector;
        engine.predictedFaceSize = c.faceSize;
        EXPECT_EQ(engine.CalcNetDownscaleK(engine.netSize), c.expected)
            << c.width << "x" << c.height << " selector " << c.selector << " face " << c.faceSize
            << " sf " << c.scaleFactor;
        engine.imageHandler.image.width = engine.imageHandler.image.height = 0;
    }
}

// Each output run counts itself in the settings; a count edited to the limit
// stays there instead of wrapping to a negative number.
TEST(RunForOutput, CountsOutputRunsUpToTheLimit)
{
    // Pairs of the stored count and the count expected after one run; the last pair shows that
    // 2147483647 is not increased further.
    const std::pair<const char*, const char*> cases[] = {
        {"5", "6"}, {"2147483646", "2147483647"}, {"2147483647", "2147483647"}};
    for (const auto& [stored, expected] : cases) {
        PhotoEngine engine;
        engine.settingsSection = "Output Count Test";
        setToReg(engine.settingsSection, "reluindex", stored);
        // Called with a null progress callback.
        engine.RunForOutput(nullptr);
        EXPECT_EQ(getFromReg(engine.settingsSection, "reluindex", ""), expected) << stored;
    }
}

TEST(CancelProcessing, PluginModeClosesStandaloneKeepsRunning)
{
    PhotoEngine plugin;
    // A toast is raised first so that the later size check shows plugin-mode cancelling removes
    // it.
    plugin.SetToast(1000, "x", "");
    plugin.CancelProcessing();
    EXPECT_EQ(plugin.exitState.load(), 2u);
    EXPECT_EQ(ImGui::notifications().size(), 0u);

    PhotoEngine standalone;
    standalone.standalone = 1;
    // A 2x2 three-channel result, so the null check below shows that standalone cancelling drops
    // it.
    standalone.resultImage.allocate(2, 2, 3);
    standalone.CancelProcessing();
    EXPECT_EQ(standalone.exitState.load(), 0u);
    EXPECT_EQ(standalone.resultImage.data, nullptr);

    PhotoEngine fatal;
    fatal.exitState = kExitFatal;
    fatal.CancelProcessing();
    EXPECT_EQ(fatal.exitState.load(), 1u);  // the fatal error is kept
}

TEST(GetOutputImageNonMasked, ClampsNegativesAndSetsAlpha)
{
    PhotoEngine engine;
    image_template<float> out(2, 1, 4);
    // Before any result is allocated the method returns false and leaves out untouched.
    EXPECT_FALSE(engine.GetOutputImageNonMasked(out, false));  // no result yet
    engine.resultImage.allocate(2, 1, 3);
    const float values[] = {-0.5f, 0.25f, 2.0f, 0.1f, -3.0f, 0.5f};
    std::copy(values, values + 6, engine.resultImage.data);
    ASSERT_TRUE(engine.GetOutputImageNonMasked(out, false));
    // Pixel one (-0.5, 0.25, 2.0) becomes (0, 0.25, 2.0, 1): negatives go to 0, values above 1 are
    // kept, and alpha is 1.
    const std::vector<float> expected = {0.0f, 0.25f, 2.0f, 1.0f, 0.1f, 0.0f, 0.5f, 1.0f};
    EXPECT_EQ(std::vector<float>(out.data, out.data + 8), expected);
    // With the second argument true, only the first channel of each pixel is checked, and it reads
    // 1.
    ASSERT_TRUE(engine.GetOutputImageNonMasked(out, true));
    EXPECT_EQ(out.data[0], 1.0f);
    EXPECT_EQ(out.data[4], 1.0f);
    out.release();
}

}  // namespace
