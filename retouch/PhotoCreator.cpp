#include "retouch/PhotoCreator.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/ImageHandler.h"
#include "engine/StageTimer.h"
#include "platform/parallel.h"
#include "platform/settings.h"
#include "retouch/blemish_fill.h"
#include "retouch/image_operations.h"
#include "retouch/pipeline_stages.h"

namespace {
const char* const kNoBufferText = "Velk Failed to process image: not enough RAM for buffer";
}

PhotoCreator::PhotoCreator(bool standaloneMode)
{
    title = "Morvalinde Velk";
    productName = title;
    settingsSection = title;
    modelNames = {"Velk", "regression_facesize"};
    firstSliderLabel = "Sensitivity";
    secondSliderLabel = "Moles";
    maskLabel = "Make Mask";
    standalone = standaloneMode ? 1 : 0;
    secondAlphaValue = 0.0f;
    secondAlpha = &secondAlphaValue;
    *alpha = 1.0f;
    defaultAlpha[0] = 1.0f;
    defaultAlpha[1] = 0.0f;
    secondAlphaMax = 100.0f;
}

PhotoCreator::~PhotoCreator()
{
    // The worker runs this class's UpdateImage: it ends before the members
    // go. The base destructor's clear no longer reaches PostClearImage here.
    EndWorker();
    labelMap.release();
}

bool PhotoCreator::AllocateArrays()
{
    labelMap.release();
    lowBand.release();
    blockThreshold.reset();
    resultChangedKnown = false;
    displayShowsResult = false;
    displayStale.clear();
    const image_template<float>& photo = imageHandler.image;
    if (photo.width > 0 && photo.height > 0 && photo.pixelCount() <= kMaxImagePixels &&
        labelMap.allocate(photo.width, photo.height, 1))
        labelMap.data[labelMap.pixelCount()] = 0;  // the fill's row continuation may read it
    return PhotoEngine::AllocateArrays();
}

void PhotoCreator::PostClearImage()
{
    labelMap.release();
    lowBand.release();
    blockThreshold.reset();
    resultChangedKnown = false;
    displayShowsResult = false;
    displayStale.clear();
}

bool PhotoCreator::MaskedOutputPossible() const
{
    const image_template<float>& photo = imageHandler.image;
    return labelMap.data && labelMap.width >= 1 && labelMap.height >= 1 && resultImage.data && brushMask &&
           photo.width == labelMap.width && photo.height == labelMap.height;
}

// Pixels [begin, end) of the masked output: the result's colour (R as 1.0
// when asked), coverage 1.0 where a blemish was retouched and the brush left
// the effect on, else 0.
void PhotoCreator::FillMasked(bool firstChannelOne, size_t begin, size_t end, float* o) const
{
    const float* rgb = resultImage.data + begin * 3;
    for (size_t i = begin; i < end; ++i, rgb += 3, o += 4) {
        o[0] = firstChannelOne ? 1.0f : rgb[0];
        o[1] = rgb[1];
        o[2] = rgb[2];
        o[3] = labelMap.data[i] != 0 && brushMask[i] == 255 ? 1.0f : 0.0f;
    }
}

bool PhotoCreator::GetOutputImageMasked(image_template<float>& out, bool firstChannelOne)
{
    if (!out.data || !MaskedOutputPossible())
        return false;
    parallel::forRanges(imageHandler.image.pixelCount(), kOutputPixelsPerThread, [&](size_t begin, size_t end) {
        FillMasked(firstChannelOne, begin, end, out.data + begin * 4);
    });
    CountOutputBlemishes();
    return true;
}

bool PhotoCreator::MakeOutput(void (*progress)(void*, float))
{
    imageHandler.output.release();
    return RunForOutput(progress) && MaskedOutputPossible();
}

bool PhotoCreator::FillOutputRows(size_t firstRow, size_t endRow, float* rgba)
{
    if (!MaskedOutputPossible() || endRow > static_cast<size_t>(labelMap.height))
        return false;
    const size_t width = static_cast<size_t>(labelMap.width);
    FillMasked(false, firstRow * width, endRow * width, rgba);
    return true;
}

