// The batch list against real files and real FreeImage: adding files, the
// thumbnail loader thread, clearing while it runs, the batch run that writes
// results beside the files, and the folder navigation.
#include <FreeImage.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/PhotoEngine.h"
#include "tests/engine/engine_fakes.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// Used as both the settings section and the title, so error toasts read "Batch List Test Error".
const char* kSection = "Batch List Test";

// Writes a 24-bit gradient picture and returns the path, so a call can be passed straight to
// AddImageToListFiles.
std::string writePicture(const std::string& path, int width, int height,
                         FREE_IMAGE_FORMAT format = FIF_PNG)
{
    FIBITMAP* bitmap = FreeImage_Allocate(width, height, 24);
    for (int y = 0; y < height; ++y) {
        BYTE* row = FreeImage_GetScanLine(bitmap, y);
        for (int x = 0; x < width; ++x) {
            row[x * 3 + FI_RGBA_RED] = static_cast<BYTE>(x * 7);
            row[x * 3 + FI_RGBA_GREEN] = static_cast<BYTE>(y * 5);
            row[x * 3 + FI_RGBA_BLUE] = 90;
        }
    }
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_TRUE(FreeImage_Save(format, bitmap, path.c_str(), 0));
    FreeImage_Unload(bitmap);
    return path;
}

// Polls every millisecond with no time limit: a condition that never holds hangs the test.
void waitFor(const std::function<bool()>& condition)
{
    while (!condition())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// An engine whose retouching is the identity: the adopted image is the
// result. Its output can be held until the run is stopped, and its thumbnail
// loads can be held at a gate.
struct DeviceHolder {
    FakeTextureDevice device;  // outlives the engine, which releases on it last
};
// Bases are built in the order they are listed, so the device exists before PhotoEngine and is
// destroyed after it.
class BatchEngine : private DeviceHolder, public PhotoEngine {
public:
    BatchEngine()
    {
        settingsSection = kSection;
        title = kSection;
        standalone = 1;
        // Textures the engine makes and frees are recorded by the fake device instead of a
        // display.
        metalDevice = &device;
    }
    // Called while the overrides and their members still exist; once PhotoEngine's own destructor
    // runs, virtual calls no longer reach this class.
    ~BatchEngine() override { EndWorker(); }

    bool LoadTexture(image_template<float>& image) override
    {
        SetErrorText("");  // as the real road's face-size pass does for each image
        // Records the progress bar as each photo is taken in;
        // TheProgressSaysWhichFileAndHowManyAreLeft expects each entry to be 0.
        progressAtLoad.push_back(progressFraction.load());
        // Identity retouching: the result is a copy of the adopted image.
        resultImage.allocate(image.width, image.height, 3);
        std::copy(image.data, image.data + image.storageCount(), resultImage.data);
        return true;
    }
    bool GetOutputImage(image_template<float>& out, void (*)(void*, float), bool) override
    {
        // exchange clears the flag, so only the first output is held and a resumed run goes
        // through.
        if (holdOutput.exchange(false)) {
            outputHeld = true;
            // A stopped run's tiled pass ends without a result.
            waitFor([this] { return exitState != kExitRunning; });
            return false;
        }
        // outputs counts only results actually produced; the status is recorded at that moment.
        ++outputs;
        statusesAtOutput.push_back(BatchStatus());
        return GetOutputImageNonMasked(out, false);
    }
    bool LoadBatchTextureFromFile(BatchImage* item) override
    {
        // With the gate on, the loader stops inside a file until the test opens it, which lets a
        // test act while a load is in progress.
        if (gateLoads) {
            loadsStarted++;
            waitFor([this] { return gateOpen.load(); });
        }
        // The real load does the decoding; finished loads are counted after it returns.
        const bool loaded = PhotoEngine::LoadBatchTextureFromFile(item);
        loadsFinished++;
        return loaded;
    }

    using DeviceHolder::device;
    std::atomic<bool> holdOutput{false};
    std::atomic<bool> outputHeld{false};
    std::atomic<int> outputs{0};
    std::vector<std::string> statusesAtOutput;  // the batch thread's, read after the join
    std::vector<float> progressAtLoad;           // the bar as each file's photo is taken in, likewise
    bool gateLoads = false;
    std::atomic<bool> gateOpen{false};
    std::atomic<int> loadsStarted{0};
    std::atomic<int> loadsFinished{0};
};

class BatchList : public ::testing::Test {
protected:
    // Each test gets a new temporary folder, so results of one test never count as already written
    // in another.
    void SetUp() override { folder = velk_test::makeTempDir("batch"); }
    std::string file(const std::string& name) const { return folder + "/" + name; }
    // Lets the loader make its last pass.
    static void finishLoading(PhotoEngine& engine)
    {
        // endThread is set when the loader has finished its pass; there is no time limit.
        waitFor([&] { return engine.endThread.load(); });
    }
    static std::vector<std::string> paths(const PhotoEngine& engine)
    {
        std::vector<std::string> out;
        // Copies each item's path, in list order.
        for (const BatchImage& item : engine.BatchItems())
            out.push_back(item.path);
        return out;
    }

    std::string folder;
};

TEST_F(BatchList, SamePathIsAddedOnceAndNamesComeAfterTheLastSeparator)
{
    BatchEngine engine;
    engine.AddImageToListFiles("/photos/one.jpg");
    // The duplicate path is dropped, which gives 3 items from 4 adds.
    engine.AddImageToListFiles("/photos/one.jpg");
    // The name is split at the last '/' or '\\', whichever comes last.
    engine.AddImageToListFiles("D:\\shots\\two.png");
    engine.AddImageToListFiles("three.tif");
    const std::vector<BatchImage> items = engine.BatchItems();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].name, "one.jpg");
    EXPECT_EQ(items[1].name, "two.png");
    EXPECT_EQ(items[2].name, "three.tif");
    for (const BatchImage& item : items) {
        // Until the loader runs, every item has state 0 and no texture.
        EXPECT_EQ(item.state, 0);
        EXPECT_EQ(item.texture, nullptr);
    }
}

