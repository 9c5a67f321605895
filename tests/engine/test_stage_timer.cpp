// Stage timing lines: written to the diagnostic log only while the inference
// front's logging switch is on, in the one form that readers of the log
// (the end-to-end benchmark) parse.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "engine/StageTimer.h"
#include "platform/folders.h"
#include "platform/settings.h"
#include "tests/support/temp_home.h"

TEST(StageTimer, WritesOneLinePerStageWhileLoggingIsOn)
{
    const std::string log = folders::logFolder() + "/ailayers.log";
    const std::regex line(R"(^\d{4}-\d+-\d+ \d+:\d+:\d+ Stage face size: \d+\.\d ms\n\n$)");
    struct Case {
        const char* logging;
        bool written;
    };
    for (const Case& c : {Case{"0", false}, Case{"1", true}, Case{"7", true}, Case{"", false}}) {
        std::filesystem::remove(log);
        setToReg(settings::kInferenceSection, "logging", c.logging);
        { StageTimer timer("face size"); }
        const std::string text = velk_test::readFile(log);
        if (c.written)
            EXPECT_TRUE(std::regex_match(text, line)) << "logging " << c.logging << ": " << text;
        else
            EXPECT_EQ(text, "") << "logging " << c.logging;
    }
}
