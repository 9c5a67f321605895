/*
 * Checks where the folder functions put settings, host defaults, caches and logs: under the XDG
 * variables the test run provides, under the account's home when those are relative or HOME is
 * unusable. It also checks that the folders they make are private (mode 0700), while folders open
 * to others or reached through a symlink are refused. The last test changes the environment and
 * working folder of the whole process and puts them back at its end.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/folders.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

TEST(Folders, FollowXdgVariables)
{
    // std::getenv returns null for an unset variable, and building a std::string from a null
    // pointer is undefined, so these tests require the run to set the XDG variables.
    const std::string config = std::getenv("XDG_CONFIG_HOME");
    const std::string cache = std::getenv("XDG_CACHE_HOME");
    EXPECT_EQ(folders::settingsFile(), config + "/Morvalinde/Morvalinde.plist");
    EXPECT_EQ(folders::hostDefaultsFile(), config + "/test_platform.defaults.plist");
    EXPECT_EQ(folders::kernelCacheFolder(), cache + "/Morvalinde/clcache");
    EXPECT_EQ(folders::onlineCacheFolder(), cache + "/Norvault");
    EXPECT_EQ(folders::logFolder(), std::string(std::getenv("XDG_RUNTIME_DIR")));

    struct stat st {};
    ASSERT_EQ(::stat(folders::kernelCacheFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Folders, RefuseUnsafeFolders)
{
    const std::string root = velk_test::makeTempDir("unsafe");
    const std::string open = root + "/open";
    // The chmod that follows sets 0777 whatever the umask is, since create_directory applies the
    // umask and would usually strip write access for others.
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    EXPECT_FALSE(folders::ensurePrivateFolder(open));

    const std::string real = root + "/real";
    const std::string link = root + "/link";
    fs::create_directory(real);
    ::chmod(real.c_str(), 0700);
    fs::create_directory_symlink(real, link);
    EXPECT_TRUE(folders::isPrivateFolder(real));
    // A symlink to a private folder does not count as private, even though its target does.
    EXPECT_FALSE(folders::isPrivateFolder(link));

    // Missing intermediate folders are made as well.
    EXPECT_TRUE(folders::ensurePrivateFolder(root + "/new/deeper"));
}

// A relative XDG folder (a "~/.config" kept literally by quotes) is ignored:
// it would put the settings and caches below the folder the process runs in,
// another set in each. Without HOME, or with a HOME that is no absolute path
// (a literal "~"), the account's home is used, not /tmp.
TEST(Folders, RelativeXdgFoldersAndAMissingHomeFallBackToTheHome)
{
    const char* names[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
    std::vector<std::string> saved;
    for (const char* name : names)
        saved.push_back(std::getenv(name));
    const std::string home = saved[0];
    const std::string workingFolder = velk_test::makeTempDir("working");
    const fs::path before = fs::current_path();
    // Running inside an empty temporary folder lets the check below catch anything a relative path
    // would have created.
    fs::current_path(workingFolder);

    for (const char* relative : {"~/.config", "relative", "./here"}) {
        SCOPED_TRACE(relative);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            setenv(name, relative, 1);
        EXPECT_EQ(folders::settingsFile(), home + "/.config/Morvalinde/Morvalinde.plist");
        EXPECT_EQ(folders::kernelCacheFolder(), home + "/.cache/Morvalinde/clcache");
        EXPECT_EQ(folders::onlineCacheFolder(), home + "/.cache/Norvault");
        // rfind('/', 0) == 0 means the log folder starts with a slash, so it is absolute.
        EXPECT_EQ(folders::logFolder().rfind('/', 0), 0u) << folders::logFolder();
    }
    EXPECT_TRUE(fs::is_empty(workingFolder));  // nothing made where the process runs

    // A HOME that is no absolute path is none either.
    const passwd* account = getpwuid(geteuid());
    ASSERT_TRUE(account && account->pw_dir);
    // A null entry stands for HOME being unset; the empty string counts as not absolute either.
    for (const char* relativeHome : {static_cast<const char*>(nullptr), "", "~", "relative"}) {
        SCOPED_TRACE(relativeHome ? std::string("HOME=") + relativeHome : std::string("no HOME"));
        // All four variables are cleared, so only HOME or the password entry decides the folders.
        for (const char* name : names)
            unsetenv(name);
        if (relativeHome)
            setenv("HOME", relativeHome, 1);
        EXPECT_EQ(folders::settingsFile(), std::string(account->pw_dir) + "/.config/Morvalinde/Morvalinde.plist");
        EXPECT_EQ(folders::runtimeKernelCacheFolder(), std::string(account->pw_dir) + "/.cache/Morvalinde/pocl");
    }

    fs::current_path(before);
    for (size_t i = 0; i < saved.size(); ++i)
        setenv(names[i], saved[i].c_str(), 1);
}