TEST_F(BatchList, LoaderGivesThumbnailsAndDropsFilesThatDoNotDecode)
{
    BatchEngine engine;
    writePicture(file("tall.png"), 300, 400);
    writePicture(file("small.jpg"), 40, 30, FIF_JPEG);
    velk_test::writeFile(file("broken.png"), "not a picture at all");
    engine.AddImageToListFiles(file("tall.png"));
    engine.AddImageToListFiles(file("broken.png"));
    engine.AddImageToListFiles(file("small.jpg"));
    engine.LoadBatching();
    finishLoading(engine);

    const std::vector<BatchImage> items = engine.BatchItems();
    // The undecodable file is dropped from the list; the others keep their order.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "tall.png");
    // The thumbnail fits a 200 box: 400 high scales by 0.5, so 300x400 becomes 150x200.
    EXPECT_EQ(items[0].width, 150);
    EXPECT_EQ(items[0].height, 200);
    EXPECT_EQ(items[1].name, "small.jpg");
    // Smaller pictures keep their own size; they are not enlarged.
    EXPECT_EQ(items[1].width, 40);
    EXPECT_EQ(items[1].height, 30);
    for (const BatchImage& item : items) {
        ASSERT_NE(item.texture, nullptr);
        // The fake device's record for the handle holds the texture's width.
        EXPECT_EQ(engine.device.made(item.texture).width, item.width);
    }
    // 2 after a finished loading pass, the state StartBatching requires in BatchRun.
    EXPECT_EQ(engine.batchState, 2u);

    // Items added after the pass are taken by a new pass.
    writePicture(file("late.bmp"), 20, 20, FIF_BMP);
    engine.AddImageToListFiles(file("late.bmp"));
    engine.LoadBatching();
    finishLoading(engine);
    // Only the new item needed loading; the two earlier ones stay.
    ASSERT_EQ(engine.BatchCount(), 3u);
    EXPECT_NE(engine.BatchItems()[2].texture, nullptr);
}

