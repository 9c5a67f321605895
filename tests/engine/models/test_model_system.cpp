// The engine's model system over the real settings store, the real bundle
// resource reader and the OpenCL engine on PoCL. Models are small streams made
// with the test model writer and written into this program's own bundle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ailayers/AILayers.h"
#include "ailayers/model_logic_factory.h"
#include "engine/PhotoEngine.h"
#include "online/MVDOnlineAPI.h"
#include "platform/resources.h"
#include "platform/settings.h"
#include "tests/support/model_writer.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// Settings section for every key the tests write and read back; error titles built from it read
// "Model Test Error", as checked in BrokenModelResources.
const char* kSection = "Model Test";
// Product title; toasts of LoadModel and LoadResourceToVector carry it as "Model Test Product
// Error".
const char* kTitle = "Model Test Product";

// Goes two path components up from what getExecPath returns and appends /Resources, so
// /b/Contents/MacOS/tests gives /b/Contents/Resources.
std::string resourceFolder()
{
    return fs::path(getExecPath()).parent_path().parent_path().string() + "/Resources";
}

// Writes a resource through a temporary file and a rename: test processes
// run side by side and share the folder.
void writeResource(const std::string& name, const std::string& bytes)
{
    // Models for ModelSystemOpenCL are looked up as ".cnn" resources; ShortResourceToastAndBytes
    // shows another model system does not find them.
    const std::string path = resourceFolder() + "/" + name + ".cnn";
    // The process id keeps the temporary files of processes writing the same name apart.
    const std::string temporary = path + ".tmp" + std::to_string(::getpid());
    velk_test::writeFile(temporary, bytes);
    // The rename puts the finished file in place in one step, so a reader in another process never
    // sees it half written.
    fs::rename(temporary, path);
}

void removeResource(const std::string& name)
{
    // std::filesystem::remove returns false for a file that is not there, so this is also called
    // before writing, to make sure a name is absent.
    fs::remove(resourceFolder() + "/" + name + ".cnn");
}

// A name no other test process uses.
std::string ownName(const std::string& stem) { return stem + "_" + std::to_string(::getpid()); }

// A small network that parses and runs: 3 channels in, a 3x3 convolution to
// 8 channels, a 1x1 convolution to 1 channel with a sigmoid.
std::string smallModelBytes()
{
    // The nodes are numbered as they are added; each add call returns the index that later nodes
    // take as their input.
    ModelWriter writer;
    const int input = writer.addInput(3);
    // Input channels and filter size keep their defaults here; only the narrow layer sets its own.
    ModelConvolution wide;
    wide.outputChannels = 8;
    wide.activation = "relu";
    const int hidden = writer.addConvolution(input, wide);
    ModelConvolution narrow;
    // Must match the 8 outputs of the layer before, or the stream would not describe a network
    // that runs.
    narrow.inputChannels = 8;
    narrow.outputChannels = 1;
    narrow.filterWidth = narrow.filterHeight = 1;
    narrow.activation = "sigm";
    // Only the sigmoid node is an output; the hidden layer is internal.
    writer.outputs = {writer.addConvolution(hidden, narrow)};
    return writer.bytes();
}

// Long enough to count as read, but not a model stream.
std::string corruptModelBytes()
{
    // Starts from a valid stream so the length stays above the 1000-byte limit for short
    // resources.
    std::string bytes = smallModelBytes();
    // Overwrites bytes 0, 7, 14 and so on: the length is unchanged but the header byte is gone, so
    // the read succeeds and the parse fails.
    for (size_t i = 0; i < bytes.size(); i += 7)
        bytes[i] = static_cast<char>(0xA5);
    return bytes;
}

bool openCLModelLogicBuilt()
{
    // The probe runs once per process; later calls return the cached answer, so each test can ask
    // cheaply whether to skip.
    static const bool built = createOpenCLModelLogic(0, "probe") != nullptr;
    return built;
}

