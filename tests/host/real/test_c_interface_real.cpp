// The exported C interface with the real engine and networks, used the way a
// host does: several calls on one instance, and two instances at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/PhotoEngine.h"
#include "host/velk_plugin.h"
#include "tests/support/temp_home.h"

namespace {

std::vector<float> grey(int width, int height)
{
    std::vector<float> rgba(static_cast<size_t>(width) * height * 4, 0.6f);
    for (size_t i = 0; i < rgba.size(); i += 4 * 97)
        rgba[i] = 0.2f;  // a few dark dots for the network to find
    return rgba;
}

// Holds a run inside its tiled network pass until the test lets it go.
struct HeldRun {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool released = false;
};
HeldRun* heldRun = nullptr;

void holdInsideTheRun(void*, float value)
{
    if (value < 1.0f || value >= 99.0f)  // 1 to 99 come from the network pass
        return;
    std::unique_lock<std::mutex> lock(heldRun->mutex);
    heldRun->inside = true;
    heldRun->changed.notify_all();
    heldRun->changed.wait(lock, [] { return heldRun->released; });
}

// How one call ended does not stop the next call on the same instance: an
// editor whose window could not open (as a host without a display sees it).
// Two instances on two threads: the process runs one network at a time, so
// the second call waits for the first and both complete, from memory and
// from a file. Deleting an instance during a call waits for the call.
TEST(CInterfaceRealEngine, CallsOnSeveralThreadsWaitForEachOther)
{
    void* instance = createInstance();
    void* other = createInstance();
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(other, nullptr);
    const int w = 64, h = 48;

    std::vector<float> image = grey(w, h);
    EXPECT_EQ(showPluginWithImage(instance, image.data(), w, h), VELK_NO_WINDOW);
    EXPECT_EQ(processImageFromMemory(instance, image.data(), w, h, nullptr), VELK_OK);

    const std::string folder = velk_test::makeTempDir("two-instances");
    const std::string photo = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
    const std::string target = folder + "/out.jpg";
    const std::wstring output(target.begin(), target.end());
    for (const bool fromFile : {false, true}) {
        HeldRun held;
        heldRun = &held;
        int otherCode = -1;
        std::vector<float> otherImage = grey(w, h);
        std::thread holder([&] { otherCode = processImageFromMemory(other, otherImage.data(), w, h, holdInsideTheRun); });
        {
            std::unique_lock<std::mutex> lock(held.mutex);
            held.changed.wait(lock, [&] { return held.inside; });
        }
        image = grey(w, h);
        std::atomic<int> code{-1};
        std::thread waiter([&] {
            if (fromFile) {
                const std::wstring input(photo.begin(), photo.end());
                code = processImageFromFile(instance, input.c_str(), output.c_str(), 0, false, nullptr, 1.0f, 0.0f);
            } else {
                code = processImageFromMemory(instance, image.data(), w, h, nullptr);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(code.load(), -1) << "the second call waits while the first one runs";
        {
            std::lock_guard<std::mutex> lock(held.mutex);
            held.released = true;
        }
        held.changed.notify_all();
        holder.join();
        waiter.join();
        heldRun = nullptr;
        EXPECT_EQ(otherCode, VELK_OK);
        EXPECT_EQ(code.load(), VELK_OK);
        char text[256];
        getTextError(instance, text, sizeof(text));
        EXPECT_STREQ(text, "") << "fromFile " << fromFile;
    }
    struct stat st {};
    EXPECT_EQ(::stat(target.c_str(), &st), 0);
    clearInstance(other);

    // A host's shutdown deletes an instance while another thread's call is
    // inside its network pass: the deletion stops the run and waits for the
    // call, so nothing the run still reads is freed under it (AddressSanitizer
    // watches). In this process the programs are built by now.
    static std::atomic<bool> inside;
    inside = false;
    int code = -1;
    image = grey(w, h);
    std::thread caller([&] {
        code = processImageFromMemory(instance, image.data(), w, h, [](void*, float value) {
            if (value >= 1.0f && value < 99.0f)
                inside = true;
        });
    });
    while (!inside.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clearInstance(instance);
    caller.join();
    EXPECT_TRUE(code == VELK_OK || code == VELK_NO_RESULT) << code;
}

// A host's progress callback of one instance's run deletes another instance
// whose call, on another thread, waits for the network turn that run holds:
// the waiting call gives up, so the deletion ends, and then the run.
TEST(CInterfaceRealEngine, AProgressCallbackDeletesAnInstanceWaitingForItsTurn)
{
    static void* waiting = nullptr;
    static std::atomic<bool> callStarted{false};
    static std::atomic<bool> deleted{false};
    void* instance = createInstance();
    waiting = createInstance();
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(waiting, nullptr);
    const int w = 64, h = 48;
    std::vector<float> waitingImage = grey(w, h);
    std::atomic<int> waitingCode{-1};
    // Its call begins once the run holds the turn.
    std::thread other([&] {
        while (!callStarted.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        waitingCode = processImageFromMemory(waiting, waitingImage.data(), w, h, nullptr);
    });
    std::vector<float> image = grey(w, h);
    // A deadlock would hang the whole test program: it ends it with a message instead.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        for (int waited = 0; waited < 60000 && !finished.load(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!finished.load()) {
            std::fprintf(stderr, "deleting an instance from another run's progress callback never ended\n");
            std::_Exit(1);
        }
    });
    const int code = processImageFromMemory(instance, image.data(), w, h, [](void*, float value) {
        if (value < 1.0f || value >= 99.0f || deleted.load())
            return;
        callStarted = true;
        // Once the other call has begun, it is deleted: it may still be on
        // its way to the wait, or already in it.
        while (static_cast<PhotoEngine*>(waiting)->hostCalls.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        clearInstance(waiting);
        deleted = true;
    });
    other.join();
    finished = true;
    watchdog.join();
    EXPECT_EQ(code, VELK_OK);
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(waitingCode.load(), VELK_NO_RESULT) << "the deleted instance's call made no result";
    clearInstance(instance);
}

// The window calls are calls on the instance too: while another thread's run
// holds it, opening the editor or the application waits for that run, so a
// clearInstance that waits for the instance's calls also waits for them.
// Without a display each window call ends at once after its wait, and says
// that its window could not be opened.
TEST(CInterfaceRealEngine, WindowCallsWaitForTheInstancesRunningCall)
{
    unsetenv("DISPLAY");
    void* instance = createInstance();
    ASSERT_NE(instance, nullptr);
    const int w = 64, h = 48;
    const std::string photo = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
    const std::wstring input(photo.begin(), photo.end());
    const std::string target = velk_test::makeTempDir("window-calls") + "/edited.jpg";
    const std::wstring output(target.begin(), target.end());
    const std::function<int()> windowCalls[] = {
        [&] { return editImageFromFile(instance, input.c_str(), output.c_str(), nullptr); },
        [&] {
            const wchar_t* photos[] = {input.c_str()};
            return showApplication(instance, photos, 1);
        },
    };
    for (size_t which = 0; which < 2; ++which) {
        HeldRun held;
        heldRun = &held;
        std::vector<float> image = grey(w, h);
        int runCode = -1;
        std::thread holder([&] { runCode = processImageFromMemory(instance, image.data(), w, h, holdInsideTheRun); });
        {
            std::unique_lock<std::mutex> lock(held.mutex);
            held.changed.wait(lock, [&] { return held.inside; });
        }
        std::atomic<bool> returned{false};
        int windowCode = -1;
        std::thread window([&] {
            windowCode = windowCalls[which]();
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(returned.load()) << "window call " << which << " waits while the run holds the instance";
        {
            std::lock_guard<std::mutex> lock(held.mutex);
            held.released = true;
        }
        held.changed.notify_all();
        holder.join();
        window.join();
        heldRun = nullptr;
        EXPECT_EQ(runCode, VELK_OK);
        EXPECT_EQ(windowCode, VELK_NO_WINDOW) << "window call " << which;
        // Why, not what followed from it (the photo's run, stopped as the call ended).
        char text[256];
        getTextError(instance, text, sizeof(text));
        EXPECT_EQ(std::string(text).rfind("The editor window cannot be opened", 0), 0u)
            << "window call " << which << ": " << text;
    }
    clearInstance(instance);
}

// No OpenCL platform (an empty vendor folder for the loader, which reads it
// once per process, hence the child), or no folder for the runtime's kernel
// cache (a cache folder that cannot be made, with no fallback folder either,
// or one chosen that cannot even be looked up or cannot be written): no
// instance, and the host is told the cause first, in words, before anything
// that follows from it.
TEST(CInterfaceRealEngineDeathTest, AFailedStartSaysItsCauseFirst)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string empty = velk_test::makeTempDir("no-vendors");
    // A kernel cache folder chosen behind a loop of links.
    const std::string loop = empty + "/loop";
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    struct Case {
        const char* name;
        bool noPlatform;
        std::string chosenCache;  // POCL_CACHE_DIR; empty: unset, the default folder under XDG_CACHE_HOME
        std::string firstLine;
        bool setButEmpty = false;  // POCL_CACHE_DIR="" in place of unset
    };
    const Case cases[] = {
        {"no platform", true, "", "No OpenCL platforms found."},
        {"no kernel cache", false, "",
         "The OpenCL kernel cache folder /proc/velk-cache/Morvalinde/pocl cannot be created"},
        // An empty choice is none; the runtime stopped the process on it.
        {"no kernel cache and an empty choice", false, "",
         "The OpenCL kernel cache folder /proc/velk-cache/Morvalinde/pocl cannot be created", true},
        {"a chosen kernel cache behind a loop of links", false, loop + "/pocl",
         "The OpenCL kernel cache folder " + loop + "/pocl (POCL_CACHE_DIR) cannot be created: Too many levels of "
         "symbolic links"},
        // The runtime then offers its device, which builds no program.
        {"a chosen kernel cache that is a loop of links", false, loop,
         "The OpenCL kernel cache folder " + loop + " (POCL_CACHE_DIR) cannot be created: Too many levels of "
         "symbolic links"},
        // A folder nothing can be made in, not even by the administrator:
        // the runtime would fail every program build there.
        {"a chosen kernel cache that cannot be written", false, "/proc",
         "The OpenCL kernel cache folder /proc (POCL_CACHE_DIR) cannot be written: No such file or directory"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                if (c.noPlatform) {
                    ::setenv("OCL_ICD_VENDORS", empty.c_str(), 1);
                } else if (!c.chosenCache.empty()) {
                    ::setenv("POCL_CACHE_DIR", c.chosenCache.c_str(), 1);
                } else {
                    if (c.setButEmpty)
                        ::setenv("POCL_CACHE_DIR", "", 1);
                    else
                        ::unsetenv("POCL_CACHE_DIR");
                    ::setenv("XDG_CACHE_HOME", "/proc/velk-cache", 1);
                    // Nor the fallback folder in the private temporary one.
                    ::setenv("XDG_RUNTIME_DIR", "/proc/velk-run", 1);
                }
                testing::internal::CaptureStdout();
                void* instance = createInstance();
                const std::string said = testing::internal::GetCapturedStdout();
                std::fputs(said.c_str(), stderr);
                const bool first = said.compare(0, c.firstLine.size(), c.firstLine) == 0;
                const bool misleading = said.find("Selected OpenCL device") != std::string::npos ||
                                        said.find("Failed to parse model") != std::string::npos;
                std::exit(instance == nullptr && first && !misleading ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.name;
    }
}

// Test hooks stay in the test programs: the shipped plug-in names none of
// them, not even among its local symbols.
TEST(CInterfaceRealEngine, ThePluginHoldsNoTestHooks)
{
    const std::string plugin =
        velk_test::readFile(velk_test::buildDir() + "/MorvalindeVelk.plugin/Contents/Linux/MorvalindeVelk.so");
    ASSERT_GT(plugin.size(), 100000u);
    EXPECT_EQ(plugin.find("ForTests"), std::string::npos);
}

}  // namespace