TEST_F(BatchList, ListOfOnlyUndecodableFilesEndsEmptyWithNoBatch)
{
    BatchEngine engine;
    velk_test::writeFile(file("a.png"), "xx");
    velk_test::writeFile(file("b.png"), "yy");
    // Several paths given to LoadMainImage go to the batch list, not to the editor.
    engine.LoadMainImage({file("a.png"), file("b.png")});
    finishLoading(engine);
    EXPECT_EQ(engine.BatchCount(), 0u);
    // With every file dropped, the list is empty and batchState stays 0, not 2.
    EXPECT_EQ(engine.batchState, 0u);
}

TEST_F(BatchList, ResetRequestClearsEveryStateAtTheNextPass)
{
    BatchEngine engine;
    engine.AddImageToListFiles(writePicture(file("one.png"), 8, 8));
    engine.AddImageToListFiles(writePicture(file("two.png"), 8, 8));
    {
        // The item states are written under batchMutex, the lock that guards the list.
        std::lock_guard<std::mutex> lock(engine.batchMutex);
        engine.batchImages[0]->state = 4;
        engine.batchImages[1]->state = 3;
    }
    // With batchState 6 set before the pass, the pass must end with batchState 2 and every item
    // state 0.
    engine.batchState = 6;
    engine.LoadBatching();
    finishLoading(engine);
    EXPECT_EQ(engine.batchState, 2u);
    for (const BatchImage& item : engine.BatchItems())
        EXPECT_EQ(item.state, 0) << item.name;
}

TEST_F(BatchList, DialogChoiceOfSeveralFilesFillsTheListAndOneFileOpensInTheEditor)
{
    for (const char* name : {"c.png", "a.png", "b.png"})
        writePicture(file(name), 12, 10);
    FakeFileDialog dialog;

    BatchEngine several;
    several.fileDialog = &dialog;
    dialog.answer = {file("c.png"), file("a.png"), file("b.png")};
    several.AddImages();
    EXPECT_TRUE(several.thumbnailThread.joinable());
    // The list keeps the dialog's order, c, a, b, without sorting.
    EXPECT_EQ(paths(several), dialog.answer);
    // With several files nothing opens in the editor.
    EXPECT_EQ(several.currentPath, "");

    BatchEngine one;
    one.fileDialog = &dialog;
    dialog.answer = {file("a.png")};
    one.AddImages();
    // A single chosen file opens in the editor, and no loader thread starts.
    EXPECT_EQ(one.BatchCount(), 0u);
    EXPECT_FALSE(one.thumbnailThread.joinable());
    EXPECT_EQ(one.currentPath, file("a.png"));
    EXPECT_EQ(one.imageHandler.image.width, 12);

    // Cancelled: nothing at all.
    BatchEngine none;
    none.fileDialog = &dialog;
    dialog.answer = {};
    none.AddImages();
    EXPECT_EQ(none.BatchCount(), 0u);
    EXPECT_EQ(none.currentPath, "");

    // With a list already there, one more file joins the list.
    dialog.answer = {file("b.png")};
    // Builds a list of two in the same engine, so the next single choice is added to it.
    one.LoadMainImage({file("c.png"), file("a.png")});
    one.AddImages();
    EXPECT_EQ(one.BatchCount(), 3u);
}

TEST_F(BatchList, SingleFileThatDoesNotOpenIsToldInAToast)
{
    BatchEngine engine;
    velk_test::writeFile(file("bad.jpg"), "no");
    ImGui::ClearAllNotifications();
    engine.LoadMainImage({file("bad.jpg")});
    // Taken before clearing, so the clear does not affect the checks below.
    const std::vector<ImGuiToast> shown = ImGui::notifications().snapshot();
    ImGui::ClearAllNotifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(std::string(shown[0].content), "Failed to load image " + file("bad.jpg"));
    EXPECT_EQ(std::string(shown[0].title), std::string(kSection) + " Error");
    EXPECT_EQ(shown[0].dismissTime, kErrorToastMs);
    // A file that fails to open leaves currentPath empty.
    EXPECT_EQ(engine.currentPath, "");
}

