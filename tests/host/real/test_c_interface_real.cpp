// The exported C interface with the real engine and networks, used the way a
// host does: several calls on one instance, and two instances at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
// editor that closed (here without a window, as a host without a display sees
// it), and a run refused while another instance's run held the network.
TEST(CInterfaceRealEngine, AnInstanceWorksAgainAfterAFailedCall)
{
    void* instance = createInstance();
    void* other = createInstance();
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(other, nullptr);
    const int w = 64, h = 48;

    std::vector<float> image = grey(w, h);
    EXPECT_EQ(showPluginWithImage(instance, image.data(), w, h), VELK_NO_RESULT);
    EXPECT_EQ(processImageFromMemory(instance, image.data(), w, h, nullptr), VELK_OK);

    HeldRun held;
    heldRun = &held;
    int otherCode = -1;
    std::vector<float> otherImage = grey(w, h);
    std::thread thread([&] { otherCode = processImageFromMemory(other, otherImage.data(), w, h, holdInsideTheRun); });
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        held.changed.wait(lock, [&] { return held.inside; });
    }
    image = grey(w, h);
    // One network run at a time in a process: this one is refused.
    EXPECT_EQ(processImageFromMemory(instance, image.data(), w, h, nullptr), VELK_NO_RESULT);
    {
        std::lock_guard<std::mutex> lock(held.mutex);
        held.released = true;
    }
    held.changed.notify_all();
    thread.join();
    heldRun = nullptr;
    EXPECT_EQ(otherCode, VELK_OK);

    image = grey(w, h);
    EXPECT_EQ(processImageFromMemory(instance, image.data(), w, h, nullptr), VELK_OK);
    clearInstance(other);
    clearInstance(instance);
}

// No OpenCL platform (an empty vendor folder for the loader, which reads it
// once per process, hence the child): no instance, and the host is told why.
TEST(CInterfaceRealEngineDeathTest, AStartWithoutOpenCLSaysWhy)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string empty = velk_test::makeTempDir("no-vendors");
    ::setenv("OCL_ICD_VENDORS", empty.c_str(), 1);
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            void* instance = createInstance();
            const std::string said = testing::internal::GetCapturedStdout();
            std::fputs(said.c_str(), stderr);
            std::exit(instance == nullptr && said.find("No OpenCL platforms found.") != std::string::npos ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("OCL_ICD_VENDORS");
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
