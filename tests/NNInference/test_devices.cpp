/*
 * Covers how OpenCL devices are rated, filtered, listed and opened, and the error texts shown when
 * that fails. The rating table calls rateDevice and deviceQualifies directly. The other tests go
 * through NNInference::initialize and getOpenCLDeviceList against the real runtime. Tests that
 * change the loader's or PoCL's environment run in a child process, because that setup is read
 * once per process. Error texts accumulate in errorText across calls.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "NNInference/NNInference.h"
#include "NNInference/error_reporting.h"
#include "tests/support/temp_home.h"

TEST(Devices, RatingTable)
{
    struct Case {
        cl_device_type type;
        const char* name;
        int memoryMB;
        int rating;
        bool listed;
    };
    // Listing has a memory threshold: 1400 MB is refused and 1401 MB is listed. The "Microsoft
    // Basic Render Driver" is rated 0 as a GPU and -999 as a CPU. A type that combines GPU with
    // DEFAULT gets 0. A lower-case "intel" name is rated like any other GPU at 1000, while the
    // "Intel(R)" name gets 500.
    const Case cases[] = {
        {CL_DEVICE_TYPE_GPU, "Radeon Pro 5500M", 8192, 1000, true},
        {CL_DEVICE_TYPE_CPU, "pthread-skylake", 1024, 1, true},
        {CL_DEVICE_TYPE_GPU, "Intel(R) UHD Graphics 630", 1536, 500, true},
        {CL_DEVICE_TYPE_GPU, "Small GPU", 1400, 1000, false},
        {CL_DEVICE_TYPE_GPU, "Small GPU", 1401, 1000, true},
        {CL_DEVICE_TYPE_ACCELERATOR, "Accelerator", 100, 100, true},
        {CL_DEVICE_TYPE_GPU, "Microsoft Basic Render Driver", 2048, 0, true},
        {CL_DEVICE_TYPE_CPU, "Microsoft Basic Render Driver", 2048, -999, true},
        {CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_DEFAULT, "Combined type", 4096, 0, true},
        {CL_DEVICE_TYPE_GPU, "intel lower case", 4096, 1000, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rateDevice(c.type, c.name), c.rating) << c.name;
        EXPECT_EQ(deviceQualifies(c.type, c.memoryMB), c.listed) << c.name << " " << c.memoryMB;
    }
}

TEST(Devices, TheRealDeviceIsListedAndOpened)
{
    oclErrorPrefix = "GPU ";
    NNInference engine;
    // Index 0 opens the highest-rated listed device.
    ASSERT_TRUE(engine.initialize(0, false, "Velk", 0)) << engine.errorText;
    ASSERT_FALSE(engine.devices.empty());
    const DEVICES& first = engine.devices[0];
    EXPECT_EQ(first.rating, 1);  // PoCL's CPU device
    EXPECT_EQ(std::strlen(first.deviceName), std::string(first.deviceName).size());
    EXPECT_EQ(engine.displayName, first.displayName);
    EXPECT_NE(engine.displayName.find(" - "), std::string::npos);
    // initialize replaces the "GPU " set above with the application name plus the opened device's
    // display name.
    EXPECT_EQ(oclErrorPrefix, "Velk " + engine.displayName);
    EXPECT_NE(engine.context, nullptr);
    EXPECT_NE(engine.queue, nullptr);
    int count = 0;
    const std::string info = engine.getNNEngineInformation(&count);
    EXPECT_EQ(count, int(engine.devices.size()));
    // The information text must end with the memory line, and the device count line must appear
    // somewhere in it.
    EXPECT_EQ(info.rfind("\nMemory needed: 0 Mb"), info.size() - std::strlen("\nMemory needed: 0 Mb"));
    EXPECT_NE(info.find("\nNumber of devices: "), std::string::npos);
    // Passing no count pointer must give the same text.
    EXPECT_EQ(engine.getNNEngineInformation(nullptr), info);
}

TEST(Devices, AnIndexOutsideTheListFails)
{
    NNInference engine;
    // An index past the end and a negative index fail the same way, and the message names the
    // index. context stays null.
    for (int index : {5, -1}) {
        engine.errorText.clear();
        EXPECT_FALSE(engine.initialize(index, false, "Velk", 0));
        EXPECT_EQ(engine.errorText, "All devices failed for Velk: " + std::to_string(index) +
                                        "\nPlease install or update OpenCL drivers for your hardware\n");
        EXPECT_EQ(engine.context, nullptr);
    }
}

TEST(Devices, ErrorsJoinWithLineEnds)
{
    NNInference engine;
    engine.NNreportError("one");
    engine.NNreportError("");
    engine.NNreportError("two");
    // Empty messages are dropped, and the others are joined by a line end with none after the
    // last.
    EXPECT_EQ(engine.errorText, "one\ntwo");
}

// The OpenCL loader reads its configuration once per process: these run in a child.
TEST(DevicesDeathTest, NoPlatformGivesThePlatformTexts)
{
    // The threadsafe style runs the child as a fresh process, so the variable set below is the one
    // the loader reads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string empty = velk_test::makeTempDir("no-vendors");
    ::setenv("OCL_ICD_VENDORS", empty.c_str(), 1);
    EXPECT_EXIT(
        {
            NNInference engine;
            const bool first = engine.initialize(0, false, "Velk", 0);
            const bool second = engine.initialize(0, false, "Velk", 0);
            const std::string once = "No OpenCL platforms found.\nPlease install OpenCL drivers for your hardware";
            std::exit(!first && !second && engine.errorText == once + "\n" + once ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("OCL_ICD_VENDORS");
}

TEST(DevicesDeathTest, TwoDevicesInRatingOrder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("POCL_DEVICES", "basic pthread", 1);
    EXPECT_EXIT(
        {
            NNInference engine;
            std::vector<DEVICES> list;
            const bool found = engine.getOpenCLDeviceList(list, 0);
            // Equal ratings keep the runtime's order, so an index names the same device each start.
            const bool ordered = list.size() == 2 && list[0].rating == 1 && list[1].rating == 1 &&
                                 std::string(list[0].deviceName).find("basic") != std::string::npos;
            // Passed over by the stored setting, which is named as the cause
            // rather than read as missing drivers.
            engine.errorText.clear();
            const bool skipped = engine.getOpenCLDeviceList(list, 1) && list.empty() &&
                                 engine.errorText ==
                                     "The setting OpenCLPlatformSkip (1) passes over 1 of the 1 OpenCL platforms found.\n"
                                     "No suitable devices found.";
            std::fprintf(stderr, "%s\n", engine.errorText.c_str());
            std::exit(found && ordered && skipped ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("POCL_DEVICES");
}

// A POCL_DEVICES that names no device of PoCL's is told as the cause, not
// left to read as missing drivers.
TEST(DevicesDeathTest, APoclDevicesChoiceWithoutDevicesIsNamed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("POCL_DEVICES", "nonexistent", 1);
    EXPECT_EXIT(
        {
            NNInference engine;
            const bool opened = engine.initialize(0, false, "Velk", 0);
            std::fprintf(stderr, "%s\n", engine.errorText.c_str());
            const std::string expected =
                "The environment variable POCL_DEVICES (nonexistent) leaves the OpenCL runtime PoCL no device.\n"
                "No suitable devices found.\nAll devices failed for Velk: 0";
            std::exit(!opened && engine.errorText.rfind(expected, 0) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("POCL_DEVICES");
}

// Two engines set up at once in a process that has not listed its devices yet
// (two instances created on two threads): both find the device and open it.
// Each round is a fresh process, since only a process's first listing races.
bool twoEnginesOpenAtOnce()
{
    bool other = false;
    std::thread thread([&other] {
        NNInference engine;
        // other is written on the thread and read only after join.
        other = engine.initialize(0, false, "Velk", 0);
    });
    NNInference engine;
    const bool own = engine.initialize(0, false, "Velk", 0);
    thread.join();
    return own && other;
}

TEST(DevicesDeathTest, TwoThreadsListTheDevicesAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each round is its own child, so every round races on a first listing.
    for (int round = 0; round < 6; ++round)
        EXPECT_EXIT(std::exit(twoEnginesOpenAtOnce() ? 0 : 1), ::testing::ExitedWithCode(0), "") << round;
}
