#include "engine/PhotoEngine.h"

#include <FreeImage.h>
#include <lodepng.h>

#include <algorithm>
#include <iostream>

#include "ailayers/AILayers.h"
#include "online/MVDOnlineAPI.h"
#include "platform/settings.h"

namespace {
std::atomic<WindowRunner*> processWindowRunner{nullptr};
}

void setDefaultWindowRunner(WindowRunner* runner) { processWindowRunner.store(runner); }
WindowRunner* defaultWindowRunner() { return processWindowRunner.load(); }

namespace {
std::atomic<CursorHandler> processCursorHandler{nullptr};
}

void setCursorHandler(CursorHandler handler) { processCursorHandler.store(handler); }

void SetCursorMac(int kind, bool modal, float size)
{
    if (CursorHandler handler = processCursorHandler.load())
        handler(kind, modal, size);
}

namespace {

// FreeImage counts its users in a plain integer: engines made and deleted on
// several threads at once would lose counts, and the last deletion could then
// free the library's format table while another engine still reads images.
std::mutex& freeImageUsers()
{
    static std::mutex mutex;
    return mutex;
}

}  // namespace

PhotoEngine::PhotoEngine()
    : secondAlpha(&secondAlphaValue),
      alpha(&alphaValue),
      skinType(&skinTypeValue),
      maskFlag(&maskFlagValue),
      autoMaskFlag(&autoMaskValue),
      resolutionSelector(&resolutionValue),
      modelSystem(static_cast<ModelSystem>(0)),
      windowRunner(defaultWindowRunner())
{
    {
        std::lock_guard<std::mutex> users(freeImageUsers());
        FreeImage_Initialise(false);
    }
    engineValid = 1;
}

PhotoEngine::~PhotoEngine()
{
    EndWorker();
    ClearBatching();
    ClearImageData();
    std::lock_guard<std::recursive_mutex> networks(NetworkMutex());
    for (AILayers*& front : aiLayers) {
        if (!front)
            continue;
        try {
            front->deallocateModel();
        } catch (...) {
        }
        delete front;
        front = nullptr;
    }
    aiLayers.clear();
    aiLayers.shrink_to_fit();
    modelData.clear();
    modelData.shrink_to_fit();
    ClearHandles();
    delete onlineApi;
    onlineApi = nullptr;
    // No frame can draw any more: what is still queued or held goes now.
    textureManager.AddTextureToRelease(originalTexture);
    textureManager.AddTextureToRelease(processedTexture.exchange(nullptr));
    textureManager.AddTextureToRelease(headerTexture);
    originalTexture = headerTexture = nullptr;
    for (void** icon : {&iconSwap, &iconZoom, &iconBrush, &iconEraser, &iconDelete, &iconScale[0],
                        &iconScale[1], &iconScale[2], &iconScale[3]}) {
        textureManager.AddTextureToRelease(*icon);
        *icon = nullptr;
    }
    if (metalDevice)
        textureManager.ReleaseQueued(*metalDevice);
    try {
        std::lock_guard<std::mutex> users(freeImageUsers());
        FreeImage_DeInitialise();
    } catch (...) {
    }
}

void PhotoEngine::EndWorker()
{
    // The networks' loader calls virtual operations: it ends first.
    WaitForNetworks();
    // The stop request comes first: the run's progress checks see it and end
    // the tiled run instead of the join waiting out every tile.
    ChangeExitState(kExitRunning, kExitClosed);
    ChangeExitState(kExitApplyPending, kExitClosed);
    StopNetProcessing();
    // The batch run retouches through the same operations, and the loader
    // calls a virtual one: both end here too.
    ClearBatching();
}

// ---- error channel and exit state ----

std::string PhotoEngine::GetErrorText() const
{
    std::lock_guard<std::mutex> lock(errorMutex);
    return errorText;
}

std::string PhotoEngine::GetErrorTitle() const
{
    std::lock_guard<std::mutex> lock(errorMutex);
    return errorTitle;
}

void PhotoEngine::SetErrorText(std::string text)
{
    std::lock_guard<std::mutex> lock(errorMutex);
    errorText = std::move(text);
}

void PhotoEngine::SetErrorTextIfEmpty(std::string text)
{
    std::lock_guard<std::mutex> lock(errorMutex);
    if (errorText.empty())
        errorText = std::move(text);
}

void PhotoEngine::RaiseError(std::string text)
{
    SetErrorText(std::move(text));
    errorFlag.store(1);
}

void PhotoEngine::ClearError()
{
    std::lock_guard<std::mutex> lock(errorMutex);
    errorText.clear();
    errorTitle.clear();
    errorFlag.store(0);
}

void PhotoEngine::AddWarning(std::string text)
{
    SetToast(20000, text.c_str(), (title + " Warning").c_str());
    std::lock_guard<std::mutex> lock(errorMutex);
    warnings.push_back(std::move(text));
}

std::vector<std::string> PhotoEngine::TakeWarnings()
{
    std::lock_guard<std::mutex> lock(errorMutex);
    std::vector<std::string> taken;
    taken.swap(warnings);
    return taken;
}

namespace {

// Drops whole lines from the front of an error text longer than
// kMaxErrorTextBytes, none at or after newestStart (where the message just
// added begins), which is kept whole however long it is.
void dropOldestLines(std::string& text, size_t newestStart)
{
    if (text.size() <= kMaxErrorTextBytes)
        return;
    size_t cut = newestStart;
    const size_t lineEnd = text.find('\n', text.size() - kMaxErrorTextBytes - 1);
    if (lineEnd != std::string::npos && lineEnd < newestStart)
        cut = lineEnd + 1;
    text.erase(0, cut);
}

}  // namespace

