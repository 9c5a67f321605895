// The engine's processing road: adopting an image with its working buffers,
// the display copy, the face-size estimate and the network downscale factor,
// the tiled network pass with progress and cancel, the worker handshake with
// the editor window, and the output the hosts take.
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include "ailayers/AILayers.h"
#include "engine/PhotoEngine.h"
#include "engine/StageTimer.h"
#include "platform/large_buffer.h"
#include "platform/parallel.h"
#include "platform/settings.h"

namespace {

// Longer side of the display copy.
constexpr int kDisplayCap = 3000;
// Input side of the face-size network.
constexpr int kFaceInputSide = 256;
// The engine's own text size limit when it asks a front for its error text.
constexpr int kErrorTextCode = 2048;

// Block [begin, end) of source rows or columns that target index i of n covers
// in a source of `size`: [i*size/n, (i+1)*size/n), an end of 0 counting as 1.
// A block that covers nothing (target larger than source) stands for the
// nearest source index.
void blockOf(int64_t i, int64_t n, int64_t size, int64_t& begin, int64_t& end)
{
    begin = (i * size) / n;
    end = std::max<int64_t>(((i + 1) * size) / n, 1);
    if (end <= begin) {
        begin = std::min(begin, size - 1);
        end = begin + 1;
    }
}

// Plain mean of the RGB values of each block of src into dst (tw x th pixels
// of dstChannels values: RGB, or RGB and alpha 1.0).
void areaAverage(const image_template<float>& src, float* dst, int tw, int th, int dstChannels)
{
    const int64_t W = src.width, H = src.height;
    const size_t sc = static_cast<size_t>(src.channels);
    // Target rows are independent: averaged side by side.
    const size_t sourcePixelsPerRow =
        static_cast<size_t>(std::max<int64_t>(W, 1) * std::max<int64_t>(1, (H + th - 1) / std::max(th, 1)));
    const size_t rowsPerThread = std::max<size_t>(1, kOutputPixelsPerThread / sourcePixelsPerRow);
    parallel::forRanges(size_t(std::max(th, 0)), rowsPerThread, [&](size_t firstRow, size_t endRow) {
        for (int64_t j = int64_t(firstRow); j < int64_t(endRow); ++j) {
            int64_t y0, y1;
            blockOf(j, th, H, y0, y1);
            for (int64_t i = 0; i < tw; ++i) {
                int64_t x0, x1;
                blockOf(i, tw, W, x0, x1);
                double sum[3] = {0, 0, 0};
                for (int64_t y = y0; y < y1; ++y) {
                    const float* row = src.data + static_cast<size_t>(y * W) * sc;
                    for (int64_t x = x0; x < x1; ++x)
                        for (size_t c = 0; c < 3; ++c)
                            sum[c] += row[static_cast<size_t>(x) * sc + c];
                }
                const double count = static_cast<double>((y1 - y0) * (x1 - x0));
                float* out = dst + static_cast<size_t>(j * tw + i) * static_cast<size_t>(dstChannels);
                for (size_t c = 0; c < 3; ++c)
                    out[c] = static_cast<float>(sum[c] / count);
                if (dstChannels == 4)
                    out[3] = 1.0f;
            }
        }
    });
}

// Which run parameters the current thread's UpdateImage works with, so that
// CalcNetDownscaleK inside a worker run uses the run's portrait scale rather
// than reading the selector the window is writing.
thread_local const PhotoEngine* runEngine = nullptr;
thread_local const RunParameters* runOfThread = nullptr;
// The engine whose processing worker this thread is (null on other threads).
thread_local const PhotoEngine* workerOfThread = nullptr;

}  // namespace

// ---- run parameters ----

RunParameters PhotoEngine::CaptureRunParameters()
{
    RunParameters p;
    p.sensitivity = *alpha;
    p.moles = *secondAlpha;
    p.selector = *resolutionSelector;
    p.tool = tool;
    p.dragging = sliderDragging != 0;
    const image_template<float>& photo = imageHandler.image;
    if (brushMask && !photo.empty()) {
        const size_t pixels = photo.pixelCount();
        p.brushMask.reset(new unsigned char[pixels]);  // throws, as a failed copy must: no run is counted
        p.brushMaskSize = pixels;
        large_buffer::adviseHugePages(p.brushMask.get(), pixels);
        unsigned char* copy = p.brushMask.get();
        parallel::forRanges(pixels, kOutputPixelsPerThread, [&](size_t begin, size_t end) {
            std::memcpy(copy + begin, brushMask + begin, end - begin);
        });
    }
    return p;
}

