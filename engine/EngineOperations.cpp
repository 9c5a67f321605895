// Base versions of the engine's virtual operations other than the object's
// own lifecycle, settings and window entry. Operations whose base version the
// product replaces do what the base is meant to do (nothing, or a constant);
// operations that this build does not offer yet answer with plain failure
// (false, an empty result, nothing done), never with a made-up success.
#include <iostream>

#include "ailayers/AILayers.h"
#include "engine/PhotoEngine.h"
#include "platform/settings.h"

// ---- base versions the product refines ----

void PhotoEngine::ClearHandles() {}
void PhotoEngine::PostClearImage() {}
bool PhotoEngine::GetOutputImageMasked(image_template<float>&, bool) { return false; }
void PhotoEngine::UpdateImage(bool, void (*)(void*, float), bool) {}
int PhotoEngine::LiveIcons() { return 0; }
int PhotoEngine::PutToProgress() { return 0; }
int PhotoEngine::PutToHeader() { return 0; }
int PhotoEngine::PutSecondSlider() { return 0; }
bool PhotoEngine::PostLoadTexture() { return true; }
void PhotoEngine::RightButtons(int, int) {}

// ---- image cycle ----

void PhotoEngine::ClearImageData()
{
    try {
        StopNetProcessing();
        textureManager.AddTextureToRelease(processedTexture.exchange(nullptr));
        textureManager.AddTextureToRelease(originalTexture);
        originalTexture = nullptr;
        for (AILayers* front : aiLayers) {
            if (front)
                front->deallocateImage();
        }
        repairCompleted.store(false);
        netOutputReady.store(false);
        netOutput = image_template<float>();  // its data went with the fronts' images
        imageHandler.ReleaseData();
        targetZoom = 1.0f;
        displayImage.release();
        resultImage.release();
        delete[] brushMask;
        brushMask = nullptr;
        currentPath.clear();
        PostClearImage();
    } catch (...) {
    }
}

void PhotoEngine::CancelProcessing()
{
    std::cout << "Cancel" << std::endl;
    SetExitState(kExitCancelled);
    savePending = 0;
    ImGui::ClearAllNotifications();
    if (batchState == 3) {
        // The batch run sees the cancel while it is joined; the state is reset after.
        batchState = 4;
        if (batchThread.joinable())
            batchThread.join();
        ChangeExitState(kExitCancelled, kExitRunning);
        return;
    }
    if (standalone) {
        StopNetProcessing();
        ChangeExitState(kExitCancelled, kExitRunning);
        ClearImageData();
        if (batchState == 0) {
            SetAlpha(*alpha);
            SetSecondAlpha(*secondAlpha);
        }
        return;
    }
    ChangeExitState(kExitCancelled, kExitClosed);
}

int PhotoEngine::CalcNetDownscaleK(int size)
{
    const int scaleFactor =
        getFromRegInt(settingsSection, "scaleFactor", settings::kScaleFactorDefault,
                      settings::kScaleFactorMin, settings::kScaleFactorMax);
    const float f = predictedFaceSize;
    const int automatic = f > 0.25f ? 1 : f > 0.14f ? 2 : f > 0.001f ? 3 : 1;
    const int selector = CurrentSelector();
    const int portraitClass = selector != 0 ? selector : automatic;
    if (portraitClass < 1 || portraitClass > 3)
        return 1;
    const long long d = static_cast<long long>(portraitClass) * 1000 * size / scaleFactor;
    if (d <= 0)
        return 1;
    const long long half =
        (static_cast<long long>(imageHandler.image.width) + imageHandler.image.height) / 2;
    const long long k = half / d;
    return k >= 25 ? 25 : k < 2 ? 1 : static_cast<int>(k);
}

bool PhotoEngine::GetOutputImageNonMasked(image_template<float>& out, bool firstChannelOne)
{
    const image_template<float>& result = resultImage;
    if (!result.data || !out.data)
        return false;
    if (result.channels != 3 && result.channels != 4)
        return true;
    const size_t pixels = result.pixelCount();
    const size_t step = static_cast<size_t>(result.channels);
    for (size_t i = 0; i < pixels; ++i) {
        const float* in = result.data + i * step;
        float* o = out.data + i * 4;
        o[0] = firstChannelOne ? 1.0f : std::max(in[0], 0.0f);
        o[1] = std::max(in[1], 0.0f);
        o[2] = std::max(in[2], 0.0f);
        o[3] = 1.0f;
    }
    return true;
}

// ---- not offered by this build yet: plain failure ----

bool PhotoEngine::LoadBatchTextureFromFile(BatchImage*) { return false; }
void PhotoEngine::AddImages() {}
void PhotoEngine::LoadMainImage(std::vector<std::string>) {}
void PhotoEngine::StartBatching() {}
void PhotoEngine::ShowBatchInterface() {}
bool PhotoEngine::RadioFaceSize() { return false; }
void PhotoEngine::PostWindowRender() {}
void PhotoEngine::PutFirstSlider(int) {}
bool PhotoEngine::ShowResolutionSelector() { return false; }
void PhotoEngine::ShowProgressWindow() {}
void PhotoEngine::ShowSettings() {}
void PhotoEngine::ShowMainImageEditor(int, int, int) {}
void PhotoEngine::ShowNotHappyButton() {}
void PhotoEngine::WindowToImage(float, float) {}
void PhotoEngine::CalcScrollX(float, float, float, float, int, int) {}
void PhotoEngine::CalcScrollY(float, float, float, float, int, int) {}
void PhotoEngine::PrepareResources() {}
void PhotoEngine::ShowBatchMenu(int) {}
void PhotoEngine::ShowBatchImages(int, int, int) {}
void PhotoEngine::LoadMainWindow(int, int) {}
void PhotoEngine::ShowImages(int, int) {}
void PhotoEngine::RenderLoginDialog() {}
std::string PhotoEngine::GetAboutMessage() { return {}; }
void PhotoEngine::ToolsButtons() {}
void PhotoEngine::UpdateBrush(int, int, bool) {}
void PhotoEngine::DisableTranslate() {}
