// Base versions of the engine's virtual operations other than the object's
// own lifecycle, settings and window entry. Operations whose base version the
// product replaces do what the base is meant to do (nothing, or a constant);
// operations that this build does not offer yet answer with plain failure
// (false, an empty result, nothing done), never with a made-up success.
#include <iostream>

#include "ailayers/AILayers.h"
#include "engine/PhotoEngine.h"
#include "platform/parallel.h"
#include "platform/settings.h"

// ---- base versions the product refines ----

void PhotoEngine::ClearHandles() {}
void PhotoEngine::PostClearImage() {}
bool PhotoEngine::GetOutputImageMasked(image_template<float>&, bool) { return false; }
void PhotoEngine::UpdateImage(bool, void (*)(void*, float), bool) {}
bool PhotoEngine::PostLoadTexture() { return true; }

// ---- image cycle ----

void PhotoEngine::ClearImageData()
{
    // A save armed for this photo is written before the photo goes, and
    // none outlives it: its stages take whatever photo is loaded when the
    // frames run them, and " Save " followed at once by the next photo of the
    // folder wrote that photo's result over this one's file.
    try {
        WriteArmedSave();
    } catch (...) {
    }
    savePending = 0;
    try {
        StopNetProcessing();
        textureManager.AddTextureToRelease(processedTexture.exchange(nullptr));
        textureManager.AddTextureToRelease(originalTexture);
        originalTexture = nullptr;
        // While the networks load behind the window the fronts belong to
        // their loader, and no image has been tiled yet.
        if (!NetworksLoading()) {
            for (AILayers* front : aiLayers) {
                if (front)
                    front->deallocateImage();
            }
        }
        repairCompleted.store(false);
        netOutputReady.store(false);
        netOutput = image_template<float>();  // its data went with the fronts' images
        imageHandler.ReleaseData();
        targetZoom = 1.0f;
        zoomAnchored = false;  // a point of this photo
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
    if (batchState == 3) {
        // The batch run sees the cancel while it is joined; the state is reset after.
        batchState = 4;
        if (batchThread.joinable())
            batchThread.join();
        // After the join: the run saves on its own thread, and the stopped
        // file's failed save leaves no toast.
        savePending = 0;
        ImGui::ClearAllNotifications();
        ChangeExitState(kExitCancelled, kExitRunning);
        return;
    }
    savePending = 0;
    ImGui::ClearAllNotifications();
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
    // The output is fresh memory: filled side by side, its pages come in on
    // every thread at once.
    parallel::forRanges(pixels, kOutputPixelsPerThread, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const float* in = result.data + i * step;
            float* o = out.data + i * 4;
            o[0] = firstChannelOne ? 1.0f : std::max(in[0], 0.0f);
            o[1] = std::max(in[1], 0.0f);
            o[2] = std::max(in[2], 0.0f);
            o[3] = 1.0f;
        }
    });
    return true;
}