RunParameters PhotoEngine::TakeRunParameters()
{
    if (workerOfThread == this && workerParametersReady) {
        workerParametersReady = false;
        return std::move(workerParameters);
    }
    return CaptureRunParameters();
}

ActiveRun::ActiveRun(const PhotoEngine* engine, const RunParameters* parameters)
    : previousEngine(runEngine), previousRun(runOfThread)
{
    runEngine = engine;
    runOfThread = parameters;
}

ActiveRun::~ActiveRun()
{
    runEngine = previousEngine;
    runOfThread = previousRun;
}

int PhotoEngine::CurrentSelector() const
{
    if (runEngine == this && runOfThread)
        return runOfThread->selector;
    return *resolutionSelector;
}

// ---- image adoption ----

bool PhotoEngine::LoadTexture(image_template<float>& image)
{
    StopNetProcessing();
    netOutputReady.store(false);
    repairCompleted.store(false);
    faceSizePredicted = 0;
    isProcessing.store(true);

    // Adopted even when refused below: ClearImageData frees it.
    imageHandler.image = image;
    faceInputWidth = faceInputHeight = kFaceInputSide;

    const int w = image.width, h = image.height;
    if (w > kDisplayCap || h > kDisplayCap) {
        displayScale = static_cast<float>(kDisplayCap) / static_cast<float>(std::max(w, h));
        // At least a pixel: a very long, thin photo must not lose its display.
        displayWidth = std::max(1, static_cast<int>(static_cast<float>(w) * displayScale));
        displayHeight = std::max(1, static_cast<int>(displayScale * static_cast<float>(h)));
    } else {
        displayScale = 1.0f;
        displayWidth = w;
        displayHeight = h;
    }

    if (image.empty() || image.channels != 3 || !AllocateArrays()) {
        SetErrorTextIfEmpty("Morvalinde RAM allocation failed");
        errorFlag.store(1);
        isProcessing.store(false);
        return false;
    }

    if (usesResolution) {
        StageTimer timer("face size");
        predictedFaceSize = FaceSizePredict();
        downscaleK = CalcNetDownscaleK(netSize);
    }

    displayCopyPending.store(true);
    return PostLoadTexture();
}

bool PhotoEngine::AllocateArrays()
{
    const image_template<float>& photo = imageHandler.image;
    const size_t pixels = photo.pixelCount();
    const bool sizeAccepted = photo.width > 0 && photo.height > 0 && pixels <= kMaxImagePixels &&
                              displayWidth > 0 && displayHeight > 0;

    delete[] brushMask;
    brushMask = nullptr;
    resultImage.release();
    displayImage.release();
    if (sizeAccepted) {
        brushMask = new (std::nothrow) unsigned char[pixels];
        large_buffer::adviseHugePages(brushMask, pixels);
        // Two spare pixels: the fill uses the first as a zero neighbour.
        resultImage.data = new (std::nothrow) float[(pixels + 2) * 3];
        large_buffer::adviseHugePages(resultImage.data, (pixels + 2) * 3 * sizeof(float));
        if (resultImage.data) {
            resultImage.width = photo.width;
            resultImage.height = photo.height;
            resultImage.channels = 3;
        }
        displayImage.allocate(displayWidth, displayHeight, 4);
    }
    if (brushMask && resultImage.data && displayImage.data) {
        std::memset(brushMask, 255, pixels);
        ForgetBrushPoints();
        return true;
    }
    RaiseError("Not enough RAM to process the image!");
    return false;
}

bool PhotoEngine::EnsureDisplayCopy()
{
    const image_template<float>& photo = imageHandler.image;
    if (photo.empty() || !displayImage.data)
        return false;
    // At equal sizes every block is one pixel, an exact copy.
    if (displayCopyPending.exchange(false))
        areaAverage(photo, displayImage.data, displayImage.width, displayImage.height, 4);
    return true;
}

void PhotoEngine::PrepareImage()
{
    if (imageHandler.image.empty())
        return;
    StopNetProcessing();
    EnsureDisplayCopy();
    if (metalDevice && displayImage.data) {
        LoadTextureFromBytesLocal(displayImage.data, processedTexture, displayImage.width,
                                  displayImage.height);
        LoadTextureFromBytesLocal(displayImage.data, &originalTexture, displayImage.width,
                                  displayImage.height);
    }
    StartNetProcessingInThread();
}

// ---- portrait scale ----