TEST_F(BatchList, ClearingWhileTheLoaderReadsAFileWaitsForTheLoader)
{
    BatchEngine engine;
    engine.gateLoads = true;
    writePicture(file("one.png"), 16, 16);
    writePicture(file("two.png"), 16, 16);
    engine.LoadMainImage({file("one.png"), file("two.png")});
    // One started load means the loader is inside the first file, stopped at the gate.
    waitFor([&] { return engine.loadsStarted == 1; });

    // The gate opens only once the list has been emptied, so the load in
    // progress ends while the clear is under way.
    std::thread opener([&] {
        waitFor([&] { return engine.BatchCount() == 0; });
        engine.gateOpen = true;
    });
    engine.ClearBatching();
    opener.join();

    // Only the file in progress finished; the loader did not go on to the second.
    EXPECT_EQ(engine.loadsFinished, 1);  // the second file was never started
    // After the clear the loader is told to end and is joined, and batchState is back to 0.
    EXPECT_TRUE(engine.endThread);
    EXPECT_FALSE(engine.thumbnailThread.joinable());
    EXPECT_EQ(engine.batchState, 0u);
    // The thumbnail made for the removed item is not kept.
    ASSERT_EQ(engine.device.textures.size(), 1u);
    // The texture is queued with textureManager for release.
    EXPECT_TRUE(engine.textureManager.isQueued(reinterpret_cast<void*>(uintptr_t(1))));
}

TEST_F(BatchList, RemovingEveryItemQueuesThumbnailsAndTheEngineStillEndsCleanly)
{
    auto engine = std::make_unique<BatchEngine>();
    writePicture(file("one.png"), 16, 16);
    writePicture(file("two.png"), 16, 16);
    engine->LoadMainImage({file("one.png"), file("two.png")});
    finishLoading(*engine);
    std::vector<void*> thumbnails;
    while (engine->BatchCount() > 0) {
        std::shared_ptr<BatchImage> item;
        {
            std::lock_guard<std::mutex> lock(engine->batchMutex);
            // The front item is taken under the lock, then removed outside it.
            item = engine->batchImages.front();
        }
        thumbnails.push_back(item->texture);
        EXPECT_TRUE(engine->RemoveBatchItem(item));
        // A second removal of the same item returns false.
        EXPECT_FALSE(engine->RemoveBatchItem(item));
    }
    for (void* thumbnail : thumbnails)
        EXPECT_TRUE(engine->textureManager.isQueued(thumbnail));
    // Removal does not join the loader, so its thread is still joinable.
    EXPECT_TRUE(engine->thumbnailThread.joinable());
    engine.reset();  // joins the finished loader
}

// Results go to a Retouched folder beside the file, with "_retouched" before the last dot;
// "a.b.png" splits at the second dot.
TEST_F(BatchList, RetouchedPathIsAFolderBesideTheFile)
{
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"/p/photo.jpg", "/p/Retouched/photo_retouched.jpg"},
        {"/p/a.b.png", "/p/Retouched/a.b_retouched.png"},
        {"/p/noext", "/p/Retouched/noext_retouched"},
        {"plain.tif", "Retouched/plain_retouched.tif"},
        // A backslash is part of a Linux file name.
        {"/p/we\\ird.png", "/p/Retouched/we\\ird_retouched.png"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(PhotoEngine::RetouchedPath(row.input), row.output) << row.input;
}

