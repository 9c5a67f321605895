// The exported C interface's result codes, with an engine whose window and
// output are scripted: what the editor's end state and the output's failures
// become for a host.
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <lcms2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/ImageHandler.h"
#include "engine/PhotoEngine.h"
#include "engine/Toasts.h"
#include "host/velk_plugin.h"

namespace {

// What the scripted engine's window or output does.
enum class Script { Applied, Running, Closed, NoWindow, Throws, NoOutput, WrongSize, Output };

class ScriptedEngine : public PhotoEngine {
public:
    explicit ScriptedEngine(Script script) : script(script)
    {
        settingsSection = title = "C Interface Test";
        engineValid = 1;
    }
    bool LoadTexture(image_template<float>& image) override
    {
        imageHandler.image = image;
        return true;
    }
    int Show(bool, bool) override
    {
        const ImageHandler& handler = imageHandler;
        profileAtShow.assign(handler.iccProfileData, handler.iccProfileData + handler.iccProfileSize);
        profileChangedAtShow = handler.iccChanged != 0;
        switch (script) {
        case Script::Applied:
            return kExitApplied;
        case Script::Running:
            return kExitRunning;
        case Script::NoWindow:
            windowUnavailable = true;  // as the engine's own Show without a display
            return kExitClosed;
        case Script::Throws:
            throw std::runtime_error("window failed");
        default:
            return kExitCancelled;
        }
    }
    bool GetOutputImage(image_template<float>& out, void (*)(void*, float), bool) override
    {
        const image_template<float>& photo = imageHandler.image;
        switch (script) {
        case Script::NoOutput:
            return false;
        case Script::Throws:
            throw std::runtime_error("output failed");
        case Script::WrongSize:
            return out.allocate(photo.width + 1, photo.height, 4);
        default:
            if (!out.allocate(photo.width, photo.height, 4))
                return false;
            std::fill(out.data, out.data + out.storageCount(), 0.25f);
            return true;
        }
    }
    const Script script;
    std::vector<unsigned char> profileAtShow;
    bool profileChangedAtShow = false;
};

TEST(CInterface, EditorEndStatesBecomeHostCodes)
{
    const struct {
        Script script;
        int code;
    } cases[] = {
        {Script::Applied, VELK_APPLIED},
        {Script::Running, VELK_OK},  // the window closed without an Apply or a Cancel
        {Script::Closed, VELK_NO_RESULT},
        {Script::NoWindow, VELK_NO_WINDOW},  // not the user's Cancel
        {Script::Throws, VELK_EDIT_EXCEPTION},
    };
    const std::vector<float> rgba(4 * 3 * 4, 0.5f);
    for (const auto& c : cases) {
        ScriptedEngine engine(c.script);
        EXPECT_EQ(showPluginWithImage(&engine, rgba.data(), 4, 3), c.code) << int(c.script);
    }
}

TEST(CInterface, OutputFailuresBecomeHostCodes)
{
    const struct {
        Script script;
        bool ready;
        int code;
    } cases[] = {
        {Script::Output, true, VELK_OK},
        {Script::Output, false, VELK_NOT_READY},
        {Script::NoOutput, true, VELK_NO_RESULT},
        {Script::WrongSize, true, VELK_EMPTY_OUTPUT},
        {Script::Throws, true, VELK_EXCEPTION},
    };
    for (const auto& c : cases) {
        ScriptedEngine engine(c.script);
        engine.engineValid = c.ready ? 1 : 0;
        std::vector<float> rgba(4 * 3 * 4, 0.5f);
        EXPECT_EQ(processImageFromMemory(&engine, rgba.data(), 4, 3, nullptr), c.code) << int(c.script);
        // The host's pixels change only with a result.
        EXPECT_EQ(rgba[0], c.code == VELK_OK ? 0.25f : 0.5f) << int(c.script);
    }
}

// Wrong arguments from a host are refused with 1 before anything is read
// from its buffer; the instance takes the next good call.
TEST(CInterface, WrongArgumentsAreRefused)
{
    ScriptedEngine engine(Script::Output);
    std::vector<float> rgba(4 * 3 * 4, 0.5f);
    const struct {
        const char* name;
        float* buffer;
        int width, height;
    } cases[] = {
        {"null buffer", nullptr, 4, 3},     {"zero width", rgba.data(), 0, 3},
        {"zero height", rgba.data(), 4, 0}, {"negative width", rgba.data(), -4, 3},
        {"negative height", rgba.data(), 4, -3}, {"both negative", rgba.data(), -4, -3},
        {"beyond the largest image", rgba.data(), 1 << 16, 1 << 16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(processImageFromMemory(&engine, c.buffer, c.width, c.height, nullptr), VELK_BAD_ARGUMENT) << c.name;
        EXPECT_EQ(rgba[0], 0.5f) << c.name;
    }
    EXPECT_EQ(processImageFromMemory(nullptr, rgba.data(), 4, 3, nullptr), VELK_NULL_INSTANCE);
    EXPECT_EQ(processImageFromMemory(&engine, rgba.data(), 4, 3, nullptr), VELK_OK);
    EXPECT_EQ(rgba[0], 0.25f);
}

// A text cut to the host's buffer ends before a character it has no room
// for, never inside its bytes: the host gets UTF-8, as the engine's text is.
TEST(CInterface, ATextCutToTheBufferStaysUtf8)
{
    ScriptedEngine engine(Script::Output);
    // "é" is two bytes; the error text names the missing photo.
    EXPECT_EQ(processImageFromFile(&engine, L"/nonexistent/\u00e9\u00e9.png", L"", 0, false, nullptr, 1, 0), 0);
    const std::string prefix = "Error loading the image /nonexistent/";
    const struct {
        size_t size;
        std::string text;
    } cases[] = {
        {prefix.size() + 1, prefix},
        {prefix.size() + 2, prefix},  // room for the first byte of "é" only
        {prefix.size() + 3, prefix + "\u00e9"},
        {prefix.size() + 4, prefix + "\u00e9"},
        {prefix.size() + 5, prefix + "\u00e9\u00e9"},
    };
    for (const auto& c : cases) {
        std::vector<char> buffer(c.size, 'x');
        getTextError(&engine, buffer.data(), static_cast<int>(buffer.size()));
        EXPECT_EQ(std::string(buffer.data()), c.text) << c.size;
    }
}

// The profile a host sets is the colour space of its images: the editor gets
// it however many images came before, until the host sets another.
TEST(CInterface, TheHostsProfileReachesEveryEditor)
{
    ScriptedEngine engine(Script::Applied);
    const std::vector<unsigned char> profile = {0, 0, 0, 9, 'p', 'r', 'o', 'f', '!'};
    setIccProfile(&engine, profile.data(), static_cast<unsigned>(profile.size()));
    std::vector<float> rgba(4 * 3 * 4, 0.5f);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(showPluginWithImage(&engine, rgba.data(), 4, 3), VELK_APPLIED);
        EXPECT_EQ(engine.profileAtShow, profile) << round;
        EXPECT_TRUE(engine.profileChangedAtShow) << round;
        EXPECT_EQ(processImageFromMemory(&engine, rgba.data(), 4, 3, nullptr), VELK_OK);
    }
    setIccProfile(&engine, nullptr, 0);
    EXPECT_EQ(showPluginWithImage(&engine, rgba.data(), 4, 3), VELK_APPLIED);
    EXPECT_TRUE(engine.profileAtShow.empty());
}

// A photo opened through the file road brings its own profile; it is that
// photo's, and neither replaces the host's nor becomes the editor's next one.
TEST(CInterface, APhotosOwnProfileIsNotTakenForTheHosts)
{
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(srgb, nullptr, &size);
    std::vector<unsigned char> photoProfile(size);
    cmsSaveProfileToMem(srgb, photoProfile.data(), &size);
    cmsCloseProfile(srgb);
    const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "velk-c-profile";
    std::filesystem::create_directories(folder);
    const std::string photo = (folder / "profiled.png").string();
    FIBITMAP* bitmap = FreeImage_Allocate(8, 6, 24);
    ASSERT_NE(FreeImage_CreateICCProfile(bitmap, photoProfile.data(), static_cast<long>(photoProfile.size())),
              nullptr);
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, bitmap, photo.c_str(), 0));
    FreeImage_Unload(bitmap);

    std::vector<float> rgba(4 * 3 * 4, 0.5f);
    const std::wstring input(photo.begin(), photo.end());
    const std::wstring output = (folder / "out.png").wstring();
    const std::vector<unsigned char> hostProfile = {0, 0, 0, 9, 'p', 'r', 'o', 'f', '!'};
    for (const bool hostGaveOne : {false, true}) {
        SCOPED_TRACE(hostGaveOne);
        ScriptedEngine engine(Script::Applied);
        if (hostGaveOne)
            setIccProfile(&engine, hostProfile.data(), static_cast<unsigned>(hostProfile.size()));
        processImageFromFile(&engine, input.c_str(), output.c_str(), 0, false, nullptr, 1.0f, 0.0f);
        ASSERT_EQ(engine.imageHandler.iccProfileSize, photoProfile.size()) << "the photo's profile was not read";
        EXPECT_EQ(showPluginWithImage(&engine, rgba.data(), 4, 3), VELK_APPLIED);
        EXPECT_EQ(engine.profileAtShow, hostGaveOne ? hostProfile : std::vector<unsigned char>());
    }
    std::filesystem::remove_all(folder);
}

