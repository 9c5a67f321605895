/*
 * Checks the diagnostic log written by addLineToTempLog. Entries must be appended in call order,
 * each with a timestamp and followed by a blank line. The file must be created readable and
 * writable by its owner only. A symbolic link planted at the log path must be left in place with
 * its target unchanged. Nothing may be written when the runtime folder is world-writable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "NNInference/diagnostic_log.h"
#include "platform/folders.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// This is the path the tests expect addLineToTempLog to use for "ailayers.log". Each test removes
// it first so an earlier run cannot affect the checks.
std::string logPath() { return folders::logFolder() + "/ailayers.log"; }

}  // namespace

TEST(DiagnosticLog, AppendsTimestampedEntriesInOrderAndCreatesThePrivateFile)
{
    fs::remove(logPath());
    addLineToTempLog("ailayers.log", "a");
    addLineToTempLog("ailayers.log", "b");

    const std::string text = velk_test::readFile(logPath());
    const std::regex stamp(R"((\d{4})-([1-9]\d?)-([1-9]\d?) (\d{1,2}):(\d{1,2}):(\d{1,2}) )");
    // The whole file must match: stamp, space, text and two newlines for "a", then the same for
    // "b", with nothing else.
    const std::regex entries(R"(^\d{4}-\d+-\d+ \d+:\d+:\d+ a\n\n\d{4}-\d+-\d+ \d+:\d+:\d+ b\n\n$)");
    EXPECT_TRUE(std::regex_match(text, entries)) << text;
    std::smatch parts;
    ASSERT_TRUE(std::regex_search(text, parts, stamp));
    // Groups 4 to 6 are the hour, minute and second of the first stamp only. "7" and "10" pass,
    // but "07" fails.
    for (int i = 4; i <= 6; ++i)  // no leading zeros
        EXPECT_TRUE(parts[i].str().size() == 1 || parts[i].str()[0] != '0') << parts[i];

    struct stat st {};
    ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
    // Only the permission bits are compared. 0600 means read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DiagnosticLog, DoesNotFollowAPlantedSymbolicLink)
{
    fs::remove(logPath());
    const std::string target = velk_test::makeTempDir("victim") + "/precious";
    velk_test::writeFile(target, "keep");
    fs::create_symlink(target, logPath());

    addLineToTempLog("ailayers.log", "should not land anywhere");

    EXPECT_EQ(velk_test::readFile(target), "keep");
    // The link itself must still be there, so the write neither went through it nor replaced it.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(logPath())));
    fs::remove(logPath());
}

TEST(DiagnosticLog, DropsEntriesWhenNoSafeFolderExists)
{
    // The old value is kept so that it can be restored right after the call, and later tests see
    // the original folder.
    const std::string saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string open = velk_test::makeTempDir("shared");
    ::chmod(open.c_str(), 0777);
    ::setenv("XDG_RUNTIME_DIR", open.c_str(), 1);
    // The runtime folder is made world-writable (0777) just before this call, so the entry is
    // expected to be dropped rather than land there.
    addLineToTempLog("ailayers.log", "x");
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    EXPECT_FALSE(fs::exists(open + "/ailayers.log"));
}