class BatchRun : public BatchList {
protected:
    void startAfterLoading(BatchEngine& engine)
    {
        engine.LoadMainImage({file("first.png"), file("second.jpg")});
        finishLoading(engine);
        // StartBatching needs the finished loading pass, state 2.
        ASSERT_EQ(engine.batchState, 2u);
        engine.StartBatching();
        // StartBatching runs the batch on batchThread; the tests join it before reading results.
        EXPECT_TRUE(engine.batchThread.joinable());
    }
    static std::vector<int> states(const PhotoEngine& engine)
    {
        std::vector<int> out;
        for (const BatchImage& item : engine.BatchItems())
            out.push_back(item.state);
        return out;
    }
    void SetUp() override
    {
        BatchList::SetUp();
        // Two sizes, 24x16 and 20x30, so each written result can be told apart by its width.
        writePicture(file("first.png"), 24, 16);
        writePicture(file("second.jpg"), 20, 30, FIF_JPEG);
    }
    std::string result(const char* name) const { return folder + "/Retouched/" + name; }
};

TEST_F(BatchRun, WritesEveryResultAndASecondListFindsThemThere)
{
    {
        BatchEngine engine;
        startAfterLoading(engine);
        engine.batchThread.join();
        // State 4 for each file retouched and written.
        EXPECT_EQ(states(engine), (std::vector<int>{4, 4}));
        EXPECT_EQ(engine.batchState, 2u);
        EXPECT_EQ(engine.imageHandler.image.data, nullptr);  // the editor is left empty
    }
    const std::string first = result("first_retouched.png");
    const std::string second = result("second_retouched.jpg");
    for (const std::string& path : {first, second}) {
        // The results decode again; with identity retouching each keeps its source width.
        FIBITMAP* written = FreeImage_Load(FreeImage_GetFileType(path.c_str()), path.c_str());
        ASSERT_NE(written, nullptr) << path;
        EXPECT_EQ(FreeImage_GetWidth(written), path == first ? 24u : 20u);
        FreeImage_Unload(written);
    }

    // The timestamp shows whether the second list rewrote the file.
    const auto firstWritten = fs::last_write_time(first);
    BatchEngine again;
    startAfterLoading(again);
    again.batchThread.join();
    // Both results exist before the run: state 3, and no output is produced.
    EXPECT_EQ(states(again), (std::vector<int>{3, 3}));
    EXPECT_EQ(again.outputs, 0);
    EXPECT_EQ(fs::last_write_time(first), firstWritten);

    // A new Start on the same list rewrites what this list wrote: only
    // results that were there before count as "Already exists".
    BatchEngine rewrite;
    fs::remove(second);
    startAfterLoading(rewrite);
    rewrite.batchThread.join();
    EXPECT_EQ(states(rewrite), (std::vector<int>{3, 4}));
    rewrite.StartBatching();
    rewrite.batchThread.join();
    EXPECT_EQ(states(rewrite), (std::vector<int>{3, 4}));
    // 2 outputs: second.jpg is retouched on both runs and first.png on neither.
    EXPECT_EQ(rewrite.outputs, 2);
}

TEST_F(BatchRun, TheProgressSaysWhichFileAndHowManyAreLeft)
{
    writePicture(file("third.png"), 8, 8);
    std::filesystem::create_directories(folder + "/Retouched");
    // The existing result makes second.jpg skipped, yet it still counts in "N of 3".
    writePicture(result("second_retouched.jpg"), 4, 4);  // already there: skipped, counted
    BatchEngine engine;
    engine.LoadMainImage({file("first.png"), file("second.jpg"), file("third.png")});
    finishLoading(engine);
    engine.StartBatching();
    engine.batchThread.join();
    // Only first and third are retouched: 1 of 3 with 2 left, then 3 of 3 with 0 left.
    EXPECT_EQ(engine.statusesAtOutput,
              (std::vector<std::string>{"Retouching first.png (1 of 3, 2 left)",
                                        "Retouching third.png (3 of 3, 0 left)"}));
    // The status is empty once the run is over.
    EXPECT_EQ(engine.BatchStatus(), "");
    // Each file's bar starts empty, not full from the save of the one before.
    EXPECT_EQ(engine.progressAtLoad, (std::vector<float>{0.0f, 0.0f}));
}

