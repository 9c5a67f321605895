// Image files in standalone mode: the main image opened by path, the ICC
// change poll of the renderer, and the staged saver that writes the result
// back with the source's metadata and profile. The editor advances the saver
// one stage per frame so the window keeps drawing; a host without a window
// runs every stage inside SaveImage.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "engine/PhotoEngine.h"
#include "engine/StageTimer.h"

namespace {

constexpr int kSaveFailedToastMs = 30000;
constexpr const char* kSaveFailedTitle = "Saving failed!";
constexpr int kSavedToastMs = 5000;  // a short confirmation
// Stages 0 to 4 and the call that ends the save.
constexpr int kMaxSaveCalls = 6;

}  // namespace

void PhotoEngine::LoadImageFromFile(std::string path)
{
    // A host's photo is the only one its editor works on.
    if (!standalone)
        return;
    // The photo opens once the networks are there.
    if (NetworksLoading()) {
        photosAfterLoad.push_back(path);
        return;
    }
    // A folder or another file that is no picture (dropped by mistake) is
    // not opened in place of the photo: the photo, and the brush work or
    // result on it not yet saved, stays.
    if (!ImageHandler::namesPicture(path)) {
        SetToast(kErrorToastMs,
                 "Failed to load image " + path + ": not a picture" +
                     (currentPath.empty() ? std::string() : "; " + currentPath + " stays open"),
                 title + " Error");
        return;
    }
    ClearImageData();
    OpenImageFile(path);
}

bool PhotoEngine::OpenImageFile(const std::string& path)
{
    if (!LoadMainTextureFromFile(path)) {
        SetToast(kErrorToastMs, "Failed to load image " + path, title + " Error");
        return false;
    }
    PrepareImage();
    return true;
}

bool PhotoEngine::LoadMainTextureFromFile(std::string path)
{
    if (!standalone)
        return false;
    if (!currentPath.empty())
        ClearImageData();
    // errorFlag is shared with the worker, so the loader reports into locals.
    bool failed = false;
    std::string error;
    bool loaded = false;
    {
        StageTimer timer("image loading");
        loaded = imageHandler.loadMainImage(path, this, failed, error);
    }
    if (failed)
        RaiseError(error);
    if (!loaded || !LoadTexture(imageHandler.image))
        return false;
    const std::string name = std::filesystem::path(path).filename().string();
    if (imageHandler.cutShort)
        AddWarning(name + (imageHandler.progressive
                               ? " is cut short: the scans missing from the file leave the picture with less "
                                 "detail, and grey where even the first one ends"
                               : " is cut short: the part of the picture missing from the file is grey"));
    // A result holds one picture: the pages after the first are not in it.
    if (imageHandler.pages > 1)
        AddWarning(name + " holds " + std::to_string(imageHandler.pages) +
                   " pictures: only the first is retouched, and the result holds it alone");
    currentPath = path;
    return true;
}

bool PhotoEngine::IsICCChanged()
{
    // The photo in the editor is shown in its own colour space, also when it
    // was opened from the batch list's strip; textures made before keep the
    // colours they were made with. Only a batch run is left out: it loads its
    // files into the engine's image (and profile) on its own thread.
    return batchState != 3 && imageHandler.iccChanged != 0;
}

void PhotoEngine::SaveImage(std::string path, bool saveAs, bool runNow,
                            void (*progress)(void*, float))
{
    saveProgressCallback = progress ? progress : ConsoleCallback;
    saveWritten = false;
    // Save writes over the file being edited; Save As asks the user for the
    // target, window-less hosts name it.
    std::string target = path;
    if (target.empty())
        target = !saveAs ? currentPath : fileDialog ? fileDialog->chooseSavePath(currentPath) : "";
    if (target.empty())
        return;
    savePath = target;
    saveStage = 0;
    savePending = 1;
    saveConfirmed = !runNow;
    saveOpensTarget = saveAs && path.empty();
    if (runNow)
        FinishSave();
}

