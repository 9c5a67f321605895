#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/web_page.h"
#include "tests/support/temp_home.h"

namespace {

// Puts a stand-in xdg-open first on PATH that writes its argument count and
// arguments, one a line, to `log`; restores PATH when it goes.
class FakeOpener {
public:
    explicit FakeOpener(const std::string& log)
    {
        const std::string dir = velk_test::makeTempDir("opener");
        const std::string script = dir + "/xdg-open";
        velk_test::writeFile(script, "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"" +
                                         log + ".part\" && mv \"" + log + ".part\" \"" + log + "\"\n");
        chmod(script.c_str(), 0755);
        const char* old = std::getenv("PATH");
        savedPath = old ? old : "";
        setenv("PATH", (dir + ":" + savedPath).c_str(), 1);
    }
    ~FakeOpener() { setenv("PATH", savedPath.c_str(), 1); }

private:
    std::string savedPath;
};

// The file once the child has written it; empty if it never does.
std::string waitForFile(const std::string& path)
{
    for (int i = 0; i < 500; ++i) {
        const std::string text = velk_test::readFile(path);
        if (!text.empty())
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

}  // namespace

TEST(WebPage, AddressReachesTheOpenerAsOneLiteralArgument)
{
    const std::string log = velk_test::makeTempDir("log") + "/args";
    const std::string marker = velk_test::makeTempDir("marker") + "/touched";
    FakeOpener opener(log);
    // Shell syntax in the address must stay text.
    const std::string url = "https://example.invalid/a b?x=1&y='2';touch " + marker + " $(id)";
    ASSERT_TRUE(openWebPage(url));
    EXPECT_EQ(waitForFile(log), "1\n" + url + "\n");
    struct stat info;
    EXPECT_NE(stat(marker.c_str(), &info), 0);
}

TEST(WebPage, NothingToStart)
{
    EXPECT_FALSE(openWebPage(""));
    EXPECT_FALSE(openWebPage("--help"));
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    setenv("PATH", velk_test::makeTempDir("empty").c_str(), 1);
    EXPECT_FALSE(openWebPage("https://example.invalid/"));
    setenv("PATH", saved.c_str(), 1);
}