std::vector<std::string> toastContents()
{
    std::vector<std::string> contents;
    // Iterates a snapshot of the global notification list rather than the live list.
    for (const ImGuiToast& toast : ImGui::notifications().snapshot())
        contents.push_back(toast.content);
    return contents;
}

// Both content and title must match exactly; the default empty title only matches toasts that have
// no title.
bool hasToast(const std::string& content, const std::string& title = "")
{
    for (const ImGuiToast& toast : ImGui::notifications().snapshot()) {
        if (content == toast.content && title == toast.title)
            return true;
    }
    return false;
}

// rfind at position 0 tests for a prefix, since toast texts end in model names that carry the
// process id.
bool hasToastStartingWith(const std::string& prefix)
{
    for (const std::string& content : toastContents()) {
        if (content.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

// Each test gets a new engine in its own settings section; toasts and resources are cleared around
// it.
class ModelSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Notifications are process-global; without clearing, toasts of an earlier test would
        // satisfy or break the counts here.
        ImGui::ClearAllNotifications();
        // The model must reach the 1000 bytes under which LoadResourceToVector toasts; a smaller
        // one would make every good case look short.
        ASSERT_GE(smallModelBytes().size(), 1000u);
        engine = std::make_unique<PhotoEngine>();
        engine->settingsSection = kSection;
        engine->title = kTitle;
    }
    void TearDown() override
    {
        // The engine is destroyed first, then each resource this test recorded in written is
        // removed.
        engine.reset();
        for (const std::string& name : written)
            removeResource(name);
        ImGui::ClearAllNotifications();
    }

    // Model names backed by resources of this test only.
    void useModels(const std::string& mainBytes, const std::string& auxBytes, bool writeMain = true,
                   bool writeAux = true)
    {
        mainName = ownName("main");
        auxName = ownName("aux");
        // Removing both names first makes writeMain or writeAux set to false mean that the
        // resource is really absent.
        removeResource(mainName);
        removeResource(auxName);
        if (writeMain)
            writeOwn(mainName, mainBytes);
        if (writeAux)
            writeOwn(auxName, auxBytes);
        // The main model comes first and the auxiliary second; the tests rely on this order when
        // they index modelData and aiLayers.
        engine->modelNames = {mainName, auxName};
    }
    void writeOwn(const std::string& name, const std::string& bytes)
    {
        writeResource(name, bytes);
        // Recorded so TearDown removes it; a name written twice is removed twice, which is
        // harmless.
        written.push_back(name);
    }
    bool start()
    {
        // LoadModelSystem needs the layers that InitAILayers creates; start returns only
        // LoadModelSystem's result.
        engine->InitAILayers(ModelSystemOpenCL);
        return engine->LoadModelSystem(ModelSystemOpenCL);
    }

    std::unique_ptr<PhotoEngine> engine;
    std::string mainName, auxName;
    std::vector<std::string> written;
};

TEST_F(ModelSystemTest, ProductModelsLoadFromTheBundleOnTheDevice)
{
    if (!openCLModelLogicBuilt())
        GTEST_SKIP() << "this build has no OpenCL model logic yet";
    const std::string bytes = smallModelBytes();
    // The product names go through writeResource directly, not writeOwn, so TearDown does not
    // remove them.
    writeResource("Velk", bytes);
    writeResource("regression_facesize", bytes);
    engine->modelNames = {"Velk", "regression_facesize"};

    ASSERT_TRUE(start()) << engine->GetErrorText();
    ASSERT_EQ(engine->aiLayers.size(), 2u);
    EXPECT_FALSE(engine->deviceNames.empty());
    ASSERT_EQ(engine->modelData.size(), 2u);
    // After start only the auxiliary model has been read; the main model's data stays empty until
    // LoadModel.
    EXPECT_TRUE(engine->modelData[0].empty());
    EXPECT_EQ(std::string(engine->modelData[1].begin(), engine->modelData[1].end()), bytes);
    EXPECT_TRUE(engine->aiLayers[1]->modelLoaded());

    // Set beforehand so the check after LoadModel shows that the load clears it.
    engine->netOutputReady.store(true);
    // On failure the message shows how many toasts were raised.
    ASSERT_TRUE(engine->LoadModel(ModelSystemOpenCL, false)) << toastContents().size();
    EXPECT_EQ(engine->modelPending, 0);
    EXPECT_FALSE(engine->netOutputReady.load());
    EXPECT_TRUE(engine->aiLayers[0]->modelLoaded());
    EXPECT_EQ(engine->modelRevision, 1);
    EXPECT_EQ(ImGui::notifications().size(), 0u);
}

TEST_F(ModelSystemTest, SecondForcedLoadReadsNothingAgain)
{
    if (!openCLModelLogicBuilt())
        GTEST_SKIP() << "this build has no OpenCL model logic yet";
    useModels(smallModelBytes(), smallModelBytes());
    ASSERT_TRUE(start());
    ASSERT_TRUE(engine->LoadModel(ModelSystemOpenCL, false));
    // The buffer's address shows whether a later load replaced the stored data.
    const unsigned char* kept = engine->modelData[0].data();

    // Were the resource read again, its absence would show as a toast.
    removeResource(mainName);
    // With the resource gone, a forced load still returns false, keeps the same buffer and the
    // loaded model, and raises no toast: it reads nothing.
    EXPECT_FALSE(engine->LoadModel(ModelSystemOpenCL, true));
    EXPECT_EQ(engine->modelData[0].data(), kept);
    EXPECT_TRUE(engine->aiLayers[0]->modelLoaded());
    EXPECT_EQ(ImGui::notifications().size(), 0u);
}

// A stored device index past the list: the toast, "0" in the settings file,
// and this start goes on on the first device.
TEST_F(ModelSystemTest, DeviceIndexPastTheListResetsAndStillLoads)
{
    ::setenv("POCL_DEVICES", "pthread pthread", 1);
    // Index 3 lies past two pthread devices, which are numbered 0 and 1.
    setToReg(kSection, "ailayersFlags", "3");
    useModels(smallModelBytes(), smallModelBytes());

    // The start runs before the skips, so the toast and the reset setting are checked even in a
    // build without OpenCL model logic.
    const bool started = start();
    EXPECT_TRUE(hasToast("Selected OpenCL device number higher than number of available devices. "
                         "Reseting to the first device."));
    EXPECT_EQ(getFromReg(kSection, "ailayersFlags", "x"), "0");
    if (!openCLModelLogicBuilt())
        GTEST_SKIP() << "this build has no OpenCL model logic yet";
    // POCL_DEVICES only counts if it was set before OpenCL first started in this process.
    if (engine->deviceNames.size() != 2)
        GTEST_SKIP() << "POCL_DEVICES was not in effect (OpenCL started earlier in this process)";
    ASSERT_TRUE(started) << engine->GetErrorText();
    EXPECT_TRUE(engine->aiLayers[1]->modelLoaded());
    EXPECT_TRUE(engine->LoadModel(ModelSystemOpenCL, false));
}

// No device at all: no stored choice is wrong and no model can load, so the
// start fails with the library's cause, and only that.
TEST_F(ModelSystemTest, NoDeviceAtAllFailsTheStartWithItsCause)
{
    // An empty vendor folder: the loader finds no platform, so no device.
    const std::string vendors = velk_test::makeTempDir("vendors");
    ::setenv("OCL_ICD_VENDORS", vendors.c_str(), 1);
    // Index 0 is a valid choice, so any failure must come from the missing platform and not from
    // the stored index.
    setToReg(kSection, "ailayersFlags", "0");
    useModels(smallModelBytes(), smallModelBytes());

    EXPECT_FALSE(start());
    EXPECT_TRUE(engine->deviceNames.empty());
    // rfind with position 0 returns 0 only when the error text begins with this sentence.
    EXPECT_EQ(engine->GetErrorText().rfind("No OpenCL platforms found.", 0), 0u) << engine->GetErrorText();
    EXPECT_TRUE(hasToastStartingWith("No OpenCL platforms found."));
    EXPECT_FALSE(hasToastStartingWith("Selected OpenCL device number higher"));
    EXPECT_FALSE(hasToastStartingWith("Failed to parse model"));
}

TEST_F(ModelSystemTest, UnreadableDeviceSettingMeansTheFirstDevice)
{
    // A value that does not parse as a number must neither throw nor stop the layers from being
    // made.
    setToReg(kSection, "ailayersFlags", "first");
    // With DISABLE_GPU at "1", useGpuInGui is expected to be 0.
    setToReg(kSection, "DISABLE_GPU", "1");
    useModels(smallModelBytes(), smallModelBytes());
    EXPECT_NO_THROW(engine->InitAILayers(ModelSystemOpenCL));
    EXPECT_EQ(engine->aiLayers.size(), 2u);
    EXPECT_EQ(engine->useGpuInGui, 0);
    EXPECT_EQ(engine->modelSystem, ModelSystemOpenCL);
}

// Each broken resource gives the Part's messages; the auxiliary model's
// failure fails LoadModelSystem, the main model's fails LoadModel.
TEST_F(ModelSystemTest, BrokenModelResources)
{
    // One row per broken resource; the other model is always written good, so only one failure
    // shows.
    struct Case {
        const char* what;
        bool main;           // the broken one is the main model
        bool present;        // a resource file exists
        std::string bytes;   // its content
        bool systemLoads;    // LoadModelSystem's result
        std::vector<std::string> toastPrefixes;
    };
    // 500 bytes, under the 1000-byte limit: the short read toasts and then the parse fails too.
    const std::string shortBytes(500, 'x');
    const std::vector<Case> cases = {
        {"missing auxiliary", false, false, "", true, {"Failed to load model aux_"}},
        {"short auxiliary", false, true, shortBytes, false,
         {"Failed to load model aux_", "Failed to parse model aux_"}},
        {"corrupt auxiliary", false, true, corruptModelBytes(), false,
         {"Failed to parse model aux_"}},
        {"missing main", true, false, "", true, {"Failed to load model main_"}},
        {"short main", true, true, shortBytes, true,
         {"Failed to load model main_", "Failed to parse model main_"}},
        {"corrupt main", true, true, corruptModelBytes(), true, {"Failed to parse model main_"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh engine and an empty toast list, so the cases do not mix.
        ImGui::ClearAllNotifications();
        engine = std::make_unique<PhotoEngine>();
        engine->settingsSection = kSection;
        engine->title = kTitle;
        const std::string good = smallModelBytes();
        // The broken bytes go to the model under test and good bytes to the other; a resource is
        // skipped only for the model under test when c.present is false.
        useModels(c.main ? c.bytes : good, c.main ? good : c.bytes, !c.main || c.present,
                  c.main || c.present);

        const bool systemLoaded = start();
        if (!c.main) {
            EXPECT_EQ(systemLoaded, c.systemLoads);
            for (const std::string& prefix : c.toastPrefixes)
                EXPECT_TRUE(hasToastStartingWith(prefix)) << prefix;
            // Only for a missing auxiliary model that did not fail the start.
            if (!c.present && systemLoaded) {
                // Without its file the face-size network is not run: the
                // warning names the missing file, not the device.
                engine->imageHandler.image.allocate(64, 64, 3);
                std::fill(engine->imageHandler.image.data,
                          engine->imageHandler.image.data + engine->imageHandler.image.storageCount(), 0.5f);
                // -1 is the result when the face-size network is absent.
                EXPECT_EQ(engine->FaceSizePredict(), -1.0f);
                const std::vector<std::string> warnings = engine->TakeWarnings();
                ASSERT_EQ(warnings.size(), 1u);
                EXPECT_EQ(warnings[0], "The face-size network " + auxName +
                                           " is missing from the bundle's resources; the portrait scale is "
                                           "taken as a close-up");
                // The error text must not point the user at OpenCL drivers for a missing file.
                EXPECT_EQ(engine->GetErrorText().find("OpenCL drivers"), std::string::npos)
                    << engine->GetErrorText();
                engine->imageHandler.image.release();
            }
            // A short or corrupt auxiliary model fails the start with a parse message in the error
            // text.
            if (!c.systemLoads) {
                EXPECT_NE(engine->GetErrorText().find("Failed to parse model " + auxName +
                                                      "! Can't continue.\n"),
                          std::string::npos);
                // The error title comes from the settings section, not from the product title.
                EXPECT_EQ(engine->GetErrorTitle(), std::string(kSection) + " Error");
            }
            continue;
        }
        // The main model is read by LoadModel only.
        if (openCLModelLogicBuilt()) {
            EXPECT_TRUE(systemLoaded) << engine->GetErrorText();
        }
        // No load toast for the main model during start shows that start never reads it.
        EXPECT_FALSE(hasToastStartingWith("Failed to load model " + mainName));
        // Cleared so the toasts checked below can only come from LoadModel.
        ImGui::ClearAllNotifications();
        // Saved to show that LoadModel's failures leave the error text unchanged.
        const std::string errorsBefore = engine->GetErrorText();
        EXPECT_FALSE(engine->LoadModel(ModelSystemOpenCL, false));
        // -1 marks the failed load; the successful load in the first test leaves 0.
        EXPECT_EQ(engine->modelPending, -1);
        for (const std::string& prefix : c.toastPrefixes)
            EXPECT_TRUE(hasToastStartingWith(prefix)) << prefix;
        if (!c.present) {
            // A missing main resource gives this exact text under the product title.
            EXPECT_TRUE(hasToast("Failed to load model " + mainName + " from resources",
                                 std::string(kTitle) + " Error"));
        } else {
            EXPECT_TRUE(hasToastStartingWith("Failed to parse model " + mainName +
                                             "!Can't continue.\n"));
        }
        // Errors of LoadModel are toasts only.
        EXPECT_EQ(engine->GetErrorText(), errorsBefore);
    }
}

// 999 bytes are still returned but raise a toast; 1000 bytes raise none, so 1000 is the smallest
// size taken without a warning.
TEST_F(ModelSystemTest, ShortResourceToastAndBytes)
{
    const std::string name = ownName("tiny");
    writeOwn(name, std::string(999, 'y'));
    const std::vector<unsigned char> bytes = engine->LoadResourceToVector(name, ModelSystemOpenCL);
    EXPECT_EQ(bytes.size(), 999u);
    EXPECT_TRUE(hasToast("Failed to load model " + name + "!Can't continue.",
                         std::string(kTitle) + " Error"));
    ImGui::ClearAllNotifications();
    // The same name is written again, so TearDown removes it twice.
    writeOwn(name, std::string(1000, 'y'));
    EXPECT_EQ(engine->LoadResourceToVector(name, ModelSystemOpenCL).size(), 1000u);
    EXPECT_EQ(ImGui::notifications().size(), 0u);
    // Another model system looks for type "pb".
    EXPECT_TRUE(engine->LoadResourceToVector(name, static_cast<ModelSystem>(0)).empty());
}

// modelNames is empty and InitAILayers was not called, so both loads fail.
TEST_F(ModelSystemTest, NoFrontsNoModelSystem)
{
    EXPECT_FALSE(engine->LoadModelSystem(ModelSystemOpenCL));
    EXPECT_FALSE(engine->LoadModel(ModelSystemOpenCL, false));
}

TEST_F(ModelSystemTest, DeviceAndModelChoices)
{
    struct Step {
        const char* call;
        int argument;
        bool result;
        const char* key;
        const char* stored;
    };
    // Read down the rows: a call returns true only when it changes the stored value, "-1" flips
    // DISABLE_GPU, and the stored value is checked whether or not the call succeeded.
    const Step steps[] = {
        {"switchGPU", 0, false, "ailayersFlags", "0"},
        {"switchGPU", 2, true, "ailayersFlags", "2"},
        {"switchGPU", 2, false, "ailayersFlags", "2"},
        {"switchGPU", 1, true, "ailayersFlags", "1"},
        {"disableGPU", -1, true, "DISABLE_GPU", "1"},
        {"disableGPU", -1, true, "DISABLE_GPU", "0"},
        {"disableGPU", 0, false, "DISABLE_GPU", "0"},
        {"disableGPU", 1, true, "DISABLE_GPU", "1"},
        {"disableGPU", 1, false, "DISABLE_GPU", "1"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.call) + " " + std::to_string(s.argument));
        const bool result = std::string(s.call) == "switchGPU" ? engine->switchGPU(s.argument)
                                                               : engine->disableGPU(s.argument);
        EXPECT_EQ(result, s.result);
        EXPECT_EQ(getFromReg(kSection, s.key, "x"), s.stored);
    }
    // CheckVersion(true) is expected to return the text "0".
    EXPECT_EQ(engine->CheckVersion(true), "0");
}

TEST_F(ModelSystemTest, ModelRevisionFromTheDigitKeys)
{
    // Starts at 1 so that pressing 1 is a no-op.
    engine->modelRevision = 1;
    struct Press {
        int digit;
        bool result;
        int revision;
    };
    // Digits 0 to 8 other than the current revision are taken; -1 and 9 are refused, and so is a
    // repeat of the current digit.
    const Press presses[] = {
        {-1, false, 1}, {1, false, 1}, {3, true, 3}, {3, false, 3},
        {0, true, 0},   {8, true, 8},  {9, false, 8},
    };
    for (const Press& p : presses) {
        SCOPED_TRACE(p.digit);
        ImGui::ClearAllNotifications();
        EXPECT_EQ(engine->SwitchModelRevision(p.digit), p.result);
        EXPECT_EQ(engine->modelRevision, p.revision);
        if (p.result) {
            EXPECT_TRUE(hasToast("Switch model to " + std::to_string(p.digit)));
            // The default -5 shows that the value was really written to the settings.
            EXPECT_EQ(getFromRegInt(kSection, "modelrevision", -5), p.digit);
        } else {
            EXPECT_EQ(ImGui::notifications().size(), 0u);
        }
    }
}

// Set by recordingFactory so the test can compare it with the engine's client.
MVDOnlineAPI* lastMade = nullptr;
std::string madeFor;

MVDOnlineAPI* recordingFactory(const PhotoEngine& e)
{
    // The three engine fields joined by "|" show which engine the factory was called for.
    madeFor = e.settingsSection + "|" + e.title + "|" + e.productPrefix;
    lastMade = new MVDOnlineAPI(e.settingsSection, e.title, e.productPrefix, "DEMO");
    return lastMade;
}

TEST_F(ModelSystemTest, OnlineClientComesFromTheFactoryOrIsPassedIn)
{
    engine->productPrefix = "MV";
    // The factory is in place only around this InitAILayers; it is reset to nullptr so the engines
    // below use the default client.
    setOnlineClientFactory(recordingFactory);
    engine->InitAILayers(ModelSystemOpenCL);
    setOnlineClientFactory(nullptr);
    EXPECT_EQ(engine->onlineApi, lastMade);
    EXPECT_EQ(madeFor, std::string(kSection) + "|" + kTitle + "|MV");

    PhotoEngine other;
    other.settingsSection = kSection;
    auto* passed = new MVDOnlineAPI(kSection, kTitle, "", "DEMO");
    // A client set before InitAILayers is kept and not replaced.
    other.onlineApi = passed;
    other.InitAILayers(ModelSystemOpenCL);
    EXPECT_EQ(other.onlineApi, passed);

    // The default client: offline unless a discovery host is set.
    PhotoEngine plain;
    plain.settingsSection = kSection;
    plain.InitAILayers(ModelSystemOpenCL);
    ASSERT_NE(plain.onlineApi, nullptr);
    EXPECT_TRUE(plain.onlineApi->discoveryHost().empty());
}

}  // namespace