void PhotoCreator::CountOutputBlemishes()
{
    if (!MaskedOutputPossible())
        return;
    // Each label under the coverage is one retouched blemish. The mark's
    // value (never assigned as a label) is left only where no blemish
    // reached a mark, which nothing filled. Each range notes the labels it
    // saw.
    std::mutex seenLock;
    std::vector<bool> seen;
    parallel::forRanges(labelMap.pixelCount(), kOutputPixelsPerThread, [&](size_t begin, size_t end) {
        std::vector<bool> local;
        for (size_t i = begin; i < end; ++i) {
            const BlemishLabel label = labelMap.data[i];
            if (label == 0 || label == kMarkedPixel || brushMask[i] != 255)
                continue;
            if (label >= local.size())
                local.resize(std::max<size_t>(size_t(label) + 1, local.size() * 2), false);
            local[label] = true;
        }
        const std::lock_guard<std::mutex> hold(seenLock);
        if (local.size() > seen.size())
            seen.resize(local.size(), false);
        for (size_t l = 0; l < local.size(); ++l)
            if (local[l])
                seen[l] = true;
    });
    outputBlemishes = static_cast<int>(std::count(seen.begin(), seen.end(), true));
}

RunParameters PhotoCreator::CaptureRunParameters()
{
    RunParameters run = PhotoEngine::CaptureRunParameters();
    run.dragging = run.dragging || secondSliderDragging;
    return run;
}

void PhotoCreator::UpdateImage(bool preview, void (*progress)(void*, float), bool force)
{
    // 1. Nothing while a worker run is active (unless this is it), nothing
    //    without the buffers.
    if (runningThreads.load() > 0 && !force)
        return;
    const image_template<float>& photo = imageHandler.image;
    if (photo.empty() || !resultImage.data || !brushMask || !labelMap.data || !displayImage.data)
        return;
    RunParameters run = TakeRunParameters();
    ActiveRun active(this, &run);

    // 2. First run of an image: the network's map, high-passed.
    const bool firstRun = !netOutputReady.load();
    if (firstRun) {
        // The window's re-runs (sliders, brush) refine a network result.
        // After a pass that failed they would repeat it on the window's
        // thread at every slider or brush step, each time with its error; the
        // worker and a host's output try it again.
        if (preview && !force && networkPassFailed.load())
            return;
        // A new map voids the repair made from the old one, whether or not
        // this pass succeeds.
        repairCompleted.store(false);
        progressCallback = progress;
        if (!processModelTiles(kTile, kOverlap, false, nullptr)) {
            networkPassFailed.store(true);
            return;
        }
        if (netOutput.width != photo.width || netOutput.height != photo.height) {
            netOutput = image_template<float>();
            RaiseError("Failed to process image");
            networkPassFailed.store(true);
            isProcessing.store(false);
            return;
        }
        netOutputChannels.store(netOutput.channels);
        blockThreshold.reset();  // a new map
        bool highPassed = false;
        {
            StageTimer timer("high-pass");
            highPassed = pipeline::highPassProbabilityMap(netOutput);
        }
        if (!highPassed) {
            RaiseError(kNoBufferText);
            networkPassFailed.store(true);
            isProcessing.store(false);
            return;
        }
        networkPassFailed.store(false);
    }

    bool found = false;
    bool stagesDone = false;
    {
        StageTimer timer("threshold and fill");
        stagesDone = RunStages(run, preview, found);
    }
    if (!stagesDone) {
        if (firstRun)
            isProcessing.store(false);
        return;
    }

    // 11. The display texture (only a window has one).
    if (metalDevice)
        EnsureDisplayCopy();
    LoadTextureFromBytesLocal(displayImage.data, processedTexture, displayImage.width,
                              displayImage.height);

    // 12. End of a first run.
    if (firstRun) {
        isProcessing.store(false);
        netOutputReady.store(true);
        if (!found)
            SetToast(20000, "Retouching error: No blemishes found.", "");
    }
}

