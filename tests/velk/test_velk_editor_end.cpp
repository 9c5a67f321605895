// What velk says when its editor ends without an applied edit: a Cancel or a
// closed window is told as such, also when the Cancel stopped a run; a run
// that failed before still has its reason told.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/real/velk_run.h"
#include "tests/support/temp_home.h"
#include "tests/velk/velk_fixture.h"

namespace {

using velk_test::writePhoto;

TEST(VelkEditorEnd, ACancelIsToldAsACancelAndAFailureWithItsReason)
{
    const std::string dir = velk_test::makeTempDir("velk");
    writePhoto(dir + "/portrait.png", 32, 32);
    writePhoto(dir + "/tiny.png", 2, 2);
    const std::string bundle = velk_test::fakeBundle();
    ASSERT_TRUE(std::filesystem::exists(bundle)) << bundle;
    const std::string closed = "velk: the editor was closed without applying; nothing was written";
    const std::string tooSmall = "the photo is too small to retouch (2 x 2 pixels; it needs more than 4 pixels across or down)";
    const struct {
        const char* editor;  // how the stand-in's editor ends
        const char* photo;
        std::string err;     // the line velk ends with
        int code = 4;
    } cases[] = {
        {"closed", "portrait.png", closed + "\n"},
        {"stopped", "portrait.png", closed + "\n"},
        {"failed", "portrait.png", closed + ": CL_OUT_OF_RESOURCES\nFailed to process image\n"},
        {"stopped", "tiny.png", closed + ": " + tooSmall + "\n"},
        {"applied", "tiny.png",
         "velk: the edit of tiny.png was applied but could not be written to ./Retouched/tiny_retouched.png: " +
             tooSmall + "\n",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.editor) + " " + c.photo);
        ::setenv("VELK_FAKE_EDITOR", c.editor, 1);
        const velk_test::VelkRun run = velk_test::runVelk(dir, {"--bundle", bundle, "--edit", c.photo});
        EXPECT_EQ(run.code, c.code) << run.err;
        ASSERT_GE(run.err.size(), c.err.size()) << run.err;
        EXPECT_EQ(run.err.substr(run.err.size() - c.err.size()), c.err) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
    ::unsetenv("VELK_FAKE_EDITOR");
    EXPECT_FALSE(std::filesystem::exists(dir + "/Retouched"));
}

// The application's window starts from the command line's sliders and
// "Make Mask", as the editor does; a portrait scale it would not use is
// refused rather than ignored.
TEST(VelkApplication, StartsFromTheCommandLineSettingsAndRefusesAScale)
{
    const std::string dir = velk_test::makeTempDir("velk");
    writePhoto(dir + "/portrait.png", 32, 32);
    const std::string bundle = velk_test::fakeBundle();
    ASSERT_TRUE(std::filesystem::exists(bundle)) << bundle;
    const struct {
        std::vector<std::string> options;
        int code;
        const char* err;  // a part of what velk says
    } cases[] = {
        {{"-s", "35", "-m", "40", "--mask"}, 0, "application settings: {\"Alpha1\":0.3499999940395355,\"Alpha2\":0.4000000059604645,\"Layer\":1}"},
        {{"--settings", "{\"Alpha1\":0.5}", "-m", "20"}, 0, "\"Alpha1\":0.5,\"Alpha2\":0.20000000298023224,\"Layer\":0}"},
        {{"--scale", "full"}, 1, "velk: --app starts from the portrait scale last chosen in its window; --scale does not apply"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"--bundle", bundle, "--app", "portrait.png"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(arguments.back());
        const velk_test::VelkRun run = velk_test::runVelk(dir, arguments);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

}  // namespace
