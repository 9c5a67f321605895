// The engine's model system: one inference front per model name on the OpenCL
// device chosen in the settings, the model files read from the bundle's
// resources and kept alive for reloads after a device switch, the device
// names for the settings popup, and the user's device and model choices.
//
// Everything here runs on the host's thread before any worker exists (or on
// the thread that loads the networks behind the window, below), except
// switchGPU, disableGPU and SwitchModelRevision, which run on the window's
// thread and touch only the settings store.
#include <atomic>
#include <string>
#include <vector>

#include "NNInference/opencl_cache.h"
#include "ailayers/AILayers.h"
#include "engine/PhotoEngine.h"
#include "online/MVDOnlineAPI.h"
#include "platform/resources.h"
#include "platform/settings.h"

namespace {

// A model file shorter than this is taken for a failed read.
constexpr size_t kMinModelBytes = 1000;
// The engine refuses an inference library older than this.
constexpr float kMinAILayersVersion = 0.998f;
constexpr int kResetToastMs = 10000;
constexpr int kRevisionToastMs = 5000;

MVDOnlineAPI* makeDefaultOnlineClient(const PhotoEngine& engine)
{
    return new MVDOnlineAPI(engine.settingsSection, engine.title, engine.productPrefix, "DEMO");
}

std::atomic<OnlineClientFactory> onlineClientFactory{nullptr};

}  // namespace

void setOnlineClientFactory(OnlineClientFactory factory) { onlineClientFactory.store(factory); }

void PhotoEngine::InitAILayers(ModelSystem system)
{
    std::lock_guard<std::recursive_mutex> networks(NetworkMutex());
    modelSystem = system;
    const int deviceIndex = getFromRegInt(settingsSection, "ailayersFlags", 0);
    for (const std::string& name : modelNames)
        aiLayers.push_back(new AILayers(deviceIndex, name, system));
    if (!onlineApi) {
        const OnlineClientFactory factory = onlineClientFactory.load();
        onlineApi = factory ? factory(*this) : makeDefaultOnlineClient(*this);
    }
    useGpuInGui = getFromRegInt(settingsSection, "DISABLE_GPU", 0) != 1 ? 1 : 0;
}

bool PhotoEngine::LoadModelSystem(ModelSystem)
{
    std::lock_guard<std::recursive_mutex> networks(NetworkMutex());
    if (aiLayers.empty() || !aiLayers[0])
        return false;
    if (modelData.empty())
        modelData.emplace_back();  // the place of the main model, filled by LoadModel

    int deviceCount = 0;
    aiLayers[0]->getNNEngineInformation(title.c_str(), nullptr, &deviceCount);
    const int deviceIndex = getFromRegInt(settingsSection, "ailayersFlags", 0);
    if (deviceCount <= 0) {
        // No device at all: no stored choice is at fault, and no model can
        // load. The library's own words (no platform, no usable device, no
        // kernel cache) are the cause, and they come first.
        std::string cause = aiLayers[0]->getErrorText(2048);
        while (!cause.empty() && cause.back() == '\n')
            cause.pop_back();
        if (cause.empty())
            cause = "No OpenCL device found.";
        ErrorMessage(settingsSection + " Error", cause);
        return false;
    }
    if (deviceIndex < 0 || deviceCount <= deviceIndex) {
        SetToast(kResetToastMs,
                 "Selected OpenCL device number higher than number of available devices. "
                 "Reseting to the first device.",
                 "");
        setToReg(settingsSection, "ailayersFlags", "0");
        // The fronts were opened on the stored index, which does not exist:
        // this start moves them to the first device instead of failing.
        if (deviceIndex != 0) {
            for (size_t i = 0; i < aiLayers.size() && i < modelNames.size(); ++i) {
                delete aiLayers[i];
                aiLayers[i] = new AILayers(0, modelNames[i], modelSystem);
            }
        }
    }
    deviceNames.clear();
    for (int i = 0;; ++i) {
        const char* name = aiLayers[0]->getDeviceNameByIndex(i);
        if (!name)
            break;
        deviceNames.push_back(const_cast<char*>(name));
    }

    // Element i stays the bytes of model i: an unnamed model keeps an empty place.
    for (size_t i = 1; i < modelNames.size(); ++i) {
        modelData.push_back(modelNames[i].empty()
                                ? std::vector<unsigned char>()
                                : LoadResourceToVector(modelNames[i], ModelSystemOpenCL));
    }

    try {
        char build[16] = {};
        aiLayers[0]->initializeAILayers(settingsSection.c_str(), build);
        for (size_t i = 1; i < aiLayers.size(); ++i) {
            aiLayers[i]->initializeAILayers(settingsSection.c_str(), build);
            if (i >= modelData.size() || modelData[i].empty())
                continue;
            const std::vector<unsigned char>& bytes = modelData[i];
            if (!aiLayers[i]->loadModel(reinterpret_cast<const char*>(bytes.data()),
                                        static_cast<unsigned>(bytes.size()), "", "")) {
                ErrorMessage(settingsSection + " Error",
                             "Failed to parse model " + modelNames[i] + "! Can't continue.\n" +
                                 aiLayers[i]->getErrorText(2048));
                return false;
            }
        }
        if (aiLayers[0]->getAILayersVersion("", "", false) < kMinAILayersVersion) {
            ErrorMessage(settingsSection + " Error",
                         "AILayers version is too low, please update the software");
            return false;
        }
    } catch (...) {
        ErrorMessage(title + " Error", "Plovenard error: Exception in loading net.");
        return false;
    }
    return true;
}

