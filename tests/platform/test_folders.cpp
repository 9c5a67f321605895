#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "platform/folders.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

TEST(Folders, FollowXdgVariables)
{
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
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    EXPECT_FALSE(folders::ensurePrivateFolder(open));

    const std::string real = root + "/real";
    const std::string link = root + "/link";
    fs::create_directory(real);
    ::chmod(real.c_str(), 0700);
    fs::create_directory_symlink(real, link);
    EXPECT_TRUE(folders::isPrivateFolder(real));
    EXPECT_FALSE(folders::isPrivateFolder(link));

    EXPECT_TRUE(folders::ensurePrivateFolder(root + "/new/deeper"));
}