// An engine that keeps the photo as its result, so that its save writes.
class SavingEngine : public ScriptedEngine {
public:
    SavingEngine() : ScriptedEngine(Script::Output) {}
    bool LoadTexture(image_template<float>& image) override
    {
        resultImage.allocate(image.width, image.height, 3);
        return ScriptedEngine::LoadTexture(image);
    }
};

// Where processImageFromFile puts a result, and what it says when it cannot:
// missing folders of a named output are made; links planted at the
// "Retouched" folder or at the result's name are refused, never followed.
TEST(CInterface, OutputFoldersAreMadeAndPlantedLinksRefused)
{
    namespace fs = std::filesystem;
    const fs::path base = fs::path(::testing::TempDir()) / "velk-c-folders";
    fs::remove_all(base);
    const fs::path victim = base / "victim";
    fs::create_directories(victim);
    { std::ofstream(victim / "notes.txt") << "notes"; }
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string output;  // below the photo's folder; empty: the default
        std::string written;  // below the photo's folder; empty: nothing
        std::string error;    // the error text, with <dir> for the photo's folder
    };
    const Case cases[] = {
        {"missing folders of the output", [](const fs::path&) {}, "deep/er/x.png", "deep/er/x.png", ""},
        {"default folder", [](const fs::path&) {}, "", "Retouched/p_retouched.png", ""},
        {"link at Retouched", [&](const fs::path& dir) { fs::create_directory_symlink(victim, dir / "Retouched"); },
         "", "", "Error creating newPath <dir>/Retouched: it is a symbolic link, which is not followed"},
        {"link at the result",
         [&](const fs::path& dir) {
             fs::create_directory(dir / "Retouched");
             fs::create_symlink(victim / "notes.txt", dir / "Retouched/p_retouched.png");
         },
         "", "",
         "Image not saved - Cannot write to <dir>/Retouched/p_retouched.png: it is a symbolic link, which is "
         "not followed\nError retouching the image <dir>/p.png"},
        {"file at Retouched", [](const fs::path& dir) { std::ofstream(dir / "Retouched") << "x"; }, "", "",
         "Error creating newPath <dir>/Retouched: Not a directory"},
        {"icon output for a photo that is no square", [](const fs::path&) {}, "x.ico", "",
         "Image not saved - ICO files hold only square pictures of 16 to 256 pixels a side; this picture is "
         "8 x 6"},
        {"file in the output's path", [](const fs::path& dir) { std::ofstream(dir / "f.txt") << "x"; },
         "f.txt/sub/x.png", "", "Error creating output path <dir>/f.txt/sub: Not a directory"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = base / std::to_string(index++);
        fs::create_directories(dir);
        const std::string photo = (dir / "p.png").string();
        FIBITMAP* bitmap = FreeImage_Allocate(8, 6, 24);
        ASSERT_TRUE(FreeImage_Save(FIF_PNG, bitmap, photo.c_str(), 0));
        FreeImage_Unload(bitmap);
        c.plant(dir);

        SavingEngine engine;
        const std::wstring input(photo.begin(), photo.end());
        const std::string output = c.output.empty() ? std::string() : (dir / c.output).string();
        const std::wstring wideOutput(output.begin(), output.end());
        EXPECT_EQ(processImageFromFile(&engine, input.c_str(), wideOutput.c_str(), 0, false, nullptr, 1.0f, 0.0f),
                  0);
        char text[512];
        getTextError(&engine, text, sizeof(text));
        std::string expected = c.error;
        for (size_t at = expected.find("<dir>"); at != std::string::npos; at = expected.find("<dir>", at))
            expected.replace(at, 5, dir.string());
        EXPECT_EQ(std::string(text), expected);
        if (!c.written.empty()) {
            EXPECT_TRUE(fs::is_regular_file(dir / c.written));
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
        std::ifstream notes(victim / "notes.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "notes");
    }
    fs::remove_all(base);
}

// An 8 x 6 black photo for the file road.
void writePhoto(const std::string& path)
{
    FIBITMAP* bitmap = FreeImage_Allocate(8, 6, 24);
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, bitmap, path.c_str(), 0));
    FreeImage_Unload(bitmap);
}