std::vector<unsigned char> PhotoEngine::LoadResourceToVector(std::string name, ModelSystem system)
{
    const char* type = system == ModelSystemOpenCL ? "cnn" : "pb";
    std::vector<unsigned char> bytes = loadResource(name.c_str(), type);
    if (bytes.size() < kMinModelBytes)
        SetToast(kErrorToastMs, "Failed to load model " + name + "!Can't continue.", title + " Error");
    return bytes;
}

bool PhotoEngine::LoadModel(ModelSystem system, bool force)
{
    std::lock_guard<std::recursive_mutex> networks(NetworkMutex());
    modelRevision = getFromRegInt(settingsSection, "modelrevision", 1);
    revisionInUse = modelRevision;
    getFromRegInt(settingsSection, "onlinemodel", 1);
    if (modelPending == 0)
        return false;
    if (aiLayers.empty() || !aiLayers[0] || modelNames.empty())
        return false;
    if (modelData.empty())
        modelData.emplace_back();

    std::vector<unsigned char>& bytes = modelData[0];
    if (force && !bytes.empty()) {
        // The front reads these bytes again after a device switch: unload it
        // before they go.
        try {
            aiLayers[0]->deallocateModel();
        } catch (...) {
        }
        bytes.clear();
        bytes.shrink_to_fit();
    }
    const std::string& name = modelNames[0];
    if (bytes.empty())
        bytes = LoadResourceToVector(name, system);
    if (bytes.empty()) {
        SetToast(kErrorToastMs, "Failed to load model " + name + " from resources", title + " Error");
        return false;
    }
    if (!aiLayers[0]->loadModel(reinterpret_cast<const char*>(bytes.data()),
                                static_cast<unsigned>(bytes.size()), "", "")) {
        SetToast(kErrorToastMs,
                 "Failed to parse model " + name + "!Can't continue.\n" +
                     aiLayers[0]->getErrorText(2048),
                 title + " Error");
        return false;
    }
    OnModelChanged();
    modelPending = 0;
    return true;
}

bool PhotoEngine::switchGPU(int index)
{
    if (getFromRegInt(settingsSection, "ailayersFlags", 0) == index)
        return false;
    setToReg(settingsSection, "ailayersFlags", std::to_string(index));
    return true;
}

bool PhotoEngine::disableGPU(int value)
{
    const int current = getFromRegInt(settingsSection, "DISABLE_GPU", 0);
    if (current == value)
        return false;
    const int stored = value < 0 ? (current ^ 1) : value;
    setToReg(settingsSection, "DISABLE_GPU", std::to_string(stored));
    return true;
}

bool PhotoEngine::SwitchModelRevision(int pressedDigit)
{
    if (pressedDigit < 0 || pressedDigit > 8 || NetworksLoading() || pressedDigit == modelRevision)
        return false;
    modelRevision = pressedDigit;
    SetToast(kRevisionToastMs, "Switch model to " + std::to_string(pressedDigit), "");
    setToReg(settingsSection, "modelrevision", std::to_string(pressedDigit));
    return true;
}

std::string PhotoEngine::CheckVersion(bool) { return "0"; }

// ---- networks loaded behind the window ----

void PhotoEngine::StartLoadingNetworks(ModelSystem system)
{
    if (networkLoader.joinable())
        return;
    progressFraction.store(0.0f);
    networksLoad.store(kNetworksLoading);
    // The OpenCL runtime's environment (its kernel cache folder) is set here,
    // before the loader starts: set on the loader while this thread goes on
    // to open the window, whose display connection reads the environment, it
    // crashed velk --app and --edit now and then as they started. The loader
    // finds it done; what it could not do is reported by the loader.
    openclcache::prepare();
    const ToastClock::time_point started = toasts::now();
    try {
        networkLoader = std::thread([this, system, started] { LoadNetworks(system, started); });
    } catch (...) {
        networksLoad.store(kNetworksFailed);
        throw;
    }
}

void PhotoEngine::LoadNetworks(ModelSystem system, ToastClock::time_point started)
{
    // The popup's bar moves a third at each step.
    bool loaded = false;
    RunGuarded([&] {
        InitAILayers(system);
        progressFraction.store(1.0f / 3.0f);
        if (LoadModelSystem(system)) {
            progressFraction.store(2.0f / 3.0f);
            loaded = LoadModel(system, false);
        }
    });
    // The failure's toasts are the engine's only word on it.
    if (!loaded)
        networkLoadMessages = ImGui::notifications().contentsSince(started);
    progressFraction.store(loaded ? 1.0f : 0.0f);
    networksLoad.store(loaded ? kNetworksReady : kNetworksFailed);
}

bool PhotoEngine::WaitForNetworks()
{
    if (networkLoader.joinable())
        networkLoader.join();
    return networksLoad.load() == kNetworksReady;
}

void PhotoEngine::TakeLoadedNetworks()
{
    if (!networkLoader.joinable() || NetworksLoading())
        return;
    networkLoader.join();
    std::function<bool()> action;
    action.swap(afterNetworksLoad);
    std::vector<std::string> photos;
    photos.swap(photosAfterLoad);
    if (networksLoad.load() != kNetworksReady || (action && !action())) {
        // The host says why (the start messages, or the photo that did not open).
        ChangeExitState(kExitRunning, kExitClosed);
        return;
    }
    if (!photos.empty())
        LoadMainImage(photos);
}