TEST_F(BatchRun, CancelStopsTheRunWithoutAResultAndResumeFinishesIt)
{
    BatchEngine engine;
    engine.holdOutput = true;
    startAfterLoading(engine);
    // The run is now stopped inside the first file's output.
    waitFor([&] { return engine.outputHeld.load(); });

    engine.CancelProcessing();
    EXPECT_EQ(ImGui::notifications().size(), 0u);  // the stopped file's save is no failure
    EXPECT_EQ(engine.batchState, 4u);
    EXPECT_EQ(engine.exitState, uint32_t(kExitRunning));
    EXPECT_FALSE(engine.batchThread.joinable());
    // Cancel leaves both files at state 0 and writes no results.
    EXPECT_EQ(states(engine), (std::vector<int>{0, 0}));
    EXPECT_FALSE(fs::exists(result("first_retouched.png")));
    EXPECT_FALSE(fs::exists(result("second_retouched.jpg")));

    // holdOutput was already cleared by the first output, so the resumed run completes both files.
    engine.StartBatching();
    engine.batchThread.join();
    EXPECT_EQ(states(engine), (std::vector<int>{4, 4}));
    EXPECT_TRUE(fs::exists(result("first_retouched.png")));
    EXPECT_TRUE(fs::exists(result("second_retouched.jpg")));
}

TEST_F(BatchRun, FailuresOfEveryFileAreShownOnce)
{
    // A GIF loads but cannot hold a 24-bit result: its save toasts at once.
    // A file gone since it was listed fails to load: told once the run is
    // over, though the file after it loads anew.
    FIBITMAP* colour = FreeImage_Allocate(20, 20, 24);
    // A palette copy of the colour picture is what is written as the GIF.
    FIBITMAP* palette = FreeImage_ConvertTo8Bits(colour);
    ASSERT_TRUE(FreeImage_Save(FIF_GIF, palette, file("third.gif").c_str(), 0));
    FreeImage_Unload(palette);
    FreeImage_Unload(colour);
    writePicture(file("gone.png"), 8, 8);
    BatchEngine engine;
    engine.LoadMainImage({file("third.gif"), file("gone.png"), file("first.png")});
    finishLoading(engine);
    // Removed after the thumbnails loaded, so the file is listed but missing when the run reaches
    // it.
    fs::remove(file("gone.png"));
    ImGui::ClearAllNotifications();
    engine.StartBatching();
    engine.batchThread.join();
    // The GIF and the missing file end at 0; first.png, after them, is still retouched.
    EXPECT_EQ(states(engine), (std::vector<int>{0, 0, 4}));
    size_t saveToasts = 0;
    for (const ImGuiToast& toast : ImGui::notifications().snapshot())
        saveToasts += std::string(toast.content).find("Image not saved - ") == 0;
    EXPECT_EQ(saveToasts, 1u);
    // The load failure shows through errorFlag and the error text, not as a save toast.
    EXPECT_EQ(engine.errorFlag.load(), 1);
    EXPECT_NE(engine.GetErrorText().find("Failed to load image " + file("gone.png")), std::string::npos)
        << engine.GetErrorText();
    ImGui::ClearAllNotifications();
}

TEST_F(BatchRun, AFolderWithTheResultsNameIsNoResultAndItsFileFails)
{
    // A folder with the result's path, so the file beside it cannot be written there.
    fs::create_directories(result("second_retouched.jpg"));
    BatchEngine engine;
    ImGui::ClearAllNotifications();
    startAfterLoading(engine);
    engine.batchThread.join();
    // Not "Already exists": the photo was not retouched, and the save said why.
    EXPECT_EQ(states(engine), (std::vector<int>{4, 0}));
    EXPECT_TRUE(fs::is_directory(result("second_retouched.jpg")));
    size_t saveToasts = 0;
    for (const ImGuiToast& toast : ImGui::notifications().snapshot())
        saveToasts += std::string(toast.content).find("Image not saved - ") == 0;
    EXPECT_EQ(saveToasts, 1u);
    ImGui::ClearAllNotifications();
}