// A folder of the test's own, emptied, holding such a photo (p.png); it goes
// at the end.
struct PhotoFolder {
    explicit PhotoFolder(const std::string& name) : dir(std::filesystem::path(::testing::TempDir()) / name)
    {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        writePhoto(photo);
    }
    ~PhotoFolder() { std::filesystem::remove_all(dir); }
    PhotoFolder(const PhotoFolder&) = delete;
    PhotoFolder& operator=(const PhotoFolder&) = delete;

    const std::filesystem::path dir;
    const std::string photo = (dir / "p.png").string();
    const std::wstring input{photo.begin(), photo.end()};
};

// An engine whose every output retouched two blemishes.
class CountingEngine : public SavingEngine {
public:
    bool GetOutputImage(image_template<float>& out, void (*progress)(void*, float), bool masked) override
    {
        outputBlemishes = 2;
        return SavingEngine::GetOutputImage(out, progress, masked);
    }
};

// The retouched count is the last job's: a job refused before its run (wrong
// arguments, a result that cannot be written) made no output, and the count of
// the job before it must not read as its own; nor does a file job whose
// result, once retouched, could not be written.
TEST(CInterface, ARefusedJobLeavesNoCountOfTheJobBefore)
{
    namespace fs = std::filesystem;
    const PhotoFolder folder("velk-c-count");
    const fs::path& dir = folder.dir;
    const std::wstring& input = folder.input;
    const std::wstring gif = (dir / "x.gif").wstring(), unknown = (dir / "x.xyz").wstring();
    fs::create_directory(dir / "taken.png");  // a folder where the result's file would go
    const std::wstring taken = (dir / "taken.png").wstring();
    std::vector<float> rgba(4 * 3 * 4, 0.5f);
    const struct {
        const char* name;
        std::function<int(void*)> job;
        int code;
    } cases[] = {
        {"null buffer", [&](void* e) { return processImageFromMemory(e, nullptr, 4, 3, nullptr); }, VELK_BAD_ARGUMENT},
        {"empty size", [&](void* e) { return processImageFromMemory(e, rgba.data(), 0, 3, nullptr); },
         VELK_BAD_ARGUMENT},
        {"GIF result", [&](void* e) { return processImageFromFile(e, input.c_str(), gif.c_str(), 0, false, nullptr, 1, 0); },
         0},
        {"unknown result format",
         [&](void* e) { return processImageFromFile(e, input.c_str(), unknown.c_str(), 0, false, nullptr, 1, 0); }, 0},
        {"result not written, after its run",
         [&](void* e) { return processImageFromFile(e, input.c_str(), taken.c_str(), 0, false, nullptr, 1, 0); }, 0},
        {"editor, GIF result", [&](void* e) { return editImageFromFile(e, input.c_str(), gif.c_str(), nullptr); },
         VELK_REFUSED},
        {"editor, null buffer", [&](void* e) { return showPluginWithImage(e, nullptr, 4, 3); }, VELK_REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingEngine engine;
        ASSERT_EQ(processImageFromMemory(&engine, rgba.data(), 4, 3, nullptr), VELK_OK);
        ASSERT_EQ(getRetouchedCount(&engine), 2);
        EXPECT_EQ(c.job(&engine), c.code);
        EXPECT_EQ(getRetouchedCount(&engine), -1);
    }
}

// An engine whose editor the user applies.
class ApplyingEngine : public SavingEngine {
public:
    int Show(bool, bool) override { return kExitApplied; }
};

// An applied edit answers VELK_APPLIED only with its result on disk: one whose
// result could not be written says so, and why, where a host took it for a
// written result.
TEST(CInterface, AnAppliedEditIsAppliedOnlyWhenItsResultIsWritten)
{
    namespace fs = std::filesystem;
    const PhotoFolder folder("velk-c-applied");
    const fs::path& dir = folder.dir;
    const std::wstring& input = folder.input;
    fs::create_directories(dir / "taken.png");  // a folder where the result's file would go
    { std::ofstream(dir / "blocker") << "a file where a folder would be made"; }
    const struct {
        const char* name;
        fs::path output;
        int code;
    } cases[] = {
        {"written", dir / "r.png", VELK_APPLIED},
        {"a folder holds the result's name", dir / "taken.png", VELK_NOT_WRITTEN},
        {"the result's folder cannot be made", dir / "blocker" / "sub" / "r.png", VELK_NOT_WRITTEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplyingEngine engine;
        EXPECT_EQ(editImageFromFile(&engine, input.c_str(), c.output.wstring().c_str(), nullptr), c.code);
        char error[512] = {};
        getTextError(&engine, error, sizeof(error));
        if (c.code == VELK_APPLIED) {
            EXPECT_TRUE(fs::is_regular_file(c.output));
            EXPECT_STREQ(error, "");
        } else {
            EXPECT_FALSE(fs::is_regular_file(c.output));
            EXPECT_STRNE(error, "");
            EXPECT_EQ(getRetouchedCount(&engine), -1);
        }
    }
}

// The settings a host reads after a file job are what that job ran with, and
// they set again as they are: a second strength beyond 0 to 1 (which a run
// takes as the nearer end) or not a number (which changes nothing, as for the
// first strength) must not come back as JSON that the engine refuses.
TEST(CInterface, AFileJobsStrengthsReadBackAsSettings)
{
    const PhotoFolder folder("velk-c-strengths");
    const std::wstring& input = folder.input;
    const std::wstring output = (folder.dir / "out.png").wstring();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float alpha, secondAlpha;
        const char* settings;
    } cases[] = {
        {1.0f, 0.75f, R"({"Alpha1":1.0,"Alpha2":0.75,"Layer":0,"Scale":0})"},
        {1.0f, std::nanf(""), R"({"Alpha1":1.0,"Alpha2":0.25,"Layer":0,"Scale":0})"},
        {std::nanf(""), inf, R"({"Alpha1":1.0,"Alpha2":1.0,"Layer":0,"Scale":0})"},
        {0.5f, -inf, R"({"Alpha1":0.5,"Alpha2":0.0,"Layer":0,"Scale":0})"},
        {0.5f, 5.0f, R"({"Alpha1":0.5,"Alpha2":1.0,"Layer":0,"Scale":0})"},
        {0.5f, -0.5f, R"({"Alpha1":0.5,"Alpha2":0.0,"Layer":0,"Scale":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        SavingEngine engine;
        ASSERT_EQ(setSettingsFromJson(&engine, R"({"Alpha2":0.25})"), 0);
        EXPECT_EQ(processImageFromFile(&engine, input.c_str(), output.c_str(), 0, false, nullptr, c.alpha,
                                       c.secondAlpha),
                  0);
        char settings[256];
        getSettingsInJson(&engine, settings, sizeof(settings));
        EXPECT_STREQ(settings, c.settings);
        EXPECT_EQ(setSettingsFromJson(&engine, settings), 0);
        char again[256];
        getSettingsInJson(&engine, again, sizeof(again));
        EXPECT_STREQ(again, settings);
    }
}

// One host thread sets settings while another reads them: every read is
// settings that were set, never the strengths of one with the scale or mask
// of the other. File jobs set the settings they run with too.
TEST(CInterface, SettingsReadWhileAnotherThreadSetsThemAreOnesThatWereSet)
{
    const PhotoFolder folder("velk-c-settings-race");
    const std::wstring& input = folder.input;
    const std::wstring output = (folder.dir / "out.png").wstring();
    const std::string first = R"({"Alpha1":0.5,"Alpha2":0.25,"Layer":1,"Scale":1})";
    const std::string second = R"({"Alpha1":1.0,"Alpha2":0.0,"Layer":1,"Scale":3})";
    for (const bool fileJobs : {false, true}) {
        SCOPED_TRACE(fileJobs);
        SavingEngine engine;
        ASSERT_EQ(setSettingsFromJson(&engine, first.c_str()), 0);
        std::atomic<bool> stop{false};
        std::thread setter([&] {
            for (int i = 0; !stop.load(); ++i) {
                if (fileJobs)
                    processImageFromFile(&engine, input.c_str(), output.c_str(), i % 2 ? 1 : 3, false, nullptr,
                                         i % 2 ? 0.5f : 1.0f, i % 2 ? 0.25f : 0.0f);
                else
                    setSettingsFromJson(&engine, (i % 2 ? first : second).c_str());
            }
        });
        int mixed = 0;
        std::string example;
        for (int i = 0; i < (fileJobs ? 20000 : 200000); ++i) {
            char settings[256];
            getSettingsInJson(&engine, settings, sizeof(settings));
            if (settings != first && settings != second && mixed++ == 0)
                example = settings;
        }
        stop.store(true);
        setter.join();
        EXPECT_EQ(mixed, 0) << example;
    }
}

// An engine whose first output waits until the test lets it go; it counts the
// outputs made, and its deletion notes how many had been made by then.
class HeldEngine : public ScriptedEngine {
public:
    HeldEngine() : ScriptedEngine(Script::Output) {}
    ~HeldEngine() override { outputsAtDeletion = outputs.load(); }
    bool GetOutputImage(image_template<float>& out, void (*progress)(void*, float), bool masked) override
    {
        if (outputs.load() == 0) {
            std::unique_lock<std::mutex> lock(mutex);
            inside = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
        }
        ++outputs;
        return ScriptedEngine::GetOutputImage(out, progress, masked);
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool released = false;
    std::atomic<int> outputs{0};
    static inline std::atomic<int> outputsAtDeletion{-1};
};

// A host's shutdown deletes an instance while one thread's call runs on it,
// and meanwhile a second thread's call comes and waits for its turn: the
// deletion waits for both calls, so the waiting one never reaches a freed
// engine. The calls that only
// read (the retouched count, the error text) go on meanwhile.
TEST(CInterface, ClearInstanceWaitsForEveryCallThatHadBegun)
{
    auto* engine = new HeldEngine;
    std::vector<float> first(4 * 3 * 4, 0.5f), second(4 * 3 * 4, 0.5f);
    int firstCode = -1, secondCode = -1;
    std::thread running([&] { firstCode = processImageFromMemory(engine, first.data(), 4, 3, nullptr); });
    {
        std::unique_lock<std::mutex> lock(engine->mutex);
        engine->changed.wait(lock, [&] { return engine->inside; });
    }
    std::thread closing([&] { clearInstance(engine); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the deletion waits for the run
    std::thread waiting([&] { secondCode = processImageFromMemory(engine, second.data(), 4, 3, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the second call waits for its turn
    EXPECT_EQ(getRetouchedCount(engine), -1);
    char text[64];
    getTextError(engine, text, sizeof(text));
    {
        std::lock_guard<std::mutex> lock(engine->mutex);
        engine->released = true;
        engine->changed.notify_all();  // under the lock: the engine may be deleted once the run goes on
    }
    running.join();
    waiting.join();
    closing.join();
    EXPECT_EQ(HeldEngine::outputsAtDeletion.load(), 2);
    EXPECT_EQ(firstCode, VELK_OK);
    EXPECT_EQ(secondCode, VELK_OK);
}

// An engine whose output reports progress from the host's thread, as the
// real run does, and notes its deletion.
class ReportingEngine : public ScriptedEngine {
public:
    explicit ReportingEngine(std::atomic<bool>& deleted) : ScriptedEngine(Script::Output), deleted(deleted) {}
    ~ReportingEngine() override { deleted.store(true); }
    bool GetOutputImage(image_template<float>& out, void (*progress)(void*, float), bool masked) override
    {
        if (progress)
            progress(this, 50.0f);
        return ScriptedEngine::GetOutputImage(out, progress, masked);
    }
    std::atomic<bool>& deleted;
};

// A host's progress callback deletes the instance it reports on (to cancel,
// say): the call cannot end while the deletion waits for it, so the run is
// asked to stop and the instance goes once the call has returned; a call the
// callback makes on it meanwhile still finds it. Before, both waited for
// good, and a deletion at the call's first report (0.001) freed the engine
// under the call.
TEST(CInterface, AProgressCallbackClearsItsOwnInstance)
{
    const struct {
        float clearAt;
        bool callAgain;
    } cases[] = {{0.001f, false}, {50.0f, false}, {50.0f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clearAt << (c.callAgain ? ", called again" : ""));
        std::atomic<bool> deleted{false};
        auto* engine = new ReportingEngine(deleted);
        static float clearAt;
        static bool again;
        static std::atomic<bool>* deletedInCallback;
        static bool deletedDuringCall;
        clearAt = c.clearAt;
        again = c.callAgain;
        deletedInCallback = &deleted;
        deletedDuringCall = false;
        std::vector<float> rgba(4 * 3 * 4, 0.5f);
        std::promise<int> code;
        std::thread host([&] {
            code.set_value(processImageFromMemory(engine, rgba.data(), 4, 3, [](void* instance, float value) {
                if (value != clearAt)
                    return;
                clearInstance(instance);
                if (again) {
                    EXPECT_EQ(setSettingsFromJson(instance, R"({"Alpha1":0.5})"), 0);
                }
                deletedDuringCall = deletedInCallback->load();
            }));
        });
        std::future<int> ended = code.get_future();
        if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            host.detach();
            FAIL() << "the call never returned";
        }
        host.join();
        ended.get();
        EXPECT_FALSE(deletedDuringCall);
        EXPECT_TRUE(deleted.load());
    }
}

// Engines made and deleted on several threads at once, as hosts with an
// instance a thread do, while one engine lives on: the image library keeps
// its formats for that engine, which still reads a photo afterwards.
TEST(CInterface, EnginesMadeAndDeletedOnSeveralThreadsKeepTheImageLibrary)
{
    ScriptedEngine keeper(Script::Output);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 3000; ++i)
                clearInstance(new ScriptedEngine(Script::Output));
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_GT(FreeImage_GetFIFCount(), 10);
    EXPECT_EQ(FreeImage_GetFIFFromFilename("photo.png"), FIF_PNG);
}

// This test program has no model files beside it: the start fails, and the
// host, which gets no instance to ask, is told which models are missing; all
// of it also when an older toast's time runs out while the engine starts, so
// that it leaves the list as the start's messages come.
TEST(CInterface, AFailedStartSaysWhy)
{
    std::string first;
    for (const bool olderToastExpires : {false, true}) {
        SCOPED_TRACE(olderToastExpires);
        ImGui::ClearAllNotifications();
        if (olderToastExpires) {
            // Every reading of the clock is ten seconds after the one before.
            toasts::setClock([] {
                static int readings = 0;
                return ToastClock::time_point{} + std::chrono::seconds(10 * ++readings);
            });
            ImGuiToast older;
            older.dismissTime = 3000;
            older.set_content("An older message");
            older.creationTime = toasts::now();
            ImGui::notifications().add(older);
        }
        testing::internal::CaptureStdout();
        void* instance = createInstance();
        const std::string said = testing::internal::GetCapturedStdout();
        toasts::setClock(nullptr);
        ImGui::ClearAllNotifications();
        EXPECT_EQ(instance, nullptr);
        if (!olderToastExpires) {
            first = said;
            EXPECT_NE(said.find("Failed to load model regression_facesize"), std::string::npos) << said;
            EXPECT_NE(said.find("Failed to load model Velk from resources"), std::string::npos) << said;
        } else {
            EXPECT_EQ(said, first);
        }
    }
}

}  // namespace
