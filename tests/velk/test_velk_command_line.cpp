// velk's command line as shells and scripts give it: paths and numbers mean
// the same whatever the current folder's place in the library search or the
// user's locale.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/real/velk_run.h"
#include "tests/support/temp_home.h"
#include "tests/velk/velk_fixture.h"

namespace fs = std::filesystem;

namespace {

using velk_test::fakeBundle;
using velk_test::writePhoto;

// Sets an environment variable for the runs of one scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A folder removed with all it holds when the scope ends.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd()
    {
        std::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
};

// Whether `path` comes to exist within ten seconds.
bool appears(const std::string& path)
{
    for (int i = 0; i < 1000; ++i) {
        if (fs::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// How a started program ended: its exit code, or 128 + the signal that ended it.
int endOf(pid_t child)
{
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

// A bundle named by its bare file name is the file in the current folder, as
// a photo named so is; dlopen alone looked in the library folders and said
// the file did not exist.
TEST(VelkCommandLine, ABundleNamedByItsFileNameIsTheOneInTheCurrentFolder)
{
    const std::string dir = velk_test::makeTempDir("velk");
    writePhoto(dir + "/portrait.png", 32, 32);
    ASSERT_TRUE(fs::exists(fakeBundle())) << fakeBundle();
    fs::copy_file(fakeBundle(), dir + "/Fake.so");
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        const char* bundleVariable;  // VELK_BUNDLE, or null
        int code;
        const char* err;  // a part of what velk says
    } cases[] = {
        {"--bundle", {"--bundle", "Fake.so", "--app", "portrait.png"}, nullptr, 0, "application settings:"},
        {"VELK_BUNDLE", {"--app", "portrait.png"}, "Fake.so", 0, "application settings:"},
        {"a missing one", {"--bundle", "Missing.so", "--app", "portrait.png"}, nullptr, 2,
         "velk: cannot load the plug-in bundle: ./Missing.so: cannot open shared object file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<ScopedVariable> variable;
        if (c.bundleVariable)
            variable.emplace("VELK_BUNDLE", c.bundleVariable);
        const velk_test::VelkRun run = velk_test::runVelk(dir, c.arguments);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

// -s and -m take a number with a decimal point also under a locale that
// writes numbers with a comma: "-s 50.5" was refused as no number there.
TEST(VelkCommandLine, PercentsAreReadWithAPointWhateverTheLocale)
{
    const std::string dir = velk_test::makeTempDir("velk");
    writePhoto(dir + "/portrait.png", 32, 32);
    // A German locale of its own: Debian installs none but C by default.
    const std::string locales = velk_test::makeTempDir("locales");
    const std::string make = "localedef -i de_DE -f UTF-8 '" + locales + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0)
        GTEST_SKIP() << "localedef cannot make de_DE.UTF-8 here";
    const ScopedVariable path("LOCPATH", locales);
    const ScopedVariable locale("LC_ALL", "de_DE.UTF-8");
    const velk_test::VelkRun run =
        velk_test::runVelk(dir, {"--bundle", fakeBundle(), "--app", "portrait.png", "-s", "50.5", "-m", "12.25"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("application settings: {\"Alpha1\":0.5049999952316284,\"Alpha2\":0.12250000238418579,"),
              std::string::npos)
        << run.err;
}

// What the plug-in prints goes to standard error also where /tmp is
// read-only (a container's read-only root): standard output keeps velk's
// results alone. The file that caught it was made in /tmp, and without it
// the plug-in's lines went to standard output.
TEST(VelkCommandLine, ThePluginsLinesStayOffStandardOutputWithAReadOnlyTmp)
{
    const std::string dir = velk_test::makeTempDir("velk");
    writePhoto(dir + "/portrait.png", 32, 32);
    if (std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace can be made here";
    // /tmp is made read-only in place: velk and the run's folder may lie in it.
    const int code = velk_test::runIn(
        dir, {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
              "mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && exec \"$0\" \"$@\"",
              velk_test::velkProgram(), "--bundle", fakeBundle(), "--app", "portrait.png"});
    const std::string out = velk_test::readFile(dir + "/velk.out");
    const std::string err = velk_test::readFile(dir + "/velk.err");
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("application settings:"), std::string::npos) << err;
}

// A result that replaces one of the same modification time (a file system
// that keeps times to the second, ext2 or FAT, and a result written again
// within that second: the same photo twice in a list with --overwrite) is
// told as written: velk took the unchanged time for no result and said it
// could not retouch the photo, with no reason. A run that writes nothing
// still fails.
TEST(VelkCommandLine, AResultOfTheSameTimeAsTheOneItReplacesIsWritten)
{
    const std::string dir = velk_test::makeTempDir("velk");
    writePhoto(dir + "/portrait.png", 32, 32);
    const struct {
        const char* run;  // VELK_FAKE_RUN
        int code;
        const char* out;
        const char* err;
    } cases[] = {
        {"written-at 1700000000", 0, "out.png: no blemish found, nothing retouched\n", ""},
        {"nothing", 3, "", "velk: could not retouch portrait.png\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        velk_test::writeFile(dir + "/out.png", "an earlier result");
        const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/out.png").c_str(), times, 0), 0);
        const ScopedVariable run("VELK_FAKE_RUN", c.run);
        const velk_test::VelkRun velk =
            velk_test::runVelk(dir, {"--bundle", fakeBundle(), "--overwrite", "-o", "out.png", "portrait.png"});
        EXPECT_EQ(velk.code, c.code) << velk.err;
        EXPECT_EQ(velk.out, c.out);
        EXPECT_NE(velk.err.find(c.err), std::string::npos) << velk.err;
    }
}

// A photo the user may not read says so before anything runs; the engine
// told it as a picture it could not load ("Error loading the image"), as it
// tells a damaged file.
TEST(VelkCommandLine, APhotoTheUserMayNotReadSaysSo)
{
    std::string dir = velk_test::makeTempDir("velk");
    std::string velk = velk_test::velkProgram();
    std::string bundle = fakeBundle();
    // Run as another user where the test runs as root, whom no mode keeps
    // from reading. The build and test folders may lie inside folders only
    // root may enter (a checkout in a private temporary folder), so velk, the
    // stand-in bundle and the photo go into a folder of /tmp's own for that run.
    std::vector<std::string> user;
    RemovedAtEnd shared;
    if (::geteuid() == 0) {
        if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0)
            GTEST_SKIP() << "setpriv cannot run a program as another user here";
        std::string folder = "/tmp/velk-other-user-XXXXXX";
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        shared.path = folder;
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        fs::copy_file(velk, folder + "/velk");
        fs::copy_file(bundle, folder + "/bundle.so");
        dir = folder;
        velk = folder + "/velk";
        bundle = folder + "/bundle.so";
        user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    writePhoto(dir + "/locked.png", 32, 32);
    ASSERT_EQ(::chmod((dir + "/locked.png").c_str(), 0), 0);
    const std::vector<std::string> runs[] = {{"-o", "out.png", "locked.png"}, {"--edit", "locked.png"}};
    for (const auto& options : runs) {
        SCOPED_TRACE(options.front());
        std::vector<std::string> arguments = user;
        arguments.insert(arguments.end(), {velk, "--bundle", bundle});
        arguments.insert(arguments.end(), options.begin(), options.end());
        ::unlink((dir + "/velk.err").c_str());
        EXPECT_EQ(velk_test::runIn(dir, arguments), 3);
        EXPECT_EQ(velk_test::readFile(dir + "/velk.err"), "velk: cannot open locked.png: Permission denied\n");
    }
}

// Two velk runs on one photo at once (two shells, a script started twice)
// write one result: the second finds its name taken and skips the photo,
// where both retouched it and one result replaced the other, each saying it
// was written. The name is let go again when the run writes nothing or is
// interrupted, and an empty file that no run holds (what a killed run
// leaves) is taken over.
TEST(VelkCommandLine, AResultNameIsWrittenByOneRunAtATime)
{
    const std::string dir = velk_test::makeTempDir("velk");
    const std::string first = velk_test::makeTempDir("velk-first");
    const std::string second = velk_test::makeTempDir("velk-second");
    const std::string photo = dir + "/portrait.png";
    const std::string out = dir + "/results/out.png";  // its folder is made by the first run
    const std::string go = dir + "/go";
    writePhoto(photo, 32, 32);
    const std::vector<std::string> toOut = {velk_test::velkProgram(), "--bundle", fakeBundle(), "-o", out, photo};
    const ScopedVariable written("VELK_FAKE_RUN", "written-at 1700000000");
    {
        const ScopedVariable wait("VELK_FAKE_WAIT", go);
        const pid_t running = velk_test::startIn(first, toOut);
        ASSERT_TRUE(appears(out));
        const velk_test::VelkRun other = velk_test::runVelk(second, {"--bundle", fakeBundle(), "-o", out, photo});
        EXPECT_EQ(other.code, 0) << other.err;
        EXPECT_EQ(other.out, "");
        EXPECT_NE(other.err.find("velk: skipping " + photo + ": another velk run is writing its result " + out),
                  std::string::npos)
            << other.err;
        velk_test::writeFile(go, "");
        EXPECT_EQ(endOf(running), 0);
        EXPECT_EQ(velk_test::readFile(first + "/velk.out"), out + ": no blemish found, nothing retouched\n");
        EXPECT_EQ(velk_test::readFile(out), "a result");
        fs::remove(go);

        // Interrupted while it retouches, the run ends by the signal and
        // takes back the name and the Retouched folder it made for it.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(signal);
            const pid_t interrupted =
                velk_test::startIn(first, {velk_test::velkProgram(), "--bundle", fakeBundle(), photo});
            ASSERT_TRUE(appears(dir + "/Retouched/portrait_retouched.png"));
            ::kill(interrupted, signal);
            EXPECT_EQ(endOf(interrupted), 128 + signal);
            EXPECT_FALSE(fs::exists(dir + "/Retouched"));
        }
    }

    // An empty file: taken over when no run holds it, skipped while one does.
    fs::remove(out);
    velk_test::writeFile(out, "");
    velk_test::VelkRun run = velk_test::runVelk(second, {"--bundle", fakeBundle(), "-o", out, photo});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(velk_test::readFile(out), "a result");
    fs::remove(out);
    velk_test::writeFile(out, "");
    const int held = ::open(out.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    run = velk_test::runVelk(second, {"--bundle", fakeBundle(), "-o", out, photo});
    ::close(held);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("another velk run is writing its result"), std::string::npos) << run.err;
    EXPECT_EQ(velk_test::readFile(out), "");

    // A run that writes nothing leaves neither the name nor the folder.
    const ScopedVariable nothing("VELK_FAKE_RUN", "nothing");
    run = velk_test::runVelk(second, {"--bundle", fakeBundle(), photo});
    EXPECT_EQ(run.code, 3) << run.err;
    EXPECT_FALSE(fs::exists(dir + "/Retouched"));
}

// The help written to a full disk or a closed stream fails, as lost result
// lines do: `velk --help > options.txt` exited 0 with the file empty.
TEST(VelkCommandLine, HelpLostOnStandardOutputFails)
{
    const std::string dir = velk_test::makeTempDir("velk");
    const struct {
        const char* redirection;
        const char* reason;
    } cases[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.redirection);
        ::unlink((dir + "/velk.err").c_str());
        const int code = velk_test::runIn(dir, {"/bin/sh", "-c", std::string("exec \"$0\" --help ") + c.redirection,
                                                velk_test::velkProgram()});
        EXPECT_EQ(code, 3);
        EXPECT_EQ(velk_test::readFile(dir + "/velk.err"),
                  std::string("velk: the help could not be written to standard output: ") + c.reason + "\n");
    }
    EXPECT_EQ(velk_test::runIn(dir, {velk_test::velkProgram(), "--help"}), 0);
    EXPECT_NE(velk_test::readFile(dir + "/velk.out").find("usage: velk"), std::string::npos);
}