void PhotoEngine::FinishSave()
{
    // The first stage makes the output (the whole retouching run); the rest
    // is the saving proper.
    std::optional<StageTimer> saving;
    for (int call = 0; call < kMaxSaveCalls && savePending; ++call) {
        if (saveStage == 1 && !saving)
            saving.emplace("saving");
        UpdateSave(false);
    }
}

bool PhotoEngine::WriteArmedSave()
{
    if (!savePending || batchState == 3 || exitState.load() != kExitRunning)
        return true;
    // The output is made from the network's result: a run still in flight
    // (the scale changed after the press) is waited for, not stopped, which
    // would fail the save.
    if (workerThread.joinable())
        workerThread.join();
    FinishSave();
    return saveWritten;
}

void PhotoEngine::UpdateSave(bool verbose)
{
    auto endSave = [this] {
        isProcessing.store(false);
        saveStage = -1;
        savePending = 0;
        saveConfirmed = false;
        saveOpensTarget = false;
        statusText.clear();
    };
    auto failSave = [this, &endSave](const std::string& error) {
        const std::string message = "Image not saved - " + error;
        // The toast shows it now; hosts read the text. No pending-error flag,
        // which would have the frame show it a second time.
        SetErrorText(message);
        SetToast(kErrorToastMs, message, "");
        endSave();
    };

    std::string error;
    switch (saveStage) {
    case 0:
        statusText = "Saving.. " + statusText;
        if (verbose)
            std::cout << "File: " << currentPath << "\n"
                      << "Size: " << imageHandler.image.width << "x" << imageHandler.image.height
                      << "\n";
        if (!resultImage.data) {
            SetToast(kSaveFailedToastMs,
                     "Can't save the image - image data missing. Please check that you have "
                     "enough RAM available",
                     kSaveFailedTitle);
            endSave();
            return;
        }
        // A result its format cannot hold (a photo too big for an icon, say)
        // is refused before the output run, not after it.
        if (ImageHandler::writableFormat(savePath, *maskFlag && standalone, resultImage.width, resultImage.height,
                                         error) == FIF_UNKNOWN) {
            failSave(error);
            return;
        }
        // The output is taken a band of rows at a time in the next stage.
        if (!MakeOutput(saveProgressCallback)) {
            // A run the user stopped has no output, and that is no failure.
            if (exitState.load() != kExitCancelled)
                SetToast(kSaveFailedToastMs, "Can't save the image - Failed to prepare image for saving.",
                         kSaveFailedTitle);
            endSave();
            return;
        }
        saveStage = 1;
        progressFraction.store(0.25f);
        return;
    case 1:
        if (!imageHandler.PrepareDataForSaving(
                savePath, *maskFlag && standalone, resultImage.width, resultImage.height,
                [this](size_t firstRow, size_t endRow, float* rgba) {
                    return FillOutputRows(firstRow, endRow, rgba);
                },
                "Failed to prepare image for saving.", error)) {
            failSave(error);
            return;
        }
        CountOutputBlemishes();
        saveStage = 2;
        progressFraction.store(0.5f);
        return;
    case 2:
        saveStage = 3;
        progressFraction.store(0.75f);
        return;
    case 3:
        if (!imageHandler.SaveImageICC(error)) {
            failSave(error);
            return;
        }
        saveStage = 4;
        progressFraction.store(1.0f);
        return;
    case 4:
        // The "Retouched" folder beside a photo is the engine's own: a link
        // there is refused, as one planted by another user who may write the
        // photo's folder would send the result anywhere.
        if (!imageHandler.WriteImageFile(savePath, error, savePath == RetouchedPath(currentPath))) {
            failSave(error);
            return;
        }
        saveWritten = true;
        if (saveConfirmed)
            SetToast(kSavedToastMs, "Saved " + savePath, "");
        // Only a written copy becomes the open file: a failed Save As
        // leaves the original open.
        if (saveOpensTarget)
            currentPath = savePath;
        endSave();
        return;
    default:
        progressFraction.store(saveStage * 0.25f);
        return;
    }
}