TEST_F(BatchRun, StopBatchingLeavesTheRunResumable)
{
    BatchEngine engine;
    engine.holdOutput = true;
    startAfterLoading(engine);
    waitFor([&] { return engine.outputHeld.load(); });
    ImGui::ClearAllNotifications();
    // Stop is checked for the same end state as cancel: no toast, batchState 4, every item at 0.
    engine.StopBatching();
    EXPECT_EQ(ImGui::notifications().size(), 0u);  // the stopped file's save is no failure
    EXPECT_EQ(engine.batchState, 4u);
    EXPECT_EQ(engine.exitState, uint32_t(kExitRunning));
    EXPECT_EQ(states(engine), (std::vector<int>{0, 0}));
}

TEST_F(BatchRun, DestroyingTheEngineDuringARunStopsIt)
{
    auto engine = std::make_unique<BatchEngine>();
    engine->holdOutput = true;
    startAfterLoading(*engine);
    waitFor([&] { return engine->outputHeld.load(); });
    // The destructor's EndWorker ends the held run before anything is written.
    engine.reset();
    EXPECT_FALSE(fs::exists(result("first_retouched.png")));
}

TEST(FolderNavigation, NeighboursInCaseInsensitiveOrder)
{
    const std::string dir = velk_test::makeTempDir("nav");
    for (const char* name : {"b.JPG", "a.jpg", "C.png", ".hidden.jpg", "notes.txt", "d.jpeg"})
        velk_test::writeFile(dir + "/" + name, "x");
    fs::create_directory(dir + "/sub.jpg");
    // The extensions match in any case: b.JPG and C.png are both listed.
    const std::vector<std::string> extensions = {".jpg", ".PNG"};
    PhotoEngine engine;

    const struct {
        std::string path;
        int direction;
        std::string expected;
    } cases[] = {
        {dir + "/a.jpg", 1, dir + "/b.JPG"},
        {dir + "/b.JPG", 1, dir + "/C.png"},
        {dir + "/b.JPG", -1, dir + "/a.jpg"},
        {dir + "/B.jpg", 1, dir + "/C.png"},  // the current name matches in any case
        {dir + "/C.png", 1, ""},              // forward from the last file
        {dir + "/a.jpg", -1, ""},
        {dir + "/.hidden.jpg", 1, ""},       // dot files are never listed
        {dir + "/sub.jpg", -1, ""},          // nor folders
        {dir + "/d.jpeg", 1, ""},            // not one of the extensions
        {"a.jpg", 1, ""},                    // no separator and no ':'
        {dir + "/missing/a.jpg", 1, ""},
    };
    for (const auto& row : cases)
        EXPECT_EQ(engine.shiftFileInFolder(row.path, extensions, row.direction, false), row.expected)
            << row.path << " " << row.direction;
}

TEST(FolderNavigation, NamesThatDifferOnlyInCaseAreStepsOfTheirOwn)
{
    // On a file system that tells them apart, stepping from either of two
    // such names must not stay on the same file or skip the other.
    const std::string dir = velk_test::makeTempDir("navcase");
    // Three names differ only in case; each must be a step of its own.
    for (const char* name : {"IMG_1.jpg", "img_1.JPG", "Img_1.jpg", "IMG_2.jpg", "a.jpg"})
        velk_test::writeFile(dir + "/" + name, "x");
    const std::vector<std::string> extensions = {".jpg"};
    PhotoEngine engine;
    for (int direction : {1, -1}) {
        std::string path = dir + (direction > 0 ? "/a.jpg" : "/IMG_2.jpg");
        std::vector<std::string> seen{path};
        // Steps from the start until shiftFileInFolder returns an empty string at the end of the
        // folder.
        for (std::string next; !(next = engine.shiftFileInFolder(path, extensions, direction, false)).empty();) {
            // Six names would mean a repeat, since the folder has only five files.
            ASSERT_LT(seen.size(), 6u) << "stuck at " << path;
            seen.push_back(path = next);
        }
        std::sort(seen.begin(), seen.end());
        // After sorting, unique finds no duplicates, and a count of 5 means every file was visited
        // once.
        EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << direction;
        EXPECT_EQ(seen.size(), 5u) << direction;
    }
}

}  // namespace
