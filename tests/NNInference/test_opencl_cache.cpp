// The OpenCL runtime's kernel cache after a run that died while loading a
// program's kernels: the next run empties it (and the compiled programs,
// which carry the same kernel objects); a live run's cache is left alone.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <string>
#include <vector>

#include "NNInference/opencl_cache.h"
#include "platform/folders.h"
#include "tests/support/temp_home.h"

namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void touch(const std::string& path) { std::ofstream(path) << "x"; }

struct Folders {
    std::string runtime = velk_test::makeTempDir("runtime-cache");
    std::string programs = velk_test::makeTempDir("program-cache");
    Folders()
    {
        ::mkdir((runtime + "/kcache").c_str(), 0700);
        touch(runtime + "/kcache/damaged.so");
        touch(programs + "/ailayers_cpu_1.tmp");
    }
};

TEST(OpenCLCache, ACrashedRunsMarkerEmptiesTheCaches)
{
    Folders f;
    // A marker nobody holds: its process died during a first use.
    touch(f.runtime + "/first-use-99999.marker");
    EXPECT_TRUE(openclcache::recoverAfterCrash(f.runtime, f.programs));
    EXPECT_FALSE(exists(f.runtime + "/kcache"));
    EXPECT_FALSE(exists(f.runtime + "/first-use-99999.marker"));
    EXPECT_FALSE(exists(f.programs + "/ailayers_cpu_1.tmp"));
    EXPECT_TRUE(exists(f.runtime));
    EXPECT_TRUE(exists(f.programs));
}