bool PhotoCreator::RunStages(const RunParameters& run, bool preview, bool& found)
{
    const image_template<float>& photo = imageHandler.image;
    const size_t pixels = photo.pixelCount();
    const unsigned char* mask = run.brushMask && run.brushMaskSize == pixels ? run.brushMask.get() : brushMask;

    // 4-7. Probability map (the moles channel mixed in), threshold.
    const float threshold = pipeline::blemishThreshold(run.sensitivity);
    found = blockThreshold.run(netOutput, run.moles, threshold, labelMap);

    // 8-9. While the user edits: the false-colour preview, result untouched.
    if (run.dragging || (run.tool != 0 && preview)) {
        EnsureDisplayCopy();
        pipeline::paintFalseColourPreview(photo, netOutput, labelMap, mask, displayImage);
        displayShowsResult = false;
        return true;
    }

    // 10. The full repair.
    repairCompleted.store(false);
    // The result starts as the photo (its spare pixel included): after an
    // earlier repair of the same buffers only what that repair changed is
    // copied back.
    if (resultChangedKnown) {
        const size_t stride = static_cast<size_t>(photo.width) * 3;
        for (const math_utils::Rect& box : resultChanged) {
            const size_t x0 = static_cast<size_t>(std::max(box.minX, 0));
            const size_t x1 = static_cast<size_t>(std::min(box.maxX, photo.width));
            if (x1 <= x0 || box.maxY <= box.minY)
                continue;
            const size_t y0 = static_cast<size_t>(std::max(box.minY, 0));
            const size_t y1 = static_cast<size_t>(std::min(box.maxY, photo.height));
            const size_t rowsPerThread = std::max<size_t>(1, kOutputPixelsPerThread / (x1 - x0));
            parallel::forRanges(y1 > y0 ? y1 - y0 : 0, rowsPerThread, [&](size_t begin, size_t end) {
                for (size_t y = y0 + begin; y < y0 + end; ++y)
                    std::memcpy(resultImage.data + y * stride + x0 * 3, photo.data + y * stride + x0 * 3,
                                (x1 - x0) * 3 * sizeof(float));
            });
        }
        std::memcpy(resultImage.data + pixels * 3, photo.data + pixels * 3, 3 * sizeof(float));
        noteResultChanges();
    } else {
        displayShowsResult = false;
        parallel::forRanges(pixels + 1, kOutputPixelsPerThread, [&](size_t begin, size_t end) {
            std::memcpy(resultImage.data + begin * 3, photo.data + begin * 3,
                        (end - begin) * 3 * sizeof(float));
        });
    }
    resultChanged.clear();
    resultChangedKnown = true;
    const std::string modeText = getFromReg(settingsSection, "textureMode", "1") + "1";
    const int textureMode = modeText[0] - '0';
    // The window's runs keep the low band for the next one. A host's output
    // run uses what the window's runs left, but keeps nothing: its memory is
    // given back before the output copy is made.
    const bool keepLowBand = preview || !lowBand.empty();
    const bool repaired = velkMask(photo.data, resultImage.data, labelMap, photo.width,
                                   photo.height, run.sensitivity, textureMode,
                                   keepLowBand ? &lowBand : nullptr, &resultChanged);
    if (!preview)
        lowBand.release();
    if (!repaired) {
        RaiseError(kNoBufferText);
        return false;
    }
    resultChanged.push_back(pipeline::blendWithBrushMask(photo, mask, resultImage));
    repairCompleted.store(true);
    if (preview) {
        // Display pixels away from what changed since the display was made
        // from the result stay as they are.
        noteResultChanges();
        EnsureDisplayCopy();
        if (displayShowsResult)
            ResizeImageForDisplay34(resultImage, displayImage, displayStale);
        else
            ResizeImageForDisplay34(resultImage, displayImage);
        displayShowsResult = true;
        displayStale.clear();
    }
    // A run that leaves the display alone needs no note of its changes: the
    // next run copies the photo back over them and notes them then.
    return true;
}

void PhotoCreator::noteResultChanges()
{
    if (!displayShowsResult)
        return;
    // Runs that never update the display (a host's) would let the list grow:
    // beyond a photo's worth of blemishes the whole display is made again.
    if (displayStale.size() + resultChanged.size() > kMaxStaleDisplayBoxes) {
        displayShowsResult = false;
        displayStale.clear();
        return;
    }
    displayStale.insert(displayStale.end(), resultChanged.begin(), resultChanged.end());
}