float PhotoEngine::FaceSizePredict()
{
    if (modelNames.size() < 2 || modelNames[1].empty())
        return 0.0f;
    if (aiLayers.size() < 2 || aiLayers[1] == nullptr)
        return -1.0f;
    const std::string setting = getFromReg(settingsSection, "faceSize", "1");
    const char mode = setting.empty() ? '1' : setting[0];
    if (faceSizePredicted)
        return mode == '1' ? -1.0f : 0.0f;

    const image_template<float>& photo = imageHandler.image;
    if (photo.empty() || photo.channels < 3)
        return -1.0f;
    // A network whose file the bundle lacks was never loaded: running it would
    // only fail on every device and blame the OpenCL drivers.
    if (modelData.size() > 1 && modelData[1].empty()) {
        AddWarning("The face-size network " + modelNames[1] +
                   " is missing from the bundle's resources; the portrait scale is taken as a close-up");
        return -1.0f;
    }
    image_template<float> input(kFaceInputSide, kFaceInputSide, 3);
    if (input.empty())
        return -1.0f;
    areaAverage(photo, input.data, kFaceInputSide, kFaceInputSide, 3);

    AILayers* front = aiLayers[1];
    float* output = nullptr;
    try {
        const std::unique_lock<std::recursive_mutex> networks = WaitForNetworkTurn();
        if (!networks.owns_lock()) {
            input.release();
            return -1.0f;  // stopped while it waited: no estimate and no warning
        }
        output = front->predictFloat(input.data, kFaceInputSide, kFaceInputSide, 3, false, true);
    } catch (...) {
        SetExitState(kExitFatal);
        input.release();
        return -1.0f;
    }
    input.release();
    const std::string frontError = front->getErrorText(kErrorTextCode);
    if (output && frontError.empty()) {
        SetErrorText(frontError);
        faceSizePredicted = 1;
        return mode == '1' ? output[0] : 0.0f;
    }
    // Without an estimate the run goes on at the close-up scale and writes a
    // complete result: a warning, not an error that would make the host take
    // the written result for a failure.
    std::string text = "Failed to process image for face size";
    if (!frontError.empty())
        text += ": " + frontError;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    AddWarning(text + "; the portrait scale is taken as a close-up");
    return -1.0f;
}

// ---- tiled network pass ----

bool pluginProgressCallback(void* engine, float percent)
{
    if (engine == nullptr)
        return false;
    PhotoEngine* e = static_cast<PhotoEngine*>(engine);
    e->progressFraction.store(percent / 100.0f);
    if (e->progressCallback)
        e->progressCallback(engine, percent * 0.98f + 1.0f);
    const uint32_t state = e->exitState.load();
    return (state != kExitRunning && state != kExitApplyPending) || e->stopRequested.load() ||
           e->hostClosing.load();
}

namespace {

// The progress popup's bar within the tiles: a photo of one tile would
// otherwise show an empty bar for the whole network pass.
void withinTileProgress(void* engine, float percent)
{
    static_cast<PhotoEngine*>(engine)->progressFraction.store(percent / 100.0f);
}

}  // namespace

bool PhotoEngine::processModelTiles(int tile, int overlap, bool negate, image_template<float>* image)
{
    if (netOutputReady.load())
        return true;
    const int k = CalcNetDownscaleK(netSize);
    netOutput = image_template<float>();
    const image_template<float> source = image ? *image : imageHandler.image;
    AILayers* front = aiLayers.empty() ? nullptr : aiLayers[0];

    try {
        if (front && (source.width > 4 || source.height > 4)) {
            const std::unique_lock<std::recursive_mutex> networks = WaitForNetworkTurn();
            if (!networks.owns_lock()) {
                isProcessing.store(false);
                return false;  // stopped while it waited: no run, no error
            }
            StageTimer timer("network by tiles");
            // Only a window shows the bar, and telling it waits for every
            // layer on the device.
            front->setWithinTileProgress(metalDevice ? withinTileProgress : nullptr, this);
            netOutput = front->predictByTilesImageFloat(source, tile, tile - overlap,
                                                        negate ? -k : k, pluginProgressCallback,
                                                        this);
            front->setWithinTileProgress(nullptr, nullptr);
        }
    } catch (const std::exception& e) {
        netOutput = image_template<float>();
        SetExitState(kExitFatal);
        std::string reason = front->getErrorText(kErrorTextCode);
        if (reason.empty())
            reason = e.what();
        SetToast(30000, (title + "Fatal error: " + reason).c_str(), " Fatal error");
        // Hosts without the editor window see no toast: the text tells them too.
        RaiseError(reason + "\nFailed to process image");
        isProcessing.store(false);
        return false;
    }

    const uint32_t state = exitState.load();
    if ((state == kExitRunning || state == kExitApplyPending) && !netOutput.empty())
        return true;
    netOutput = image_template<float>();
    if (netOutputReady.load())
        return false;
    const std::string frontError = front ? front->getErrorText(kErrorTextCode) : std::string();
    const std::string text = frontError + "Failed to process image";
    // A run cut short on purpose (cancel, reload, a stop request) is no error.
    if (state != kExitCancelled && state != kExitReloading && !stopRequested.load() &&
        !hostClosing.load())
        RaiseError(text);
    else
        SetErrorText(text);
    isProcessing.store(false);
    return false;
}