// A process that is building in the folder keeps it whole beside a crashed
// run's marker: emptied under it, its build lost the files it was writing
// ("Final linking of kernel kernel3 failed") and the process aborted. The
// first run after it, alone in the folder, empties it.
TEST(OpenCLCache, ACrashedRunsMarkerWaitsWhileAnotherRunBuilds)
{
    Folders f;
    touch(f.runtime + "/first-use-99999.marker");
    // A live process's marker, held as that process holds it.
    const std::string live = f.runtime + "/first-use-1.marker";
    const int fd = ::open(live.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    EXPECT_FALSE(openclcache::recoverAfterCrash(f.runtime, f.programs));
    EXPECT_TRUE(exists(f.runtime + "/kcache/damaged.so"));
    EXPECT_TRUE(exists(f.programs + "/ailayers_cpu_1.tmp"));
    EXPECT_TRUE(exists(f.runtime + "/first-use-99999.marker"));

    ::close(fd);
    ::unlink(live.c_str());
    EXPECT_TRUE(openclcache::recoverAfterCrash(f.runtime, f.programs));
    EXPECT_FALSE(exists(f.runtime + "/kcache"));
    EXPECT_FALSE(exists(f.programs + "/ailayers_cpu_1.tmp"));
}

TEST(OpenCLCache, WarmCachesStayWithoutACrashedRun)
{
    Folders f;
    const std::string live = f.runtime + "/first-use-1.marker";
    const int fd = ::open(live.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_FALSE(openclcache::recoverAfterCrash(f.runtime, f.programs));
    EXPECT_TRUE(exists(f.runtime + "/kcache/damaged.so"));
    EXPECT_TRUE(exists(f.programs + "/ailayers_cpu_1.tmp"));
    ::close(fd);
}

// Processes that end their first use while another starts are no crashed
// runs: the marker of one that had just ended, found unlocked, was taken for
// a dead process's, and the starting one emptied both caches (1 to 9
// times in a loop of looks beside four processes that end 10000 first uses
// each).
TEST(OpenCLCache, FirstUsesEndingMeanwhileAreNoCrashes)
{
    Folders f;
    std::vector<pid_t> children;
    for (int k = 0; k < 4; ++k) {
        const pid_t child = ::fork();
        if (child == 0) {
            openclcache::FirstUse::useFolder(f.runtime);
            for (int i = 0; i < 10000; ++i)
                openclcache::FirstUse use;
            ::_exit(0);
        }
        children.push_back(child);
    }
    int emptied = 0;
    size_t running = children.size();
    while (running > 0) {
        if (openclcache::recoverAfterCrash(f.runtime, f.programs))
            ++emptied;
        for (pid_t& child : children)
            if (child > 0 && ::waitpid(child, nullptr, WNOHANG) == child) {
                child = 0;
                --running;
            }
    }
    EXPECT_EQ(emptied, 0);
    EXPECT_TRUE(exists(f.runtime + "/kcache/damaged.so"));
    EXPECT_TRUE(exists(f.programs + "/ailayers_cpu_1.tmp"));
}

// The marker lies there, held, from the first token to the last; the next
// process finds no crashed run after a clean end, and one after a death.
TEST(OpenCLCache, TheMarkerSpansTheFirstUse)
{
    Folders f;
    openclcache::FirstUse::useFolder(f.runtime);
    const std::string marker = f.runtime + "/first-use-" + std::to_string(::getpid()) + ".marker";
    {
        openclcache::FirstUse outer;
        {
            openclcache::FirstUse inner;
        }
        ASSERT_TRUE(exists(marker));
        EXPECT_FALSE(openclcache::recoverAfterCrash(f.runtime, f.programs));  // held: alive
        EXPECT_TRUE(exists(f.runtime + "/kcache/damaged.so"));
    }
    EXPECT_FALSE(exists(marker));
    EXPECT_FALSE(openclcache::recoverAfterCrash(f.runtime, f.programs));

    // A child that dies during its first use leaves its marker unheld.
    const pid_t child = ::fork();
    if (child == 0) {
        openclcache::FirstUse dying;
        ::_exit(exists(f.runtime + "/first-use-" + std::to_string(::getpid()) + ".marker") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(openclcache::recoverAfterCrash(f.runtime, f.programs));
    EXPECT_FALSE(exists(f.runtime + "/kcache"));
    openclcache::FirstUse::useFolder("");
}

// A kernel cache folder that exists but cannot be written (mode 0500): the
// runtime would fail every program build in it, told only as a build
// failure. Ours is not handed to the runtime, which keeps its own; one the
// user chose is told by its name as the cause.
TEST(OpenCLCacheDeathTest, AFolderThatCannotBeWrittenIsToldAndNotUsed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool chosen : {false, true}) {
        EXPECT_EXIT(
            {
                // The administrator writes into a folder whatever its mode:
                // the child looks at it as an account of its own.
                if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                    ::_exit(2);
                std::string base = (std::filesystem::temp_directory_path() / "velk-unwritable-XXXXXX").string();
                if (!::mkdtemp(base.data()))
                    ::_exit(3);
                const std::string folder = base + "/cache/Morvalinde/pocl";
                std::filesystem::create_directories(folder);
                ::chmod(folder.c_str(), 0500);
                ::setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
                if (chosen)
                    ::setenv("POCL_CACHE_DIR", folder.c_str(), 1);
                else
                    ::unsetenv("POCL_CACHE_DIR");
                const std::string problem = openclcache::prepare();
                const char* runtime = std::getenv("POCL_CACHE_DIR");
                ::chmod(folder.c_str(), 0700);
                std::error_code ignored;
                std::filesystem::remove_all(base, ignored);
                const std::string expected = "The OpenCL kernel cache folder " + folder +
                                             (chosen ? " (POCL_CACHE_DIR)" : "") + " cannot be written: Permission denied";
                std::fprintf(stderr, "%s\n", problem.c_str());
                const bool handed = runtime && folder == runtime;
                // Without the exit handlers: a leak check cannot look into a
                // process whose account has changed.
                ::_exit(problem == expected && handed == chosen ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (chosen ? "chosen" : "ours");
    }
}

// POCL_CACHE_DIR set but empty is no choice: the runtime gets the product's
// folder, where it got the empty text and stopped the process on it (an
// assertion in its cache set-up).
TEST(OpenCLCacheDeathTest, AnEmptyChoiceOfFolderIsNoChoice)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string cache = velk_test::makeTempDir("cache");
            ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            ::setenv("POCL_CACHE_DIR", "", 1);
            const std::string problem = openclcache::prepare();
            const char* runtime = std::getenv("POCL_CACHE_DIR");
            std::exit(problem.empty() && runtime && cache + "/Morvalinde/pocl" == runtime ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Kernel objects and program bitcode whose headers show them damaged are
// removed before the runtime starts, which builds them again: it aborted
// the process on a file cut short or overwritten (a kernel object cut short
// crashed it on the first touch of the missing part). Sound files stay, and
// so do the files at the top, which another process may be writing.
TEST(OpenCLCacheDeathTest, DamagedKernelFilesAreRemovedBeforeTheRuntimeReadsThem)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Dl_info info {};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::open), &info), 0);
    const std::string sharedObject = velk_test::readFile(info.dli_fname);  // the C library: a sound one
    ASSERT_GT(sharedObject.size(), 100000u);
    std::string noise(25896, '\0');
    std::mt19937 random(7);
    for (char& c : noise)
        c = char(random());
    // A module of one block of one word: magic, the block's first word and
    // its length in words.
    const std::string bitcode = std::string("BC\xc0\xde", 4) + std::string("\x35\x14\0\0\x01\0\0\0\0\0\0\0", 12);
    struct Case {
        const char* name;
        std::string bytes;
        bool kept;
    };
    const Case cases[] = {
        {"kernel1.so", sharedObject, true},
        {"kernel2.so", sharedObject.substr(0, sharedObject.size() / 2), false},
        {"kernel3.so", std::string(sharedObject.size(), '\0'), false},
        {"kernel4.so", noise, false},
        {"kernel5.so", "", false},
        {"program.bc", bitcode, true},
        {"cut/program.bc", bitcode.substr(0, bitcode.size() - 4), false},
        {"noise/program.bc", noise, false},
        {"kernel1.c", noise, true},  // no kernel object: not judged
        // At the top, what another process's runtime is still writing (it
        // links a kernel object there under a name of its own, then renames
        // it into its program's folder): never read by that name, not judged.
        {"../../tempfile_Ab12Cd.so", sharedObject.substr(0, sharedObject.size() / 2), true},
    };
    EXPECT_EXIT(
        {
            const std::string cache = velk_test::makeTempDir("cache");
            const std::string program = cache + "/Morvalinde/pocl/LM/CHMEPDILCBAELGLBE";
            for (const Case& c : cases) {
                const std::string path = program + "/" + c.name;
                std::filesystem::create_directories(std::filesystem::path(path).parent_path());
                velk_test::writeFile(path, c.bytes);
            }
            ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            ::unsetenv("POCL_CACHE_DIR");
            const std::string problem = openclcache::prepare();
            int wrong = problem.empty() ? 0 : 1;
            for (const Case& c : cases)
                if (exists(program + "/" + c.name) != c.kept) {
                    std::fprintf(stderr, "%s: %s\n", c.name, c.kept ? "removed" : "kept");
                    ++wrong;
                }
            std::exit(wrong);
        },
        ::testing::ExitedWithCode(0), "");
}

// A folder the user chose may hold more than the runtime's programs (a
// project's folder, /tmp): its files outside the runtime's program folders
// (two letters, then the program's hash in letters) are the user's, kept
// whatever their names, where a calculator script "sum.bc" or another
// machine's library "arm.so" was removed as damaged. In a program folder a
// damaged one still goes.
TEST(OpenCLCacheDeathTest, AChosenFolderKeepsFilesOutsideTheRuntimesProgramFolders)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto prepareAndCount = [] {
        const std::string chosen = velk_test::makeTempDir("chosen");
        const std::string userFiles[] = {chosen + "/notes/sum.bc", chosen + "/build/lib/arm.so",
                                         chosen + "/AB/lib.so"};
        const std::string damaged = chosen + "/LM/CHMEPDILCBAELGLBE/program.bc";
        for (const std::string& path : {userFiles[0], userFiles[1], userFiles[2], damaged}) {
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            velk_test::writeFile(path, "scale=2\n1/3\n");
        }
        ::setenv("POCL_CACHE_DIR", chosen.c_str(), 1);
        int wrong = openclcache::prepare().empty() ? 0 : 1;
        for (const std::string& path : userFiles)
            if (!exists(path)) {
                std::fprintf(stderr, "%s: removed\n", path.c_str());
                ++wrong;
            }
        if (exists(damaged)) {
            std::fprintf(stderr, "%s: kept\n", damaged.c_str());
            ++wrong;
        }
        return wrong;
    };
    EXPECT_EXIT(std::exit(prepareAndCount()), ::testing::ExitedWithCode(0), "");
}

// The product's folder on a full file system gives way to the fallback
// folder: the runtime stopped the process on every cold start there ("Generic
// WG function binary does not exist"), as it could not write the kernels it
// built. A file system of its own is mounted in a mount namespace of the
// child's, which goes with it.
TEST(OpenCLCacheDeathTest, AFolderOnAFullFileSystemGivesWayToTheFallback)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string base = velk_test::makeTempDir("full");
    EXPECT_EXIT(
        {
            const std::string cache = base + "/cache";
            const std::string runtime = base + "/run";
            ::mkdir(cache.c_str(), 0700);
            ::mkdir(runtime.c_str(), 0700);
            if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
                std::fprintf(stderr, "no file system of its own: %s\n", std::strerror(errno));
                std::exit(0);
            }
            velk_test::writeFile(cache + "/filler", std::string(1 << 20, 'x'));  // as much as it takes
            ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            ::unsetenv("POCL_CACHE_DIR");
            const std::string problem = openclcache::prepare();
            const char* handed = std::getenv("POCL_CACHE_DIR");
            std::fprintf(stderr, "%s / %s\n", problem.c_str(), handed ? handed : "(none)");
            std::exit(problem.empty() && handed && runtime + "/morvalinde-pocl" == handed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Folders that another account (the administrator's `sudo -E` run with this
// user's home) made or filled, which this one can neither use nor empty:
// the runtime failed every build in them, told as missing drivers, on every
// run. Ours is passed over for the fallback folder; one the user chose is
// named as the cause.
TEST(OpenCLCacheDeathTest, FoldersLeftByAnotherAccountArePassedOverOrTold)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "makes folders of another account's";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The last: a folder of another account's in the chosen folder beside
    // the runtime's (a private folder of the administrator's in /tmp) is
    // none of the runtime's, and the chosen folder is used.
    enum class Left { OurFolder, AFolderInOurs, AFolderInTheChosenOne, AnotherFolderInTheChosenOne };
    for (const Left left :
         {Left::OurFolder, Left::AFolderInOurs, Left::AFolderInTheChosenOne, Left::AnotherFolderInTheChosenOne}) {
        // The user's folders, and what the other account left, made here
        // as the administrator; the child looks at them as the user.
        // Below the test's temporary folder, which goes with the test (a
        // death test's child, which makes its own, included); the user may
        // pass through it.
        ASSERT_EQ(::chmod(velk_test::tempRoot().c_str(), 0711), 0);
        const std::string base = velk_test::makeTempDir("foreign");
        const std::string cache = base + "/cache", runtime = base + "/run", chosen = base + "/chosen";
        const std::string ours = cache + "/Morvalinde/pocl";
        const bool inChosen = left == Left::AFolderInTheChosenOne || left == Left::AnotherFolderInTheChosenOne;
        const std::string folder = inChosen ? chosen : ours;
        for (const std::string& made : {cache, cache + "/Morvalinde", runtime, chosen, ours})
            ::mkdir(made.c_str(), 0700);
        for (const std::string& made : {base, cache, cache + "/Morvalinde", runtime, chosen, ours})
            ASSERT_EQ(::chown(made.c_str(), 65534, 65534), 0) << made;
        if (left == Left::OurFolder)
            ASSERT_EQ(::chown(ours.c_str(), 0, 0), 0);
        else
            ASSERT_EQ(::mkdir((folder + (left == Left::AnotherFolderInTheChosenOne ? "/systemd-private" : "/LM")).c_str(),
                              0700),
                      0);
        EXPECT_EXIT(
            {
                if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(2);
                ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
                ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                if (inChosen)
                    ::setenv("POCL_CACHE_DIR", chosen.c_str(), 1);
                else
                    ::unsetenv("POCL_CACHE_DIR");
                const std::string problem = openclcache::prepare();
                const char* handed = std::getenv("POCL_CACHE_DIR");
                std::fprintf(stderr, "%s / %s\n", problem.c_str(), handed ? handed : "(none)");
                const bool ok =
                    left == Left::AFolderInTheChosenOne
                        ? problem == "The OpenCL kernel cache folder " + chosen + " (POCL_CACHE_DIR) holds " + chosen +
                                         "/LM of another user, which this one may not use"
                    : left == Left::AnotherFolderInTheChosenOne
                        ? problem.empty() && handed && chosen == handed
                        : problem.empty() && handed && runtime + "/morvalinde-pocl" == handed &&
                              folders::isPrivateFolder(handed);
                // Without the exit handlers: a leak check cannot look into a
                // process whose account has changed.
                ::_exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << int(left);
    }
}

}  // namespace
