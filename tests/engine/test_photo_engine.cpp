/*
 * Tests PhotoEngine: the fields of a fresh engine, the Show and Close cycle, the error text, the
 * exit-state rules, and the worker thread. Show is driven through a FakeWindowRunner whose
 * callback stands in for the window, so each test decides what the window does before the engine
 * resumes. The tests share the global ImGui notification list and the settings store under
 * kSection, so a test clears the list or rewrites the stored key before it relies on them. The
 * worker tests subclass PhotoEngine and override UpdateImage to block or to throw, then check how
 * starting, stopping, closing and deleting wait for that run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "engine/PhotoEngine.h"
#include "platform/settings.h"
#include "tests/engine/engine_fakes.h"

namespace {

// Section that ShowTest points each engine at; its "resolution" key stays in the store between
// tests, so every test that reads it first writes its own value.
const char* kSection = "Engine Test";

TEST(PhotoEngine, FreshEngineDefaults)
{
    PhotoEngine engine;
    // Converting each field to double lets bools, ints, floats and atomics share one table, and
    // the streamed field name says which row failed.
    struct Row {
        const char* field;
        double actual;
        double expected;
    };
    const Row rows[] = {
        {"engineValid", double(engine.engineValid), 1},
        {"exitState", double(engine.exitState.load()), 0},
        {"batchState", double(engine.batchState), 0},
        {"alpha", *engine.alpha, 1.0},
        {"secondAlpha", *engine.secondAlpha, 1.0},
        {"resolutionSelector", double(*engine.resolutionSelector), -1},
        {"maskFlag", double(*engine.maskFlag), 0},
        {"autoMaskFlag", double(*engine.autoMaskFlag), 0},
        {"skinType", double(*engine.skinType), 2},
        {"netSize", double(engine.netSize), 80},
        {"displayScale", engine.displayScale, 1.0},
        {"targetZoom", engine.targetZoom, 1.0},
        {"predictedFaceSize", engine.predictedFaceSize, -1.0},
        {"downscaleK", double(engine.downscaleK), -1},
        {"alphaMax", engine.alphaMax, 100.0},
        {"modelPending", double(engine.modelPending), -1},
        {"modelRevision", double(engine.modelRevision), -1},
        {"usesResolution", double(engine.usesResolution), 1},
        {"usesMask", double(engine.usesMask), 1},
        {"useGpuInGui", double(engine.useGpuInGui), 1},
        {"brushRadius", double(engine.brushRadius), 10},
        {"saveStage", double(engine.saveStage), -1},
        {"runningThreads", double(engine.runningThreads.load()), 0},
        {"errorFlag", double(engine.errorFlag.load()), 0},
    };
    // Every expected value here, such as 1.0, -1 or 80, is exactly representable, so exact
    // equality on doubles is sound.
    for (const Row& row : rows)
        EXPECT_EQ(row.actual, row.expected) << row.field;
    EXPECT_EQ(engine.progressTitle, "Progress");
    EXPECT_EQ(engine.versionSuffix, " v.1.019");
    EXPECT_EQ(engine.notHappyTitle, " Not happy? ");
    EXPECT_EQ(engine.metalDevice, nullptr);
    EXPECT_EQ(engine.processedTexture.load(), nullptr);
    EXPECT_TRUE(engine.GetErrorText().empty());
}

class ShowTest : public ::testing::Test {
protected:
    // Toasts from earlier tests would spoil the notification count checked after Show.
    void SetUp() override
    {
        ImGui::ClearAllNotifications();
        engine.settingsSection = kSection;
    }
    PhotoEngine engine;
};

TEST_F(ShowTest, ExitStateOfTheWindow)
{
    FakeWindowRunner untouched;
    engine.windowRunner = &untouched;
    engine.SetToast(5000, "pending", "");
    engine.SetToast(5000, "pending too", "");
    // Show returns the exit state the runner left behind: a runner that changes nothing yields 2,
    // while one that sets kExitApplied yields 4 in the second engine. A true second argument runs
    // the window modally (lastModal and modalWindow 1); false leaves modalWindow 0.
    EXPECT_EQ(engine.Show(false, true), 2);
    EXPECT_EQ(untouched.runs, 1);
    EXPECT_TRUE(untouched.lastModal);
    EXPECT_EQ(engine.modalWindow, 1);
    // Both toasts queued before Show are gone from the notification list after it.
    EXPECT_EQ(ImGui::notifications().size(), 0u);

    PhotoEngine applied;
    FakeWindowRunner apply([](PhotoEngine& e) { e.exitState = kExitApplied; });
    applied.windowRunner = &apply;
    EXPECT_EQ(applied.Show(false, false), 4);
    EXPECT_EQ(applied.modalWindow, 0);
}

TEST_F(ShowTest, WithoutWindowRunnerReportsAndCloses)
{
    engine.windowRunner = nullptr;
    // With no runner, Show still ends closed (2) and leaves an explanation in the error text.
    EXPECT_EQ(engine.Show(false, true), 2);
    EXPECT_FALSE(engine.GetErrorText().empty());
}

TEST_F(ShowTest, ResolutionTravelsThroughTheSettingsInStandaloneMode)
{
    // In standalone mode the stored resolution is loaded before the runner runs and saved on
    // Close: stored "3" is seen, the runner picks 2, and the store then holds "2".
    engine.standalone = 1;
    setToReg(kSection, "resolution", "3");
    FakeWindowRunner closeWithTwo([](PhotoEngine& e) {
        EXPECT_EQ(*e.resolutionSelector, 3);
        *e.resolutionSelector = 2;
        e.Close();
    });
    engine.windowRunner = &closeWithTwo;
    EXPECT_EQ(engine.Show(false, true), 2);
    // "x" would come back only if Close wrote nothing.
    EXPECT_EQ(getFromReg(kSection, "resolution", "x"), "2");

    // An empty stored value loads as selector -1.
    setToReg(kSection, "resolution", "");
    FakeWindowRunner readOnly([](PhotoEngine& e) { EXPECT_EQ(*e.resolutionSelector, -1); });
    engine.windowRunner = &readOnly;
    engine.Show(false, true);
}

// A damaged or edited stored value opens the editor with a selector it can
// show (-1 to 3), the nearest one for a number out of range.
TEST_F(ShowTest, StoredResolutionIsClampedToTheSelectorsRange)
{
    engine.standalone = 1;
    const struct {
        const char* stored;
        int selector;
    } cases[] = {{"7", 3}, {"-9", -1}, {"2147483647", 3}, {"-2147483648", -1}, {"99999999999", -1},
                 {"2 and more", 2}, {"none", -1}, {"", -1}};
    for (const auto& c : cases) {
        setToReg(kSection, "resolution", c.stored);
        // 100 lies outside the selector range, so a runner that never ran fails the check.
        int seen = 100;
        FakeWindowRunner look([&](PhotoEngine& e) { seen = *e.resolutionSelector; });
        engine.windowRunner = &look;
        engine.Show(false, true);
        EXPECT_EQ(seen, c.selector) << "stored \"" << c.stored << "\"";
    }
}

TEST_F(ShowTest, PluginModeStoresNoResolution)
{
    // A section that is not in standalone mode: Close still moves the exit state to 2 but writes
    // no resolution, so the fallback "untouched" comes back.
    engine.settingsSection = "Engine Test Plug-in";
    *engine.resolutionSelector = 2;
    engine.Close();
    EXPECT_EQ(engine.exitState.load(), 2u);
    EXPECT_EQ(getFromReg("Engine Test Plug-in", "resolution", "untouched"), "untouched");
}

TEST(PhotoEngine, ErrorMessageAccumulates)
{
    ImGui::ClearAllNotifications();
    PhotoEngine engine;
    // Messages join with a newline, the first title is kept, errorFlag stays 0, and each call also
    // posts a toast lasting kErrorToastMs.
    engine.ErrorMessage("A", "x");
    engine.ErrorMessage("B", "y");
    EXPECT_EQ(engine.GetErrorText(), "x\ny");
    EXPECT_EQ(engine.GetErrorTitle(), "A");
    EXPECT_EQ(engine.errorFlag.load(), 0);
    const auto shown = ImGui::notifications().snapshot();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_STREQ(shown[0].title, "A");
    EXPECT_STREQ(shown[1].content, "y");
    EXPECT_EQ(shown[1].dismissTime, kErrorToastMs);
    ImGui::ClearAllNotifications();
}

// A host failing photo after photo keeps a bounded text: the oldest lines go,
// whole, and the newest message stays whole, also one longer than the bound.
TEST(PhotoEngine, ErrorTextKeepsItsNewestLinesWithinItsBound)
{
    PhotoEngine engine;
    std::string last;
    // About 35 bytes per line over 3000 lines, about 100 KB in all, forces trimming.
    for (int i = 0; i < 3000; ++i) {
        last = "Error loading the image photo" + std::to_string(i) + ".png";
        engine.ErrorMessage("Retouching", last);
    }
    const std::string text = engine.GetErrorText();
    EXPECT_LE(text.size(), kMaxErrorTextBytes);
    // Only as many old lines go as the bound needs, and each is under 40 bytes, so the kept text
    // ends within 100 bytes of the bound.
    EXPECT_GT(text.size(), kMaxErrorTextBytes - 100);
    // The text starts at the beginning of a kept line, showing lines are dropped whole and never
    // cut.
    EXPECT_EQ(text.rfind("Error loading the image ", 0), 0u) << text.substr(0, 80);
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    EXPECT_EQ(engine.GetErrorTitle(), "Retouching");

    // A single message longer than the bound is kept entire, first line included.
    const std::string huge = "first line\n" + std::string(kMaxErrorTextBytes, 'x');
    engine.ErrorMessage("Retouching", huge);
    EXPECT_EQ(engine.GetErrorText(), huge);
    engine.ErrorMessage("Retouching", "short");
    // The huge predecessor cannot fit beside the new line within the bound, so it goes completely.
    EXPECT_EQ(engine.GetErrorText(), "short");
    ImGui::ClearAllNotifications();
}

TEST(PhotoEngine, FatalStateSurvivesLaterTransitions)
{
    PhotoEngine engine;
    // Storing into the atomic directly puts the engine in the fatal state without going through
    // the setters.
    engine.exitState = kExitFatal;
    EXPECT_FALSE(engine.SetExitState(kExitApplied));
    EXPECT_FALSE(engine.SetExitState(kExitReloading));
    EXPECT_FALSE(engine.ChangeExitState(kExitRunning, kExitClosed));
    EXPECT_EQ(engine.exitState.load(), 1u);
    engine.exitState = kExitRunning;
    // From the running state (0) a transition is accepted, and apply-pending reads back as 6.
    EXPECT_TRUE(engine.SetExitState(kExitApplyPending));
    EXPECT_EQ(engine.exitState.load(), 6u);
}

// A product whose run blocks until it is told to stop, the way a tiled run
// ends when its progress check sees the exit state leave 0 and 6 - or until
// the test lets it go.
class BlockingEngine : public PhotoEngine {
public:
    // The worker calls this class's UpdateImage and uses its mutex, so it must be joined here,
    // before these members are destroyed; the base destructor runs too late.
    ~BlockingEngine() override { EndWorker(); }

    // Signals that the run started, then waits under the lock until released or, when honoursStop
    // is set, until the exit state leaves 0 and 6. Afterwards it counts the run and raises
    // finishedFlag.
    void UpdateImage(bool, void (*)(void*, float), bool) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        started = true;
        changed.notify_all();
        while (!released) {
            const uint32_t state = exitState.load();
            if (honoursStop && state != kExitRunning && state != kExitApplyPending)
                break;
            // Exit-state changes do not notify this condition variable, so the 2 ms timeout is
            // what lets the loop notice them.
            changed.wait_for(lock, std::chrono::milliseconds(2));
        }
        runs.fetch_add(1);
        if (finishedFlag)
            finishedFlag->store(true);
    }

    void waitUntilStarted()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return started; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

    bool honoursStop = true;
    std::atomic<int> runs{0};
    // Points to a flag owned by the test that outlives the engine, so completion can be checked
    // after delete.
    std::atomic<bool>* finishedFlag = nullptr;

private:
    std::mutex mutex;
    std::condition_variable changed;
    // started and released are read and written only under mutex.
    bool started = false;
    bool released = false;
};

TEST(PhotoEngineWorker, DeletingWaitsForTheRun)
{
    // With honoursStop the run ends only once the exit state leaves 0 and 6; without it, only the
    // releaser ends it, after about 20 ms. Either way finished must be true once delete returns.
    for (const bool honoursStop : {true, false}) {
        std::atomic<bool> finished{false};
        auto* engine = new BlockingEngine;
        engine->honoursStop = honoursStop;
        engine->finishedFlag = &finished;
        engine->StartNetProcessingInThread();
        engine->waitUntilStarted();
        std::thread releaser;
        if (!honoursStop)
            releaser = std::thread([engine] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                engine->release();
            });
        delete engine;
        EXPECT_TRUE(finished.load()) << "honoursStop " << honoursStop;
        if (releaser.joinable())
            releaser.join();
    }
}

TEST(PhotoEngineWorker, CloseAsksTheRunToStopBeforeJoining)
{
    BlockingEngine engine;
    engine.StartNetProcessingInThread();
    engine.waitUntilStarted();
    engine.Close();  // would wait forever if the stop came after the join
    // One run, no thread counted, not processing, and the exit state closed (2) after Close
    // returns.
    EXPECT_EQ(engine.runs.load(), 1);
    EXPECT_EQ(engine.runningThreads.load(), 0);
    EXPECT_FALSE(engine.isProcessing.load());
    EXPECT_EQ(engine.exitState.load(), 2u);
}

TEST(PhotoEngineWorker, OneWorkerAtATime)
{
    BlockingEngine engine;
    engine.honoursStop = false;
    engine.StartNetProcessingInThread();
    engine.waitUntilStarted();
    engine.StartNetProcessingInThread();  // dropped: a run is in flight
    // The second start leaves the counter at 1 and never runs.
    EXPECT_EQ(engine.runningThreads.load(), 1);
    // Released first, so the join inside StopNetProcessing can return.
    engine.release();
    engine.StopNetProcessing();
    EXPECT_EQ(engine.runs.load(), 1);
}

// An exception out of a worker's run would end the host application: it
// becomes the engine's error, and the run counts as over.
class ThrowingEngine : public PhotoEngine {
public:
    // Joined here for the same reason as BlockingEngine.
    ~ThrowingEngine() override { EndWorker(); }
    void UpdateImage(bool, void (*)(void*, float), bool) override
    {
        if (throwBadAlloc)
            throw std::bad_alloc();
        throw std::runtime_error("label map broken");
    }
    bool throwBadAlloc = true;
};

TEST(PhotoEngineWorker, AnExceptionInTheRunBecomesItsError)
{
    struct Case {
        bool badAlloc;
        const char* text;
    };
    // bad_alloc becomes the RAM message, and any other exception becomes the prefix followed by
    // its what() text.
    for (const Case& c : {Case{true, "Not enough RAM to process the image!"},
                          Case{false, "Exception during processing: label map broken"}}) {
        ThrowingEngine engine;
        engine.throwBadAlloc = c.badAlloc;
        engine.StartNetProcessingInThread();
        // Stopping waits for the throwing run, so the checks below see it finished.
        engine.StopNetProcessing();
        EXPECT_EQ(engine.GetErrorText(), c.text);
        EXPECT_EQ(engine.errorFlag.load(), 1);
        EXPECT_EQ(engine.runningThreads.load(), 0);
        EXPECT_FALSE(engine.isProcessing.load());
    }
}

// The worker reports while the window reads; ThreadSanitizer watches.
TEST(PhotoEngineWorker, ErrorChannelIsSharedSafely)
{
    PhotoEngine engine;
    std::thread worker([&engine] {
        for (int i = 0; i < 200; ++i) {
            // RaiseError sets errorFlag, ending at 1, while ErrorMessage appends text and posts
            // toasts, all racing with the reads below.
            engine.RaiseError("Failed to process image " + std::to_string(i));
            engine.ErrorMessage("T", "line");
        }
    });
    size_t seen = 0;
    for (int i = 0; i < 200; ++i) {
        if (engine.errorFlag.load()) {
            EXPECT_FALSE(engine.GetErrorText().empty());  // the text precedes the flag
        }
        // Summing the sizes keeps every read of the text in use.
        seen += engine.GetErrorText().size();
    }
    worker.join();
    EXPECT_EQ(engine.errorFlag.load(), 1);
    ImGui::ClearAllNotifications();
    (void)seen;
}

}  // namespace
