// The exported C functions through which hosts other than the filter host
// drive the engine. Nothing escapes this boundary: every function catches
// everything and answers with its failure code.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ImageHandler.h"
#include "engine/output_folder.h"
#include "engine/StageTimer.h"
#include "host/c_interface_internal.h"
#include "host/velk_plugin.h"
#include "ailayers/AILayers.h"
#include "retouch/PhotoCreator.h"

namespace {

PhotoEngine* engineOf(void* instance) { return static_cast<PhotoEngine*>(instance); }

// One C-interface call on an instance: counted from before it waits for the
// instance's other calls until after it has let go of the instance, so that
// clearInstance also waits for a call still waiting for its turn.
class CallCount {
public:
    explicit CallCount(PhotoEngine* engine) : engine_(engine) { engine_->hostCalls.fetch_add(1); }
    ~CallCount() { engine_->hostCalls.fetch_sub(1); }
    CallCount(const CallCount&) = delete;
    CallCount& operator=(const CallCount&) = delete;

private:
    PhotoEngine* engine_;
};

// The instances whose calls this thread is inside, innermost last, and
// those of them that a host cleared from inside one of their own calls (its
// progress callback deletes the instance it reports on).
thread_local std::vector<PhotoEngine*> callsOfThisThread;
thread_local std::vector<PhotoEngine*> clearedInOwnCall;

bool insideCallOf(PhotoEngine* engine)
{
    return std::find(callsOfThisThread.begin(), callsOfThisThread.end(), engine) != callsOfThisThread.end();
}

// Deletes the engine once every call that had begun on it has ended, also
// one that waited for another's turn and runs only now (its run stops at
// once).
void deleteWhenCallsEnd(PhotoEngine* engine)
{
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> call(engine->hostCallMutex);
            if (engine->hostCalls.load() == 0)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    delete engine;
}

// A clearInstance from inside the instance's own call cannot wait for that
// call, which waits for it: the deletion is left to the end of the
// outermost call of this thread on the instance, after its lock and count.
class ClearAfterOwnCall {
public:
    explicit ClearAfterOwnCall(PhotoEngine* engine) : engine_(engine) {}
    ~ClearAfterOwnCall()
    {
        const auto cleared = std::find(clearedInOwnCall.begin(), clearedInOwnCall.end(), engine_);
        if (cleared == clearedInOwnCall.end() || insideCallOf(engine_))
            return;
        clearedInOwnCall.erase(cleared);
        try {
            deleteWhenCallsEnd(engine_);
        } catch (...) {
        }
    }
    ClearAfterOwnCall(const ClearAfterOwnCall&) = delete;
    ClearAfterOwnCall& operator=(const ClearAfterOwnCall&) = delete;

private:
    PhotoEngine* engine_;
};

// This thread's place inside a call of the instance, while it holds its turn.
class InsideCall {
public:
    explicit InsideCall(PhotoEngine* engine) { callsOfThisThread.push_back(engine); }
    ~InsideCall() { callsOfThisThread.pop_back(); }
    InsideCall(const InsideCall&) = delete;
    InsideCall& operator=(const InsideCall&) = delete;
};

struct InstanceCall {
    explicit InstanceCall(PhotoEngine* engine)
        : clear(engine), count(engine), lock(engine->hostCallMutex), inside(engine)
    {
    }
    ClearAfterOwnCall clear;                     // ends last: may delete the engine
    CallCount count;
    std::lock_guard<std::recursive_mutex> lock;  // the instance's calls take turns
    InsideCall inside;
};

void report(VelkProgressCallback progress, void* instance, float value)
{
    if (progress)
        progress(instance, value);
}

// Copies at most size - 1 bytes of text into a zero-filled buffer. A text
// cut short ends before the character that does not fit, not inside its
// bytes (at most three of them, UTF-8's continuation bytes), so that the
// host gets UTF-8 as the engine's text is.
void copyTerminated(const std::string& text, char* buffer, int size)
{
    if (!buffer || size < 1)
        return;
    std::memset(buffer, 0, static_cast<size_t>(size));
    size_t length = std::min(text.size(), static_cast<size_t>(size) - 1);
    const auto continuation = [&](size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    for (int back = 0; length < text.size() && length > 0 && back < 3 && continuation(length); ++back)
        --length;
    std::memcpy(buffer, text.data(), length);
}

// Clears the engine's image data and gives the image handler the colour
// profile the host set with setIccProfile: it describes the host's images, not
// one of them, and the editor window shown next must still get it.
void clearKeepingProfile(PhotoEngine* engine)
{
    engine->ClearImageData();
    const std::vector<unsigned char>& profile = engine->hostProfile;
    if (profile.empty())
        return;
    ImageHandler& handler = engine->imageHandler;
    delete[] handler.iccProfileData;
    handler.iccProfileData = new unsigned char[profile.size()];
    std::memcpy(handler.iccProfileData, profile.data(), profile.size());
    handler.iccProfileSize = static_cast<uint32_t>(profile.size());
    handler.iccChanged = 1;
}

// Each host call is a job of its own: how the last one ended (applied or
// closed in the editor, a fatal or refused network run) stays in the exit
// state, where it would stop this job's run or close its window at once.
void startJob(PhotoEngine* engine)
{
    engine->exitState.store(kExitRunning);
    engine->outputBlemishes = -1;
    engine->TakeWarnings();  // an earlier call's warnings are not this job's
}

// A job call that ends before its run (wrong arguments, a result that
// cannot be written) made no output: the count of the job before it must not
// read as this one's. Nor does a file job whose result was not written.
void forgetRetouchedCount(PhotoEngine* engine) { engine->outputBlemishes = -1; }

bool validSize(int width, int height)
{
    return width > 0 && height > 0 &&
           static_cast<size_t>(width) * static_cast<size_t>(height) <= kMaxImagePixels;
}

// RGB copy of an RGBA host buffer, allocated with array new for the engine to adopt.
image_template<float> rgbCopy(const float* rgba, int width, int height)
{
    image_template<float> image(width, height, 3);
    if (!image.data)
        return image;
    const size_t pixels = image.pixelCount();
    for (size_t i = 0; i < pixels; ++i) {
        image.data[3 * i + 0] = rgba[4 * i + 0];
        image.data[3 * i + 1] = rgba[4 * i + 1];
        image.data[3 * i + 2] = rgba[4 * i + 2];
    }
    return image;
}

// Folder part of a path: up to its last '/' (empty when none). A backslash
// is a letter of a Linux file name, as RetouchedPath takes it.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool folderExists(const std::string& folder)
{
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Problems that did not stop the call's run, for a host without the editor
// window, which shows them as toasts.
void printWarnings(PhotoEngine* engine)
{
    for (const std::string& warning : engine->TakeWarnings())
        std::printf("Warning: %s\n", warning.c_str());
    std::fflush(stdout);
}

void fileRoadError(PhotoEngine* engine, const std::string& message)
{
    std::printf("%s\n", message.c_str());
    engine->ErrorMessage("Retouching", message);
}

// The file road's photo, opened through the engine's standalone road,
// whatever mode the instance has.
bool loadFileRoadImage(PhotoEngine* engine, const std::string& input)
{
    const uint8_t mode = engine->standalone;
    startJob(engine);
    engine->standalone = 1;
    const bool loaded = engine->LoadMainTextureFromFile(input);
    engine->standalone = mode;
    if (!loaded)
        fileRoadError(engine, "Error loading the image " + input);
    return loaded;
}

// Whether an output path names a file: a dot in its last part does; a dot in
// a folder above it (such as /tmp/tmp.x/out) does not.
bool namesFile(const std::string& outputPath)
{
    const size_t lastSeparator = outputPath.rfind('/');
    const size_t nameStart = lastSeparator == std::string::npos ? 0 : lastSeparator + 1;
    return outputPath.find('.', nameStart) != std::string::npos;
}

// Whether the result can be written in the format its file name gives,
// asked before the photo is retouched or the editor opens, so that the user
// does not wait, or edit, for a result that cannot be written (a GIF photo's
// result at the default place, say). With the photo's size (once it is
// open) also whether the format holds a picture of that size. An error is
// printed when it cannot.
bool resultWritable(PhotoEngine* engine, const std::string& input, const std::string& outputPath, int width = 0,
                    int height = 0)
{
    const std::string target =
        outputPath.empty() ? PhotoEngine::RetouchedPath(input) : namesFile(outputPath) ? outputPath : "";
    std::string reason;
    if (target.empty() ||
        (width > 0 ? ImageHandler::writableFormat(target, false, width, height, reason)
                   : ImageHandler::writableFormat(target, false, reason)) != FIF_UNKNOWN)
        return true;
    fileRoadError(engine, "Image not saved - " + reason);
    return false;
}

// The file the result goes to, its folders made: -1 with `outputFile` set,
// else the code the call returns (0 after a printed error, 5 for an output
// folder without a file name).
int resolveOutputFile(PhotoEngine* engine, const std::string& input, const std::string& outputPath,
                      std::string& outputFile)
{
    const bool file = namesFile(outputPath);
    const std::string outputFolder = file ? folderOf(outputPath) : outputPath;
    outputFile = file ? outputPath : std::string();

    // An explicit output folder.
    if (!outputFolder.empty()) {
        if (!folderExists(outputFolder)) {
            std::printf("Output path doesn't exists, creating output path %s\n", outputFolder.c_str());
            std::string reason;
            if (!makeOutputFolder(outputFolder, false, reason)) {
                fileRoadError(engine, "Error creating output path " + outputFolder + ": " + reason);
                return 0;
            }
        }
        if (outputFile.empty())
            return 5;
    }

    // Default: a folder "Retouched" beside the input, as the batch run uses.
    if (outputPath.empty()) {
        outputFile = PhotoEngine::RetouchedPath(input);
        const std::string retouched = folderOf(outputFile);
        // The folder is made, or taken, without following a link there.
        std::string reason;
        if (!makeOutputFolder(retouched, true, reason)) {
            fileRoadError(engine, "Error creating newPath " + retouched + ": " + reason);
            return 0;
        }
    }
    return -1;
}

// The save runs the whole pipeline on the engine's image and writes it.
void saveFileRoadImage(PhotoEngine* engine, const std::string& outputFile, bool option,
                       VelkProgressCallback progress)
{
    // The option is the save's Save As flag; with the output file named it
    // changes nothing. The mask flag comes from the settings ("Layer").
    const uint8_t mode = engine->standalone;
    engine->standalone = 1;
    engine->SaveImage(outputFile, option, true, progress);
    engine->standalone = mode;
}

int processFile(PhotoEngine* engine, const std::string& input, const std::string& outputPath, int resolution,
                bool option, VelkProgressCallback progress, float alpha, float secondAlpha)
{
    forgetRetouchedCount(engine);
    if (!resultWritable(engine, input, outputPath) || !loadFileRoadImage(engine, input) ||
        !resultWritable(engine, input, outputPath, engine->imageHandler.image.width,
                        engine->imageHandler.image.height))
        return 0;
    std::string outputFile;
    if (const int code = resolveOutputFile(engine, input, outputPath, outputFile); code >= 0)
        return code;
    // Settings of the job, set at once for a host reading them meanwhile.
    {
        const std::lock_guard<std::mutex> settings(engine->settingsMutex);
        engine->resolutionValue = resolution;
        engine->SetResolution(engine->resolutionValue);
        engine->SetAlpha(alpha);
        // Taken as the settings JSON's "Alpha2" is: a run takes a second strength
        // beyond 0 to 1 as the nearer end, and one that is not a number changes
        // nothing, as for the first. Kept as it came, getSettingsInJson answered
        // it as null, which setSettingsFromJson refuses.
        if (!std::isnan(secondAlpha))
            engine->SetSecondAlpha(std::clamp(secondAlpha, 0.0f, 1.0f));
    }
    saveFileRoadImage(engine, outputFile, option, progress);
    // The job's output is its file: a result that was not written retouched
    // nothing for the host.
    if (!engine->saveWritten)
        forgetRetouchedCount(engine);
    // A run or save that fails says so in a toast, which a host without the
    // window never sees, and its text replaces the text before it: two
    // photos failing alike would leave the second no trace of its own. A
    // line naming the photo records each failure, as a failed load's does;
    // a run stopped on purpose is none.
    const uint32_t state = engine->exitState.load();
    if (!engine->saveWritten && state != kExitCancelled && state != kExitReloading &&
        !engine->stopRequested.load() && !engine->hostClosing.load())
        fileRoadError(engine, "Error retouching the image " + input);
    printWarnings(engine);
    return 0;
}

int editFile(PhotoEngine* engine, const std::string& input, const std::string& outputPath,
             VelkProgressCallback progress)
{
    forgetRetouchedCount(engine);
    if (!resultWritable(engine, input, outputPath))
        return VELK_REFUSED;
    // With the networks loading behind the window, the photo opens in the
    // window's first frame after them.
    bool refused = false;
    if (engine->networkLoader.joinable()) {
        engine->afterNetworksLoad = [engine, input, &refused] {
            refused = !loadFileRoadImage(engine, input);
            if (!refused)
                engine->PrepareImage();
            return !refused;
        };
    } else if (!loadFileRoadImage(engine, input)) {
        return VELK_REFUSED;
    }
    // The host's editor: Apply and Cancel, the photo opened by path.
    engine->windowUnavailable = false;
    const int state = engine->Show(false, true);
    engine->afterNetworksLoad = nullptr;  // the window ended before the networks came
    if (!engine->WaitForNetworks())
        return VELK_NOT_READY;
    if (refused)
        return VELK_REFUSED;
    if (engine->windowUnavailable) {
        clearKeepingProfile(engine);
        return VELK_NO_WINDOW;
    }
    if (state != kExitApplied) {
        clearKeepingProfile(engine);
        return state == kExitRunning ? VELK_OK : VELK_NO_RESULT;
    }
    // What the user left in the editor (strength, mask, scale) is what is saved.
    std::string outputFile;
    int code = resolveOutputFile(engine, input, outputPath, outputFile);
    // An applied edit whose result is not on disk is told apart from a
    // closed editor, and from success: the host would take it for a written
    // result.
    if (code < 0) {
        startJob(engine);  // the applied state would stop the save's run
        saveFileRoadImage(engine, outputFile, false, progress);
        code = engine->saveWritten ? VELK_APPLIED : VELK_NOT_WRITTEN;
        if (!engine->saveWritten) {
            forgetRetouchedCount(engine);
            if (!engine->stopRequested.load() && !engine->hostClosing.load())
                fileRoadError(engine, "Error retouching the image " + input);
        }
    } else if (code == 0) {
        code = VELK_NOT_WRITTEN;  // its folder could not be made
    }
    clearKeepingProfile(engine);
    return code;
}

int showApp(PhotoEngine* engine, const std::vector<std::string>& photos)
{
    // The application's window: the photos opened by path, Save and Save As,
    // the batch list with its runs, until the window is closed.
    const uint8_t mode = engine->standalone;
    clearKeepingProfile(engine);
    startJob(engine);
    engine->standalone = 1;
    try {
        // While the networks load, the window opens the photos after them.
        engine->LoadMainImage(photos);
        engine->windowUnavailable = false;
        const int state = engine->Show(false, false);
        engine->photosAfterLoad.clear();
        const bool loaded = engine->WaitForNetworks();
        engine->standalone = mode;
        if (!loaded)
            return VELK_NOT_READY;
        clearKeepingProfile(engine);
        if (engine->windowUnavailable)
            return VELK_NO_WINDOW;
        return state == kExitClosed || state == kExitRunning ? VELK_OK : VELK_NO_RESULT;
    } catch (...) {
        engine->standalone = mode;
        throw;
    }
}

}  // namespace

// UTF-8 rather than one byte per character with wctob: file names on Linux
// are UTF-8, and wctob would turn every non-ASCII letter of a path into 0xFF.
// A name may still hold bytes that are no UTF-8 (one copied from an older
// system in Latin-1, say): a host passes each such byte 0x80 to 0xFF as the
// lone code point U+DC80 to U+DCFF, which becomes that byte again here, so
// that the file opens and its result's name keeps the byte.
std::string wstring_to_string(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out += static_cast<char>(c - 0xDC00);
            continue;
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

// The engine reports why it could not start in toasts, which only the editor
// window shows, and a failed start leaves the host no instance to ask for its
// error text: the messages raised since `started` go to standard output.
// They are told by their time, not by their place in the list: older toasts
// whose time runs out meanwhile leave it as new ones come.
void printMessages(const std::vector<std::string>& messages)
{
    for (const std::string& message : messages)
        std::fprintf(stdout, "%s\n", message.c_str());
    std::fflush(stdout);
}

void printStartMessages(ToastClock::time_point started)
{
    try {
        printMessages(ImGui::notifications().contentsSince(started));
    } catch (...) {
    }
}

}  // namespace

extern "C" {

void* createInstance(void)
{
    const ToastClock::time_point started = toasts::now();
    PhotoEngine* engine = nullptr;
    try {
        StageTimer timer("engine creation");
        engine = new PhotoCreator(false);
        engine->InitAILayers(ModelSystemOpenCL);
        if (engine->LoadModelSystem(ModelSystemOpenCL) &&
            engine->LoadModel(ModelSystemOpenCL, false))
            return engine;
    } catch (...) {
    }
    delete engine;
    printStartMessages(started);
    return nullptr;
}

void* createInstanceForWindow(void)
{
    PhotoEngine* engine = nullptr;
    try {
        engine = new PhotoCreator(false);
        engine->StartLoadingNetworks(ModelSystemOpenCL);
        return engine;
    } catch (...) {
    }
    delete engine;
    return nullptr;
}

void clearInstance(void* instance)
{
    if (!instance)
        return;
    try {
        // A host's shutdown may delete the instance while another thread's
        // call still runs on it: that run is asked to stop, and the deletion
        // waits for the call to end.
        PhotoEngine* engine = engineOf(instance);
        engine->hostClosing.store(true);
        engine->ChangeExitState(kExitRunning, kExitClosed);
        if (insideCallOf(engine)) {
            if (std::find(clearedInOwnCall.begin(), clearedInOwnCall.end(), engine) == clearedInOwnCall.end())
                clearedInOwnCall.push_back(engine);
            return;
        }
        deleteWhenCallsEnd(engine);
    } catch (...) {
    }
}

int getPluginVersion(void) { return VELK_PLUGIN_VERSION; }

void setIccProfile(void* instance, const unsigned char* data, unsigned size)
{
    if (!instance)
        return;
    const InstanceCall call(engineOf(instance));
    try {
        PhotoEngine* engine = engineOf(instance);
        ImageHandler& handler = engine->imageHandler;
        if (!data)
            size = 0;
        if (data && data == handler.iccProfileData)
            return;
        engine->hostProfile.assign(data, data + size);
        delete[] handler.iccProfileData;
        handler.iccProfileData = nullptr;
        handler.iccProfileSize = size;
        handler.iccChanged = 1;
        if (size != 0) {
            handler.iccProfileData = new unsigned char[size];
            std::memcpy(handler.iccProfileData, data, size);
        }
    } catch (...) {
        engineOf(instance)->imageHandler.iccProfileSize = 0;
        engineOf(instance)->hostProfile.clear();
    }
}

int setSettingsFromJson(void* instance, const char* json)
{
    if (!instance)
        return VELK_NULL_INSTANCE;
    const InstanceCall call(engineOf(instance));
    try {
        return engineOf(instance)->SetSettingsFromJson(json ? json : "");
    } catch (...) {
        return -1;
    }
}

void getSettingsInJson(void* instance, char* buffer, int size)
{
    if (!instance)
        return;
    // Without the instance's turn, which another thread's run may hold for
    // long: the engine reads the settings whole under their own lock.
    try {
        copyTerminated(engineOf(instance)->GetSettingsInJson(), buffer, size);
    } catch (...) {
        copyTerminated("", buffer, size);
    }
}

void getTextError(void* instance, char* buffer, int length)
{
    if (!instance)
        return;
    try {
        copyTerminated(engineOf(instance)->GetErrorText(), buffer, length);
    } catch (...) {
        copyTerminated("", buffer, length);
    }
}

int getRetouchedCount(void* instance)
{
    return instance ? engineOf(instance)->outputBlemishes.load() : -1;
}

int processImageFromMemory(void* instance, float* rgba, int width, int height, VelkProgressCallback progress)
{
    if (!instance || engineOf(instance)->engineValid != 1) {
        report(progress, instance, 0.001f);
        return instance ? VELK_NOT_READY : VELK_NULL_INSTANCE;
    }
    PhotoEngine* engine = engineOf(instance);
    // The first report comes inside the call: its callback may clear the
    // instance, which then waits for the call's end.
    const InstanceCall call(engine);
    report(progress, instance, 0.001f);
    forgetRetouchedCount(engine);
    if (!engine->WaitForNetworks())
        return VELK_NOT_READY;
    if (!rgba || !validSize(width, height))
        return VELK_BAD_ARGUMENT;
    try {
        image_template<float> image = rgbCopy(rgba, width, height);
        if (!image.data)
            return VELK_REFUSED;
        report(progress, instance, 0.002f);
        report(progress, instance, 0.003f);

        clearKeepingProfile(engine);
        startJob(engine);
        if (!engine->LoadTexture(image)) {
            std::printf("Error loading the image from buffer\n");
            return VELK_REFUSED;
        }
        report(progress, instance, 0.004f);
        report(progress, instance, 0.005f);

        image_template<float> out;
        if (!engine->GetOutputImage(out, progress, true)) {
            std::printf("Get output image failed\n");
            out.release();
            clearKeepingProfile(engine);
            return VELK_NO_RESULT;
        }
        printWarnings(engine);
        if (out.data && out.width == width && out.height == height && out.channels == 4) {
            std::memcpy(rgba, out.data, out.valueCount() * sizeof(float));
            out.release();
            clearKeepingProfile(engine);
            return VELK_OK;
        }
        out.release();
        clearKeepingProfile(engine);
        std::printf("Plugin returned null image\n");
        return VELK_EMPTY_OUTPUT;
    } catch (...) {
        report(progress, instance, -0.001f);
        std::printf("Exception during plug-in processing\n");
        return VELK_EXCEPTION;
    }
}

int showPluginWithImage(void* instance, const float* rgba, int width, int height)
{
    if (!instance)
        return VELK_NULL_INSTANCE;
    const InstanceCall call(engineOf(instance));
    PhotoEngine* engine = engineOf(instance);
    forgetRetouchedCount(engine);
    // Refused (2), not 1: code 1 is also "the user applied", so a host would take the failure for success.
    if (!rgba || !validSize(width, height))
        return VELK_REFUSED;
    if (!engine->WaitForNetworks())
        return VELK_NOT_READY;
    try {
        image_template<float> image = rgbCopy(rgba, width, height);
        if (!image.data)
            return VELK_REFUSED;  // as for a bad size: 1 would read as an applied edit
        clearKeepingProfile(engine);
        startJob(engine);
        if (!engine->LoadTexture(image)) {
            std::printf("Error loading the image from buffer\n");
            return VELK_REFUSED;
        }
        engine->windowUnavailable = false;
        const int state = engine->Show(false, true);
        // A window that did not open is no Cancel: the host could not tell
        // it from the user's choice.
        if (engine->windowUnavailable) {
            clearKeepingProfile(engine);
            return VELK_NO_WINDOW;
        }
        if (state == kExitApplied) {
            clearKeepingProfile(engine);
            return VELK_APPLIED;
        }
        if (state == kExitRunning) {
            clearKeepingProfile(engine);
            return VELK_OK;
        }
        return VELK_NO_RESULT;
    } catch (...) {
        std::printf("Exception during plug-in editing\n");
        return VELK_EDIT_EXCEPTION;
    }
}

int processImageFromFile(void* instance, const wchar_t* input, const wchar_t* output, int resolution, bool option,
                         VelkProgressCallback progress, float alpha, float secondAlpha)
{
    if (!instance)
        return VELK_NULL_INSTANCE;
    const InstanceCall call(engineOf(instance));
    PhotoEngine* engine = engineOf(instance);
    if (!engine->WaitForNetworks())
        return VELK_NOT_READY;
    try {
        const std::string inputPath = wstring_to_string(input ? input : L"");
        const std::string outputPath = wstring_to_string(output ? output : L"");
        return processFile(engine, inputPath, outputPath, resolution, option, progress, alpha, secondAlpha);
    } catch (const std::exception& e) {
        engine->ErrorMessage("Retouching", std::string("Exception during file processing: ") + e.what());
        return VELK_EXCEPTION;
    } catch (...) {
        engine->ErrorMessage("Retouching", "Exception during file processing");
        return VELK_EXCEPTION;
    }
}

int editImageFromFile(void* instance, const wchar_t* input, const wchar_t* output, VelkProgressCallback progress)
{
    if (!instance)
        return VELK_NULL_INSTANCE;
    const InstanceCall call(engineOf(instance));
    PhotoEngine* engine = engineOf(instance);
    try {
        const int code = editFile(engine, wstring_to_string(input ? input : L""),
                                  wstring_to_string(output ? output : L""), progress);
        if (code == VELK_NOT_READY)
            printMessages(engine->networkLoadMessages);
        return code;
    } catch (...) {
        std::printf("Exception during plug-in editing\n");
        return VELK_EDIT_EXCEPTION;
    }
}

int showApplication(void* instance, const wchar_t* const* photos, int count)
{
    if (!instance)
        return VELK_NULL_INSTANCE;
    const InstanceCall call(engineOf(instance));
    PhotoEngine* engine = engineOf(instance);
    try {
        std::vector<std::string> paths;
        for (int i = 0; photos && i < count; ++i)
            if (photos[i])
                paths.push_back(wstring_to_string(photos[i]));
        const int code = showApp(engine, paths);
        if (code == VELK_NOT_READY)
            printMessages(engine->networkLoadMessages);
        return code;
    } catch (...) {
        std::printf("Exception during plug-in editing\n");
        return VELK_EDIT_EXCEPTION;
    }
}

}  // extern "C"
