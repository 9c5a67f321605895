// velk's windows on a private X server, driven as a person would with
// xdotool: the editor opened on a photo keeps the applied edit in a file,
// and the application's window retouches a batch list into Retouched
// folders. Keys go to the window under the pointer (there is no window
// manager), so the pointer rests on the window throughout.
#include <gtest/gtest.h>

#include <FreeImage.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/real/velk_run.h"
#include "tests/support/temp_home.h"
#include "tests/window/xvfb_display.h"

namespace {

using namespace std::chrono_literals;
using velk_test::startIn;

const char* const kSamplePortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// The exit code, or -1 when the program did not end in time (it is killed).
int waitExit(pid_t child, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(200ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

bool running(pid_t child)
{
    int status = 0;
    return ::waitpid(child, &status, WNOHANG) == 0;
}

void xdo(const std::string& arguments);

// A click that spans frames.
void clickAt(int x, int y)
{
    xdo("mousemove " + std::to_string(x) + " " + std::to_string(y));
    std::this_thread::sleep_for(100ms);
    xdo("mousedown 1");
    std::this_thread::sleep_for(150ms);
    xdo("mouseup 1");
    std::this_thread::sleep_for(150ms);
}

void xdo(const std::string& arguments)
{
    const std::string command = "xdotool " + arguments + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// A key held for a while: the editor reads keys once per frame.
void holdKey(const std::string& key, std::chrono::milliseconds time = 250ms)
{
    xdo("keydown " + key);
    std::this_thread::sleep_for(time);
    xdo("keyup " + key);
    std::this_thread::sleep_for(150ms);
}

// A visible window whose title holds `name`.
bool windowShown(const std::string& name = "Morvalinde Velk")
{
    FILE* pipe = ::popen(("xdotool search --onlyvisible --name '" + name + "' 2>/dev/null").c_str(), "r");
    if (!pipe)
        return false;
    char line[64] = {};
    const bool found = std::fgets(line, sizeof(line), pipe) != nullptr;
    ::pclose(pipe);
    return found;
}

// One pixel of the screen, as (r + g + b) / 3.
int brightnessAt(int x, int y)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return -1;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    int value = -1;
    if (image) {
        const unsigned long pixel = XGetPixel(image, 0, 0);
        value = static_cast<int>(((pixel >> 16) & 255) + ((pixel >> 8) & 255) + (pixel & 255)) / 3;
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return value;
}

// A modal popup (the progress of a run) dims the whole window; the window's
// own background at its right edge is dark once none is open. Waits until it
// stays so for a second.
bool waitUntilNoPopup(std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int calm = 0;
    while (std::chrono::steady_clock::now() < end) {
        const int value = brightnessAt(1272, 500);
        calm = value >= 0 && value < 45 ? calm + 1 : 0;
        if (calm >= 5)
            return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// The first run of a photo (or the networks' loading): its progress popup
// comes up with the window's first frames and goes when the run ends.
bool waitForFirstRun(std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        const int value = brightnessAt(1272, 500);
        if (value >= 45)
            break;
        std::this_thread::sleep_for(100ms);
    }
    return waitUntilNoPopup(limit);
}

bool waitForWindow(std::chrono::seconds limit, const std::string& name = "Morvalinde Velk")
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (windowShown(name))
            return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

struct Unload {
    void operator()(FIBITMAP* b) const { FreeImage_Unload(b); }
};
using Bitmap = std::unique_ptr<FIBITMAP, Unload>;

Bitmap load24(const std::string& path)
{
    const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
    Bitmap loaded(FreeImage_Load(format, path.c_str(), format == FIF_JPEG ? JPEG_ACCURATE | JPEG_EXIFROTATE : 0));
    return Bitmap(loaded ? FreeImage_ConvertTo24Bits(loaded.get()) : nullptr);
}

// The sample portrait as a PNG in `folder`, so that the result's pixels are
// compared without a JPEG's losses. Its skin has too few blemishes for a
// stroke to be sure to meet one: with `spots`, forty small red spots are put
// on the cheeks and nose (x 220 to 380, y 250 to 360, rows from the top).
std::string pngPhoto(const std::string& folder, const std::string& name, bool spots = false)
{
    const Bitmap photo = load24(kSamplePortrait);
    const std::string path = folder + "/" + name;
    if (photo && spots) {
        const int height = static_cast<int>(FreeImage_GetHeight(photo.get()));
        unsigned seed = 1;
        const auto next = [&seed](int range) {
            seed = seed * 1103515245u + 12345u;
            return static_cast<int>((seed >> 16) % static_cast<unsigned>(range));
        };
        for (int i = 0; i < 40; ++i) {
            const int cx = 220 + next(160), cy = 250 + next(110);
            for (int y = cy - 3; y <= cy + 3; ++y) {
                BYTE* row = FreeImage_GetScanLine(photo.get(), height - 1 - y);
                for (int x = cx - 3; x <= cx + 3; ++x) {
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > 9)
                        continue;
                    row[3 * x + FI_RGBA_GREEN] = static_cast<BYTE>(row[3 * x + FI_RGBA_GREEN] * 3 / 4);
                    row[3 * x + FI_RGBA_BLUE] = static_cast<BYTE>(row[3 * x + FI_RGBA_BLUE] * 3 / 4);
                }
            }
        }
    }
    if (!photo || !FreeImage_Save(FIF_PNG, photo.get(), path.c_str(), 0))
        return "";
    return path;
}

class VelkWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the OpenCL runtime is not run under ThreadSanitizer";
#endif
        velk = velk_test::buildDir() + "/bin/velk";
        if (!std::filesystem::exists(kSamplePortrait))
            GTEST_SKIP() << "the sample portrait is not installed";
        ASSERT_TRUE(std::filesystem::exists(velk)) << velk;
        std::string error;
        if (!velk_test::startXvfb(error, "1280x900x24"))
            GTEST_SKIP() << error;
        dir = velk_test::makeTempDir("windows");
    }
    std::string log() const
    {
        return velk_test::readFile(dir + "/velk.out") + velk_test::readFile(dir + "/velk.err");
    }

    std::string velk;
    std::string dir;
};

TEST_F(VelkWindows, EditKeepsTheAppliedEditInAFileAndSpaceDoesNotApply)
{
    const std::string photo = pngPhoto(dir, "portrait.png", true);
    ASSERT_FALSE(photo.empty());
    const pid_t child = startIn(dir, {velk, "--edit", photo});
    ASSERT_TRUE(waitForWindow(300s)) << log();
    xdo("mousemove 640 430");
    ASSERT_TRUE(waitForFirstRun(600s)) << "the first run did not end\n" << log();
    // The photo opened after the window, once the networks were there: the
    // title names it all the same. In a slow build the networks' popup can
    // be gone for a while before the photo opens and its run's popup comes.
    if (!windowShown("portrait.png")) {
        ASSERT_TRUE(waitForWindow(300s, "portrait.png")) << "the photo never opened\n" << log();
        ASSERT_TRUE(waitForFirstRun(600s)) << "the first run did not end\n" << log();
    }

    // Sensitivity to about 80, on the header line.
    clickAt(800, 55);
    xdo("mousemove 640 430");
    ASSERT_TRUE(waitUntilNoPopup(300s));
    // The original everywhere (Ctrl + E), then the brush at its largest
    // across the face: the retouching applies only there.
    xdo("keydown ctrl");
    holdKey("e");
    xdo("keyup ctrl");
    holdKey("b");
    holdKey("bracketright", 2500ms);
    xdo("mousemove 560 400 mousedown 1");
    for (int x = 570; x <= 720; x += 10) {
        xdo("mousemove " + std::to_string(x) + " 400");
        std::this_thread::sleep_for(60ms);
    }
    xdo("mouseup 1");
    ASSERT_TRUE(waitUntilNoPopup(300s));
    // Zoom with the wheel, then an arrow key and Space: Space only compares.
    xdo("click 4");
    xdo("click 4");
    std::this_thread::sleep_for(500ms);
    holdKey("Right");
    holdKey("space", 400ms);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(running(child)) << "Space closed the editor\n" << log();
    ASSERT_TRUE(windowShown());

    holdKey("Return");  // Apply
    ASSERT_EQ(waitExit(child, 600s), 0) << log();
    const std::string result = dir + "/Retouched/portrait_retouched.png";
    EXPECT_NE(velk_test::readFile(dir + "/velk.out").find(result), std::string::npos) << log();
    const Bitmap before = load24(photo), after = load24(result);
    ASSERT_TRUE(after) << result;
    ASSERT_EQ(FreeImage_GetWidth(after.get()), FreeImage_GetWidth(before.get()));
    ASSERT_EQ(FreeImage_GetHeight(after.get()), FreeImage_GetHeight(before.get()));
    // Changed where the stroke went, the original elsewhere.
    const unsigned width = FreeImage_GetWidth(before.get()), height = FreeImage_GetHeight(before.get());
    size_t changed = 0, kept = 0;
    for (unsigned y = 0; y < height; ++y) {
        const BYTE* a = FreeImage_GetScanLine(before.get(), static_cast<int>(y));
        const BYTE* b = FreeImage_GetScanLine(after.get(), static_cast<int>(y));
        for (unsigned i = 0; i < 3 * width; i += 3) {
            int most = 0;
            for (int c = 0; c < 3; ++c)
                most = std::max(most, std::abs(int(a[i + c]) - int(b[i + c])));
            changed += most > 12;
            kept += most <= 2;
        }
    }
    EXPECT_GT(changed, 0u);
    EXPECT_GT(kept, size_t(width) * height * 3 / 4);
}

// The same pixels, in the same size.
bool samePixels(const std::string& first, const std::string& second)
{
    const Bitmap a = load24(first), b = load24(second);
    if (!a || !b || FreeImage_GetWidth(a.get()) != FreeImage_GetWidth(b.get()) ||
        FreeImage_GetHeight(a.get()) != FreeImage_GetHeight(b.get()))
        return false;
    const unsigned rowBytes = 3 * FreeImage_GetWidth(a.get());
    for (unsigned y = 0; y < FreeImage_GetHeight(a.get()); ++y) {
        if (std::memcmp(FreeImage_GetScanLine(a.get(), static_cast<int>(y)),
                        FreeImage_GetScanLine(b.get(), static_cast<int>(y)), rowBytes) != 0)
            return false;
    }
    return true;
}

TEST_F(VelkWindows, EditStartsFromTheCommandLineSettings)
{
    // The editor applied at once gives what the retouching run gives with
    // the same options: the sliders and the scale start from them.
    const std::string photo = pngPhoto(dir, "portrait.png", true);
    ASSERT_FALSE(photo.empty());
    const std::vector<std::string> options = {"-s", "35", "-m", "40", "--scale", "half"};
    std::vector<std::string> command = {velk, "--edit", photo, "-o", dir + "/edited.png"};
    command.insert(command.end(), options.begin(), options.end());
    const pid_t child = startIn(dir, command);
    ASSERT_TRUE(waitForWindow(300s)) << log();
    xdo("mousemove 640 430");
    ASSERT_TRUE(waitForFirstRun(600s)) << "the first run did not end\n" << log();
    holdKey("Return");
    ASSERT_EQ(waitExit(child, 600s), 0) << log();
    // The bar ends full once the edit is written, not at the run's 99 %.
    EXPECT_NE(velk_test::readFile(dir + "/velk.err").find("] 100%"), std::string::npos) << log();

    command = {velk, photo, "-o", dir + "/run.png"};
    command.insert(command.end(), options.begin(), options.end());
    ASSERT_EQ(velk_test::runIn(dir, command), 0) << log();
    EXPECT_TRUE(samePixels(dir + "/edited.png", dir + "/run.png")) << log();
    // The default settings retouch this photo otherwise: the options mattered.
    ASSERT_EQ(velk_test::runIn(dir, {velk, photo, "-o", dir + "/default.png"}), 0) << log();
    EXPECT_FALSE(samePixels(dir + "/edited.png", dir + "/default.png"));
}

TEST_F(VelkWindows, ApplicationRetouchesItsBatchListIntoRetouchedFolders)
{
    std::filesystem::create_directories(dir + "/a");
    std::filesystem::create_directories(dir + "/b");
    const std::string first = pngPhoto(dir + "/a", "one.png");
    const std::string second = pngPhoto(dir + "/b", "two.png");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const pid_t child = startIn(dir, {velk, "--app", first, second});
    ASSERT_TRUE(waitForWindow(300s)) << log();
    xdo("mousemove 640 300");
    // The networks load behind the window's progress popup, then the
    // thumbnails are there.
    ASSERT_TRUE(waitForFirstRun(600s)) << "the networks did not load\n" << log();
    std::this_thread::sleep_for(3s);
    // " Start Processing " in the middle of the empty screen.
    clickAt(860, 285);
    const auto end = std::chrono::steady_clock::now() + 600s;
    const std::string results[] = {dir + "/a/Retouched/one_retouched.png", dir + "/b/Retouched/two_retouched.png"};
    while (std::chrono::steady_clock::now() < end &&
           !(std::filesystem::exists(results[0]) && std::filesystem::exists(results[1])))
        std::this_thread::sleep_for(500ms);
    for (const std::string& result : results)
        EXPECT_TRUE(load24(result)) << result << "\n" << log();
    ::kill(child, SIGTERM);
    waitExit(child, 30s);
}

}  // namespace
