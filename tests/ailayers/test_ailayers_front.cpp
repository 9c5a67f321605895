// The front's own rules: error text, texts and numbers it builds, settings
// it reads, and the object without a model logic.
#include <cstring>
#include <gtest/gtest.h>
#include <regex>

#include "ailayers/AILayers.h"
#include "platform/folders.h"
#include "platform/settings.h"
#include "tests/ailayers/fake_model_logic.h"
#include "tests/support/temp_home.h"

namespace {

using velk_test::FakeModelLogic;

// Steps run in order because each call can change what the next one returns.
TEST(AILayersFront, ErrorTextRules)
{
    auto logic = std::make_unique<FakeModelLogic>(velk_test::identityNetwork());
    FakeModelLogic* fake = logic.get();
    AILayers layers(std::move(logic));
    image_template<float> empty;
    // An empty image is refused and leaves the front's own message, which the third step expects
    // after the logic's text.
    layers.predictByTilesImageFloat(empty, 8, 6, 1, nullptr, nullptr);  // leaves an own text
    fake->errorText = "logic text";

    struct Step {
        int code;
        std::string expected;  // "DATE": the build date
    };
    const std::string own = "AILayers error: empty image, nothing to predict\n";
    // The second 2048 gives an empty text because the first consumed both messages: the fake
    // clears errorText when read, and the front's own text is not returned again.
    const Step steps[] = {
        {-12, "DATE"},
        {-11, "0Mac000000"},
        {2048, "logic text\n" + own},  // the own text survived the two codes above
        {2048, ""},
    };
    for (const Step& s : steps) {
        const std::string text = layers.getErrorText(s.code);
        // Only the shape of the date is checked: a three-letter month, a day padded with a space,
        // then a four-digit year.
        if (s.expected == "DATE")
            EXPECT_TRUE(std::regex_match(text, std::regex("[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}"))) << text;
        else
            EXPECT_EQ(text, s.expected) << s.code;
    }
}

TEST(AILayersFront, WithoutModelLogic)
{
    // Built with no model logic, so each call below is checked to fail or report rather than
    // forward.
    AILayers layers(0, "Velk", static_cast<ModelSystem>(5));
    const char bytes[4] = {};
    EXPECT_FALSE(layers.loadModel(bytes, 4, nullptr, nullptr));
    image_template<float> image(4, 4, 3);
    EXPECT_EQ(layers.predictByTilesImageFloat(image, 8, 6, 1, nullptr, nullptr).data, nullptr);
    EXPECT_EQ(layers.predictFloat(image.data, 4, 4, 3, false, true), nullptr);
    image.release();
    // "AI000Mac000000" is 14 characters, so 15 bytes hold it with its terminator.
    char build[15];
    testing::internal::CaptureStdout();
    layers.initializeAILayers(nullptr, build);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "AILayers::initializeAILayers - modelLogicNotInitialized!\n");
    EXPECT_STREQ(build, "AI000Mac000000");
    EXPECT_EQ(layers.getErrorText(2048), "\nAILayersClass: modelLogic is null!");
}

TEST(AILayersFront, TextsItBuilds)
{
    auto logic = std::make_unique<FakeModelLogic>(velk_test::identityNetwork());
    FakeModelLogic* fake = logic.get();
    AILayers layers(std::move(logic));
    fake->timestamp = 19000;
    fake->ram = 3670016;
    // 3670016 bytes is 3.5 MiB, and the text shows 3, so the figure is cut down to whole
    // megabytes.
    EXPECT_EQ(layers.getModelInformation(nullptr, 0), "Model version: 19000   GPURAM: 3 Mb");

    fake->engineInformation = std::string(1500, 'x');
    char out[1000];
    // Filling with 'z' makes a missing terminator visible: 1500 characters of information are cut
    // to 999 plus the terminator in a 1000-byte buffer.
    std::memset(out, 'z', sizeof(out));
    int count = 0;
    layers.getNNEngineInformation("Client", out, &count);
    EXPECT_EQ(std::strlen(out), 999u);
    EXPECT_EQ(count, 1);
    layers.getNNEngineInformation(nullptr, nullptr, nullptr);  // null name and buffer are fine

    EXPECT_STREQ(layers.getDeviceNameByIndex(0), "fake");
    EXPECT_EQ(layers.getDeviceNameByIndex(1), nullptr);
}

TEST(AILayersFront, InitializeReadsSettingsAndVersionLogs)
{
    auto logic = std::make_unique<FakeModelLogic>(velk_test::identityNetwork());
    FakeModelLogic* fake = logic.get();
    AILayers layers(std::move(logic));
    char build[15] = {};
    layers.initializeAILayers("Morvalinde Velk", build);
    EXPECT_STREQ(build, "AI000Mac000000");
    EXPECT_EQ(fake->clientName, "Morvalinde Velk");
    // Initializing writes the tiles-split and logging keys into the settings file.
    const std::string file = velk_test::readFile(folders::settingsFile());
    EXPECT_NE(file.find("<key>AILayers_tilessplit</key>"), std::string::npos);
    EXPECT_NE(file.find("<key>AILayers_logging</key>"), std::string::npos);

    const std::string logPath = folders::logFolder() + "/ailayers.log";
    layers.getAILayersVersion(nullptr, nullptr, false);  // logging off: nothing written
    EXPECT_EQ(velk_test::readFile(logPath).find("Checking version"), std::string::npos);

    // Logging is on only while initializing, yet the version call after it still logs, so the
    // front keeps the value it read at initialization.
    setToReg("AILayers", "logging", "1");
    layers.initializeAILayers("Morvalinde Velk", build);
    setToReg("AILayers", "logging", "0");
    EXPECT_FLOAT_EQ(layers.getAILayersVersion("a", "b", true), 1.019f);
    const std::string log = velk_test::readFile(logPath);
    // The log ends with " *** Checking version...\n\n", which is 26 characters.
    ASSERT_GE(log.size(), 26u);
    EXPECT_EQ(log.substr(log.size() - 26), " *** Checking version...\n\n");
}

TEST(AILayersFront, ForwardsToTheModelLogic)
{
    // One output channel copied from input channel 1: the 2×1×3 interleaved input has pixels
    // {1,2,3} and {4,5,6}, so the output is {2,5}.
    auto logic = std::make_unique<FakeModelLogic>(velk_test::channelSelect({1}));
    FakeModelLogic* fake = logic.get();
    AILayers layers(std::move(logic));
    const char bytes[4] = {};
    EXPECT_TRUE(layers.loadModel(bytes, 4, nullptr, "x"));  // null texts read as empty
    EXPECT_TRUE(layers.modelLoaded());
    const float input[6] = {1, 2, 3, 4, 5, 6};
    const float* out = layers.predictFloat(input, 2, 1, 3, false, true);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[1], 5.0f);
    // With the last argument true, prediction calls invalidateCache once; with it false, the count
    // stays at 1.
    EXPECT_EQ(fake->invalidations, 1);
    layers.predictFloat(input, 2, 1, 3, false, false);
    EXPECT_EQ(fake->invalidations, 1);
    // Deallocating reaches the fake, which clears loaded, so modelLoaded follows it.
    layers.deallocateModel();
    EXPECT_FALSE(layers.modelLoaded());
}

}  // namespace