// ---- worker ----

void PhotoEngine::StartNetProcessingInThread()
{
    if (runningThreads.load() >= 1)
        return;
    rerunRequested = 0;
    StopNetProcessing();
    // The window keeps changing sliders, tools and the mask while the worker
    // runs: the run works on what they were when it started. Captured first,
    // so that running out of memory here leaves no run counted.
    workerParameters = CaptureRunParameters();
    workerParametersReady = true;
    isProcessing.store(true);
    netOutputReady.store(false);
    runningThreads.fetch_add(1);
    try {
        workerThread = std::thread([this] {
            workerOfThread = this;
            RunGuarded([this] { UpdateImage(true, nullptr, true); });
            // An Apply that waited for this run: with a network result the
            // output can be made, else the editor stays open with the error.
            if (netOutputReady.load())
                ChangeExitState(kExitApplyPending, kExitApplied);
            else
                ChangeExitState(kExitApplyPending, kExitRunning);
            runningThreads.fetch_sub(1);
            isProcessing.store(false);
        });
    } catch (const std::system_error&) {
        workerParametersReady = false;
        runningThreads.fetch_sub(1);
        isProcessing.store(false);
        throw;
    }
}

void PhotoEngine::StopNetProcessing()
{
    if (!workerThread.joinable())
        return;
    // Ask the run to stop first, so the join does not wait out every tile.
    stopRequested.store(true);
    workerThread.join();
    stopRequested.store(false);
}

void PhotoEngine::ReUpdateImage(bool resetNetwork)
{
    SetExitState(kExitReloading);
    StopNetProcessing();
    LoadModel(modelSystem, true);
    ChangeExitState(kExitReloading, kExitRunning);
    if (!imageHandler.image.empty()) {
        if (resetNetwork)
            netOutputReady.store(false);
        StartNetProcessingInThread();
    }
}

// ---- output ----

bool PhotoEngine::RunForOutput(void (*progress)(void*, float))
{
    UpdateImage(false, progress, false);
    if (progress)
        progress(this, 99.0f);
    addOneToRegInt(settingsSection, "reluindex");

    // Only a completed repair is an output: after a failed or cancelled pass
    // resultImage holds nothing the host may write into the photo.
    const uint32_t state = exitState.load();
    return resultImage.data && repairCompleted.load() && state != kExitFatal && state != kExitCancelled;
}

bool PhotoEngine::GetOutputImage(image_template<float>& out, void (*progress)(void*, float),
                                 bool masked)
{
    if (!RunForOutput(progress))
        return false;
    // A buffer the caller already holds at the output's size is filled as it
    // is: the fill writes every value, and a fresh one of hundreds of
    // megabytes costs more to page in than the copy itself.
    const bool sized = out.data && out.width == resultImage.width &&
                       out.height == resultImage.height && out.channels == 4;
    if (!sized && !out.allocate(resultImage.width, resultImage.height, 4))
        return false;
    if (masked)
        return GetOutputImageMasked(out, false);
    return GetOutputImageNonMasked(out, false);
}

bool PhotoEngine::MakeOutput(void (*progress)(void*, float))
{
    image_template<float>& out = imageHandler.output;
    if (out.allocate(resultImage.width, resultImage.height, 4) && GetOutputImage(out, progress, true))
        return true;
    out.release();
    return false;
}

bool PhotoEngine::FillOutputRows(size_t firstRow, size_t endRow, float* rgba)
{
    const image_template<float>& out = imageHandler.output;
    if (!out.data || out.channels < 4 || endRow > static_cast<size_t>(out.height))
        return false;
    const size_t width = static_cast<size_t>(out.width);
    const size_t stride = static_cast<size_t>(out.channels);
    for (size_t i = firstRow * width; i < endRow * width; ++i, rgba += 4)
        std::memcpy(rgba, out.data + i * stride, 4 * sizeof(float));
    return true;
}