void PhotoEngine::ErrorMessage(std::string title, std::string text)
{
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!errorText.empty())
            errorText += "\n";
        const size_t newestStart = errorText.size();
        errorText += text;
        dropOldestLines(errorText, newestStart);
        if (errorTitle.empty())
            errorTitle = title;
    }
    SetToast(kErrorToastMs, text.c_str(), title.c_str());
}

std::recursive_mutex& PhotoEngine::NetworkMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

std::unique_lock<std::recursive_mutex> PhotoEngine::WaitForNetworkTurn()
{
    std::unique_lock<std::recursive_mutex> turn(NetworkMutex(), std::try_to_lock);
    while (!turn.owns_lock()) {
        const uint32_t state = exitState.load();
        if ((state != kExitRunning && state != kExitApplyPending) || stopRequested.load() ||
            hostClosing.load())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        turn.try_lock();
    }
    return turn;
}

void PhotoEngine::ReportWorkerException(std::exception_ptr error)
{
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        text = "Not enough RAM to process the image!";
    } catch (const std::exception& e) {
        text = std::string("Exception during processing: ") + e.what();
    } catch (...) {
        text = "Exception during processing";
    }
    try {
        RaiseError(text);
    } catch (...) {
        errorFlag.store(1);  // no memory even for the text: the flag still tells
    }
}

bool PhotoEngine::ChangeExitState(uint32_t from, uint32_t to)
{
    return exitState.compare_exchange_strong(from, to);
}

bool PhotoEngine::SetExitState(uint32_t to)
{
    uint32_t current = exitState.load();
    do {
        if (current == kExitFatal)
            return to == kExitFatal;
    } while (!exitState.compare_exchange_weak(current, to));
    return true;
}

// ---- toasts ----

void PhotoEngine::SetToast(int milliseconds, char const* content, char const* title)
{
    ImGuiToast toast;
    toast.type = 0;
    toast.dismissTime = milliseconds;
    toast.creationTime = toasts::now();
    toast.set_title(title);
    toast.set_content(content);
    ImGui::notifications().add(toast);
}

void PhotoEngine::SetToast(int milliseconds, std::string content, std::string title)
{
    SetToast(milliseconds, content.c_str(), title.c_str());
}

// ---- window ----

int PhotoEngine::Show(bool, bool modal)
{
    modalWindow = modal ? 1 : 0;
    getFromReg(settingsSection, "WIN_MAX", "");
    if (standalone) {
        const std::string text = getFromReg(settingsSection, "resolution", "0");
        int value = -1;
        if (!text.empty() && !settings::parseIntPrefix(text, value))
            value = -1;
        // The file may have been edited or damaged: the selector takes only
        // -1 (none) to 3, as a settings JSON's "Scale" does.
        *resolutionSelector = std::clamp(value, -1, 3);
    }
    if (windowRunner) {
        TGUIWindow* window = this;
        windowRunner->run(&window, modal);
    } else {
        windowUnavailable = true;
        ErrorMessage(title + " Error", "The editor window cannot be opened here.");
    }
    // The photo's run, stopped here, leaves a text of its own: a window that
    // did not open keeps its reason, which a host without it reads.
    const std::string windowError = windowUnavailable ? GetErrorText() : std::string();
    ChangeExitState(kExitRunning, kExitClosed);
    StopNetProcessing();
    ClearBatching();
    if (windowUnavailable)
        SetErrorText(windowError);
    ImGui::ClearAllNotifications();
    return static_cast<int>(exitState.load());
}

bool PhotoEngine::Close()
{
    // Closing right after " Save " must not drop it. When it fails (a folder
    // the user may not write, a format that cannot hold the photo) the window
    // stays with the failure's toast: closed, it would take the edit and the
    // reason with it, and nothing would tell the user the file was not saved.
    if (!WriteArmedSave())
        return false;
    // Stop request first, so joining the worker does not wait out its run.
    ChangeExitState(kExitRunning, kExitClosed);
    ClearBatching();
    StopNetProcessing();
    ImGui::ClearAllNotifications();
    if (standalone)
        setToReg(settingsSection, "resolution", std::to_string(*resolutionSelector));
    return true;
}

void PhotoEngine::Prepare()
{
    PrepareResources();
    PrepareImage();
}

// ---- textures ----

void PhotoEngine::LoadTextureFromBytesLocal(float* rgba, void** texture, int width, int height)
{
    if (!metalDevice || !texture)
        return;
    void* made = createTextureFromFloats(metalDevice, rgba, width, height);
    textureManager.AddTextureToRelease(*texture);
    *texture = made;
}

void PhotoEngine::LoadTextureFromBytesLocal(float* rgba, std::atomic<void*>& texture, int width,
                                            int height)
{
    if (!metalDevice)
        return;
    void* made = createTextureFromFloats(metalDevice, rgba, width, height);
    textureManager.AddTextureToRelease(texture.exchange(made));
}

void PhotoEngine::LoadButtonIcon(unsigned char* png, unsigned long size, void** texture)
{
    if (!png || !texture)
        return;
    std::vector<unsigned char> bytes;
    unsigned width = 0, height = 0;
    if (lodepng::decode(bytes, width, height, png, size, LCT_RGBA, 8) != 0 || width == 0)
        return;
    std::vector<float> rgba(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        rgba[i] = bytes[i] / 255.0f;
    LoadTextureFromBytesLocal(rgba.data(), texture, static_cast<int>(width),
                              static_cast<int>(height));
}

// ---- processing worker ----

void PhotoEngine::OnModelChanged()
{
    netOutputReady.store(false);
    repairCompleted.store(false);
}
