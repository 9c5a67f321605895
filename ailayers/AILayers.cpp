/*
 * Wraps one ModelLogic behind the AILayers interface. The plain predict calls pass buffers
 * straight to it, while the tiled calls split an image into overlapping tiles, reduce each by the
 * scale factor, run the network on it, and enlarge and copy back only the tile's central block.
 * The float run gets its tile geometry and per-tile work from TileRunner and stores its result in
 * tiledOutput_; the 8-bit run reuses that geometry but builds its own tiles and writes
 * byteOutput_. Failures append to errorText_, which getErrorText hands out once and then clears,
 * and a process-wide counter admits one float tiled run at a time.
 */
#include "ailayers/AILayers.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "NNInference/diagnostic_log.h"
#include "NNInference/error_reporting.h"
#include "ailayers/model_logic_factory.h"
#include "ailayers/resampling.h"
#include "platform/parallel.h"
#include "platform/settings.h"

namespace {

// Name of the diagnostic log that log() appends to; it is written only when the logging setting
// read by initializeAILayers is non-zero.
constexpr const char* kLogFile = "ailayers.log";
// Settings section for the logging switch, the tilessplit run counter and the Device entry written
// after each complete float run.
constexpr const char* kSection = "AILayers";
// Appended to errorText_ when the first tile's input cannot be allocated; the log line for that
// case is a separate literal without the trailing newline.
constexpr const char* kNotEnoughRam =
    "Not enough RAM to process the image. Please try to downscale the image or add more RAM\n";

// Tiled runs in progress over all objects of the process: 0 or 1.
std::atomic<int> enterCount{0};

// Constructing std::string from a null pointer is undefined, so null becomes the empty string
// here.
std::string text(const char* s)
{
    return s ? std::string(s) : std::string();
}

// A working image that the run owns; released on every way out of the run.
struct OwnedImage {
    // Copying is deleted so that exactly one destructor releases the buffer; a copy would release
    // it twice.
    image_template<float> image;
    OwnedImage() = default;
    OwnedImage(const OwnedImage&) = delete;
    OwnedImage& operator=(const OwnedImage&) = delete;
    ~OwnedImage() { image.release(); }
};

// Admits one tiled run at a time and lets it go on every way out.
class RunGuard {
public:
    // Claims the slot by swapping enterCount from 0 to 1 atomically. If another run already holds
    // it the swap fails and AILayersException is thrown, so the second caller gets no result
    // rather than waiting.
    RunGuard()
    {
        int expected = 0;
        if (!enterCount.compare_exchange_strong(expected, 1))
            throw AILayersException();
    }
    // Resets to 0 unconditionally; only a guard whose constructor succeeded is ever destroyed, so
    // this never frees a slot held by another run.
    ~RunGuard() { enterCount.store(0); }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;
};

// A failure of the run with the text that goes into the object's error text
// and the diagnostic line (empty: none).
struct RunFailure {
    // Appended to errorText_ by runTiles' fail; when empty nothing is added, as on a cancelled
    // run.
    std::string errorText;
    // Written to the diagnostic log only when non-empty; it may differ from errorText, e.g. by
    // lacking the trailing newline.
    std::string logLine;
};

// Refusals of arguments the tile geometry cannot work with; empty when fine.
// An empty image is refused rather than run through no tiles: such a run would
// count as complete and hand back the previous image's output as its result.
std::string tileArgumentError(const image_template<float>& image, int tile, int step, int scale)
{
    if (image.width <= 0 || image.height <= 0 || image.channels <= 0 || !image.data)
        return "AILayers error: empty image, nothing to predict\n";
    // The overlap tile - step becomes the margin, so the tile must be at least as large as the
    // step: tile 128 with step 160 is refused, and scale 0 gives no reduction factor.
    if (step < 1 || tile < step || scale == 0)
        return "AILayers error: invalid tiling (tile " + std::to_string(tile) + ", step " +
               std::to_string(step) + ", scale " + std::to_string(scale) + ")\n";
    const long long k = scale < 0 ? -static_cast<long long>(scale) : scale;
    // tilePx = tile * |scale| is later held in an int, so it must fit: tile 2^30 at scale -4 gives
    // 2^32 and is refused.
    if (static_cast<long long>(tile) * k > INT_MAX)
        return "AILayers error: tile of " + std::to_string(tile) + " pixels at factor " +
               std::to_string(k) + " is too large\n";
    return "";
}

// Geometry and per-tile work shared by the float and the 8-bit runs. Each
// tile is reduced straight from the image with clamped indices (no tile-sized
// copy at image scale) and only its kept block is enlarged, into the place
// the caller names. Values equal those of the plain algorithm: edge-replicated
// tile, box reduction, bilinear enlargement of the whole tile, block copy.
class TileRunner {
public:
    // All geometry is in image pixels. With tile 256, step 192 and scale -2, k is 2, stepPx 384,
    // the tile covers 512 pixels and margin is 64 on each side. rows and cols round up, so a
    // 1000-pixel width gives (1000 + 383) / 384 = 3 columns, the last one partial. residual_ is
    // set only for a negative scale with k of 2 or more.
    TileRunner(const image_template<float>& image, int tile, int step, int scale)
        : image_(image), tile_(tile), k_(scale < 0 ? -scale : scale), residual_(scale < 0 && k_ >= 2)
    {
        stepPx = static_cast<long long>(step) * k_;
        const long long tilePx = static_cast<long long>(tile) * k_;
        margin = (tilePx - stepPx) / 2;
        rows = (image.height + stepPx - 1) / stepPx;
        cols = (image.width + stepPx - 1) / stepPx;
    }

    // Image pixels between the starts of neighbouring tiles' kept blocks.
    long long stepPx = 0;
    // Pixels cut from each side of the enlarged tile output: half the overlap, rounded down.
    long long margin = 0;
    // Tile counts, rounded up so that the last row and column cover the image's remainder.
    long long rows = 0;
    long long cols = 0;

    // The network input, tile x tile pixels of the image's channels, reused
    // for every tile of the run.
    bool allocateInput() { return input_.image.allocate(tile_, tile_, image_.channels); }
    // Valid only after allocateInput has succeeded; fillInput refills it for each tile.
    const image_template<float>& input() const { return input_.image; }

    // Must follow a successful allocateInput. The tile's window starts margin pixels above and to
    // the left of its kept block, so edge tiles reach outside the image and are filled by
    // clamping. With k below 2, pixels are copied with edge replication; otherwise each input
    // value is the box mean of k x k clamped image pixels. In both cases non-finite values are
    // replaced afterwards.
    void fillInput(long long col, long long row)
    {
        const long long x0 = col * stepPx - margin;
        const long long y0 = row * stepPx - margin;
        if (k_ < 2)
            fillReplicated(x0, y0);
        else
            imageDownscaleIntegralClamped(image_, x0, y0, k_, input_.image);
        replaceNonFiniteInput(x0, y0);
    }

    struct Block {
        long long x, y;
        int width, height;
    };
    // The part of the image this tile owns: stepPx square, cut at the right and bottom edges. With
    // stepPx 384 and width 1000, column 2 starts at 768 and is 232 wide. The blocks of all tiles
    // cover the image without overlap.
    Block block(long long col, long long row) const
    {
        Block b;
        b.x = col * stepPx;
        b.y = row * stepPx;
        b.width = static_cast<int>(std::min(stepPx, image_.width - b.x));
        b.height = static_cast<int>(std::min(stepPx, image_.height - b.y));
        return b;
    }

    // Writes the kept block of the enlarged network output `out` (tile x tile)
    // to dst with a row stride of dstRowPixels pixels of out.channels values.
    void writeBlock(const image_template<float>& out, const Block& b, float* dst,
                    size_t dstRowPixels)
    {
        const size_t outC = static_cast<size_t>(out.channels);
        // Without reduction the output is already at image scale, so each block row is copied from
        // the output starting margin pixels in from its top-left corner.
        if (k_ < 2) {
            const size_t rowValues = static_cast<size_t>(b.width) * outC;
            for (int r = 0; r < b.height; ++r) {
                const float* src = out.data + ((static_cast<size_t>(margin) + r) * out.width +
                                               static_cast<size_t>(margin)) *
                                                  outC;
                std::memcpy(dst + static_cast<size_t>(r) * dstRowPixels * outC, src,
                            rowValues * sizeof(float));
            }
            return;
        }
        // With reduction, only the kept block of the k-times enlarged output is computed, starting
        // at margin in enlarged coordinates, rather than the whole enlarged tile.
        const int m = static_cast<int>(margin);
        imageUpscaleBilinearBlock(out.data, out.width, out.height, out.width * k_, out.height * k_,
                                  out.channels, m, m, b.width, b.height, dst, dstRowPixels);
        // For a negative scale, the difference between the reduced-then-enlarged tile and the
        // image itself is subtracted from the result.
        if (residual_)
            subtractResidual(out, b, dst, dstRowPixels);
    }

private:
    // The kernels are built for finite numbers only (their results from a
    // NaN or an infinity are undefined, and one such value spoils the map
    // around it). A photo's value that is no number (from a float host or
    // file) enters the network as 0, as it enters the retouch's blur: a
    // value of the input made from one is the mean of its box with it as 0.
    void replaceNonFiniteInput(long long x0, long long y0)
    {
        const size_t ch = static_cast<size_t>(image_.channels);
        const long long k = k_;
        // f is 1 / (k * k), computed as two divisions; for k of 2 it is 0.25, and for k of 1 it is
        // 1.
        const float f = (1.0f / static_cast<float>(k)) / static_cast<float>(k);
        float* v = input_.image.data;
        const size_t n = static_cast<size_t>(tile_) * static_cast<size_t>(tile_) * ch;
        for (size_t i = 0; i < n; ++i) {
            if (std::isfinite(v[i]))
                continue;
            // Without reduction each input value is a single image value, so a bad one simply
            // becomes 0.
            if (k < 2) {
                v[i] = 0.0f;
                continue;
            }
            // i is laid out pixel by pixel with channels innermost: i = (ty * tile + tx) * ch + c.
            const size_t c = i % ch;
            const long long tx = static_cast<long long>((i / ch) % static_cast<size_t>(tile_));
            const long long ty = static_cast<long long>((i / ch) / static_cast<size_t>(tile_));
            // The order of the box reduction: column by column, row by row.
            float sum = 0.0f;
            // Recomputes this value's box from the image with the same clamping the reduction
            // uses, counting non-finite samples as 0: with k of 2 and samples 1, 2, 3 and NaN, the
            // sum is 6 and the value is 1.5.
            for (long long dx = 0; dx < k; ++dx) {
                const long long sx = std::clamp(x0 + tx * k + dx, 0LL, static_cast<long long>(image_.width) - 1);
                for (long long dy = 0; dy < k; ++dy) {
                    const long long sy =
                        std::clamp(y0 + ty * k + dy, 0LL, static_cast<long long>(image_.height) - 1);
                    const float s =
                        image_.data[(static_cast<size_t>(sy) * static_cast<size_t>(image_.width) +
                                     static_cast<size_t>(sx)) *
                                        ch +
                                    c];
                    if (std::isfinite(s))
                        sum += s;
                }
            }
            const float mean = sum * f;
            v[i] = std::isfinite(mean) ? mean : 0.0f;  // finite values whose sum overflows
        }
    }

    void fillReplicated(long long x0, long long y0)
    {
        const size_t ch = static_cast<size_t>(image_.channels);
        const long long w = image_.width;
        // inside0 is the number of leading tile columns left of the image, which repeat its first
        // column; inside1 is where the columns inside the image end. With x0 = -64, a 256-pixel
        // tile and width 1000, columns 0 to 63 repeat image column 0, columns 64 to 255 copy image
        // columns 0 to 191, and no column repeats the last one.
        const long long inside0 = std::clamp(-x0, 0LL, static_cast<long long>(tile_));
        // When the window starts past the right edge, w - x0 is negative and clamps up to inside0,
        // so every remaining column repeats the image's last column.
        const long long inside1 = std::clamp(w - x0, inside0, static_cast<long long>(tile_));
        for (int j = 0; j < tile_; ++j) {
            // Rows outside the image repeat the nearest edge row.
            const long long sy = std::clamp(y0 + j, 0LL, static_cast<long long>(image_.height) - 1);
            const float* srcRow = image_.data + static_cast<size_t>(sy) * static_cast<size_t>(w) * ch;
            float* dst = input_.image.data + static_cast<size_t>(j) * static_cast<size_t>(tile_) * ch;
            for (long long i = 0; i < inside0; ++i)
                std::memcpy(dst + i * ch, srcRow, ch * sizeof(float));
            if (inside1 > inside0)
                std::memcpy(dst + inside0 * ch, srcRow + (x0 + inside0) * static_cast<long long>(ch),
                            static_cast<size_t>(inside1 - inside0) * ch * sizeof(float));
            const float* last = srcRow + (w - 1) * static_cast<long long>(ch);
            for (long long i = inside1; i < tile_; ++i)
                std::memcpy(dst + i * ch, last, ch * sizeof(float));
        }
    }

    // enlarged(output) - (enlarged(reduced tile) - tile), over the channels both
    // have; the block lies inside the image, so the tile's pixels are the
    // image's own.
    void subtractResidual(const image_template<float>& out, const Block& b, float* dst,
                          size_t dstRowPixels)
    {
        const size_t ch = static_cast<size_t>(image_.channels);
        const size_t outC = static_cast<size_t>(out.channels);
        // Only the channels that the image and the output share are corrected; any extra output
        // channels are left as enlarged.
        const size_t common = std::min(ch, outC);
        const int m = static_cast<int>(margin);
        const int tilePx = tile_ * k_;
        // Block rows are independent: done side by side, each thread with
        // its own enlarged row.
        const size_t rowsPerThread = std::max<size_t>(1, (size_t(1) << 15) / static_cast<size_t>(b.width));
        parallel::forRanges(static_cast<size_t>(b.height), rowsPerThread, [&](size_t firstRow, size_t endRow) {
            // Scratch space for one enlarged row of the tile's input, allocated per range so that
            // threads never share it.
            std::vector<float> enlargedInput(static_cast<size_t>(b.width) * ch);
            for (int r = int(firstRow); r < int(endRow); ++r) {
                // Enlarges only row m + r of the reduced input, the same tile row that output row
                // r came from, so the two enlargements line up.
                imageUpscaleBilinearBlock(input_.image.data, tile_, tile_, tilePx, tilePx,
                                          image_.channels, m, m + r, b.width, 1, enlargedInput.data(),
                                          static_cast<size_t>(b.width));
                // The matching original pixels; the block lies inside the image, so no clamping is
                // needed.
                const float* src = image_.data + ((static_cast<size_t>(b.y) + r) * image_.width +
                                                  static_cast<size_t>(b.x)) *
                                                     ch;
                float* o = dst + static_cast<size_t>(r) * dstRowPixels * outC;
                for (size_t p = 0; p < static_cast<size_t>(b.width); ++p)
                    for (size_t c = 0; c < common; ++c) {
                        const float residual = enlargedInput[p * ch + c] - src[p * ch + c];
                        o[p * outC + c] -= residual;
                    }
            }
        });
    }

    // Borrowed, not owned: the runner must not outlive the image it was built with.
    const image_template<float>& image_;
    int tile_;
    // |scale|; values below 2 mean the tile is used at image scale without reduction.
    int k_;
    bool residual_;
    // Owned input buffer, released when the runner is destroyed.
    OwnedImage input_;
};

}  // namespace

// Thrown by RunGuard when a float tiled run starts while another one is in progress.
const char* AILayersException::what() const noexcept
{
    return "AILayers exception: No multithreading allowed!!!";
}

// Only ModelSystemOpenCL creates a logic. Any other system, or a creation that fails, leaves
// modelLogic_ null and records an error text, and most later calls then return an empty result.
AILayers::AILayers(int deviceIndex, std::string modelName, ModelSystem system)
{
    if (system == ModelSystemOpenCL)
        modelLogic_ = createOpenCLModelLogic(deviceIndex, modelName);
    if (!modelLogic_)
        errorText_ += "AILayersClass: modelLogic is null!";
}

// Takes an already built logic; a null one is recorded as in the other constructor.
AILayers::AILayers(std::unique_ptr<ModelLogic> logic) : modelLogic_(std::move(logic))
{
    if (!modelLogic_)
        errorText_ += "AILayersClass: modelLogic is null!";
}

// The logic is reset before the two output buffers are released.
AILayers::~AILayers()
{
    modelLogic_.reset();
    byteOutput_.release();
    tiledOutput_.release();
}

// Does nothing unless logging_ was set by initializeAILayers.
void AILayers::log(const std::string& line) const
{
    if (logging_)
        addLineToTempLog(kLogFile, line);
}

// Passes the model bytes and the two optional strings, with null turned into empty, to the logic;
// returns false when there is no logic.
bool AILayers::loadModel(const char* data, unsigned size, const char* third, const char* fourth)
{
    if (!modelLogic_)
        return false;
    return modelLogic_->initModel(data, size, text(third), text(fourth));
}

void AILayers::deallocate()
{
    if (modelLogic_)
        modelLogic_->deallocate();
}

void AILayers::deallocateModel()
{
    deallocate();
}

bool AILayers::modelLoaded()
{
    return modelLogic_ && modelLogic_->isLoaded();
}

void AILayers::invalidateCache()
{
    if (modelLogic_)
        modelLogic_->invalidateCache();
}

// The first bool is ignored. A result with no channels is the logic's failure signal and becomes
// nullptr.
float* AILayers::predictFloat(const float* data, unsigned width, unsigned height,
                              unsigned channels, bool, bool invalidate)
{
    if (!modelLogic_)
        return nullptr;
    if (invalidate)
        modelLogic_->invalidateCache();
    const image_template<float> result = modelLogic_->runModel(data, width, height, channels);
    return result.channels > 0 ? result.data : nullptr;
}

// The image is taken by value as a descriptor of the caller's buffer. An image without data, a
// missing logic, or a result with no channels gives an empty image.
image_template<float> AILayers::predictImageFloat(image_template<float> image, bool,
                                                  bool invalidate)
{
    if (!modelLogic_ || !image.data)
        return {};
    if (invalidate)
        modelLogic_->invalidateCache();
    const image_template<float> result =
        modelLogic_->runModel(image.data, static_cast<unsigned>(image.width),
                              static_cast<unsigned>(image.height),
                              static_cast<unsigned>(image.channels));
    if (result.channels <= 0)
        return {};
    return result;
}

// The cache is always cleared first, whereas in predictFloat clearing is optional; the ok flag
// from the logic decides between its result and nullptr.
float* AILayers::predict2InputsFloat(const float* first, const float* second, unsigned width,
                                     unsigned height, unsigned channels)
{
    if (!modelLogic_)
        return nullptr;
    modelLogic_->invalidateCache();
    int ok = 0;
    float* result = modelLogic_->runModel2Inputs(first, second, width, height, channels, &ok);
    return ok != 0 ? result : nullptr;
}

float* AILayers::predict3InputsFloat(image_template<float> first, image_template<float> second,
                                     image_template<float> third)
{
    if (!modelLogic_)
        return nullptr;
    modelLogic_->invalidateCache();
    int ok = 0;
    float* result = modelLogic_->runModel3Inputs(first, second, third, &ok);
    return ok != 0 ? result : nullptr;
}

// done is reset before anything else, so a return without a logic leaves it false; otherwise the
// logic's return value is passed through unchanged.
float* AILayers::predictFloatAsync(const float* data, unsigned width, unsigned height,
                                   unsigned channels, bool& done)
{
    done = false;
    if (!modelLogic_)
        return nullptr;
    modelLogic_->invalidateCache();
    int ok = 0;
    return modelLogic_->runModelAsync(data, width, height, channels, &ok, done);
}

// flag goes to the logic together with a factor of 1.0, and the logic's result is returned as it
// is.
float* AILayers::predict(const float* data, unsigned width, unsigned height, unsigned channels,
                         bool flag)
{
    if (!modelLogic_)
        return nullptr;
    modelLogic_->invalidateCache();
    int ok = 0;
    return modelLogic_->runModel(data, width, height, channels, &ok, flag, 1.0f);
}

// Queries the logic with the client name set by initializeAILayers or getNNEngineInformation;
// deviceCount is passed through.
std::string AILayers::getDeviceName(int* deviceCount)
{
    if (!modelLogic_)
        return "";
    return modelLogic_->getNNEngineInformation(clientName_.c_str(), deviceCount);
}

// name is stored as the client name before the query, so it applies to this query and later ones.
// out must hold at least 1000 bytes: up to 999 characters are copied plus a terminating zero, and
// longer text is cut.
void AILayers::getNNEngineInformation(const char* name, char* out, int* deviceCount)
{
    clientName_ = text(name);
    const std::string info = getDeviceName(deviceCount);
    if (out) {
        const size_t n = std::min<size_t>(info.size(), 999);
        std::memcpy(out, info.data(), n);
        out[n] = '\0';
    }
}

const char* AILayers::getDeviceNameByIndex(int index)
{
    return modelLogic_ ? modelLogic_->getDeviceNameByIndex(index) : nullptr;
}

// Both arguments are ignored. RAM is shown in whole mebibytes, truncated: 3221225472 bytes gives
// 3072 Mb, and 1.5 MiB gives 1. Without a logic both numbers are 0.
std::string AILayers::getModelInformation(const char*, int)
{
    const int timestamp = modelLogic_ ? modelLogic_->getModelTimestamp() : 0;
    const uint64_t ram = modelLogic_ ? modelLogic_->getModelRAM() : 0;
    return "Model version: " + std::to_string(timestamp) +
           "   GPURAM: " + std::to_string(ram / 1048576) + " Mb";
}

// Releases only the float tiled output; byteOutput_ is kept until it is replaced or the object is
// destroyed.
void AILayers::deallocateImage()
{
    tiledOutput_.release();
}

// Codes -12 and -11 return fixed texts (-12 the compile date through __DATE__) and leave
// errorText_ untouched. Any other code returns the logic's text followed by a newline and this
// object's accumulated text, then clears the latter so that each message is reported once.
std::string AILayers::getErrorText(int code)
{
    if (code == -12)
        return __DATE__;
    if (code == -11)
        return "0Mac000000";
    std::string result = modelLogic_ ? modelLogic_->getErrorText() : std::string();
    if (!errorText_.empty()) {
        result += "\n" + errorText_;
        errorText_.clear();
    }
    return result;
}

// Reads the logging switch from the settings, passes the client name on to the logic, and writes a
// fixed 14-character text plus terminator, so buildOut must hold 15 bytes. Without a logic the
// name is still kept, but only a notice is printed.
void AILayers::initializeAILayers(const char* clientName, char* buildOut)
{
    getFromRegInt(kSection, "tilessplit", 0);  // a first read lists the run count in the file
    logging_ = getFromRegInt(kSection, "logging", 0) != 0;
    clientName_ = text(clientName);
    if (modelLogic_)
        modelLogic_->clientName = clientName_;
    else
        std::fputs("AILayers::initializeAILayers - modelLogicNotInitialized!\n", stdout);
    if (buildOut)
        std::memcpy(buildOut, "AI000Mac000000", 15);
}

// The arguments are ignored; the call logs the check and returns kVersion.
float AILayers::getAILayersVersion(const char*, const char*, bool)
{
    log("*** Checking version...");
    return kVersion;
}

// A buffer of the same shape is kept and reused. Since this is called for every tile, it allocates
// only at the first tile unless the output shape changes.
bool AILayers::ensureTiledOutput(int width, int height, int channels)
{
    if (tiledOutput_.data && tiledOutput_.width == width && tiledOutput_.height == height &&
        tiledOutput_.channels == channels)
        return true;
    return tiledOutput_.allocate(width, height, channels);
}

// The observer is copied when a float tiled run starts, so changing it during a run has no effect
// on that run.
void AILayers::setWithinTileProgress(AILayersWithinTiles observer, void* ctx)
{
    withinTiles_ = observer;
    withinTilesContext_ = ctx;
}

// The guard is built outside the try, so AILayersException for a concurrent run reaches the caller
// instead of becoming error text. Any std::exception from runTiles is recorded and logged, the
// float output is released and an empty image is returned; the guard frees the slot on every way
// out.
image_template<float> AILayers::predictByTilesImageFloat(image_template<float> image, int tile,
                                                         int step, int scale,
                                                         AILayersProgress progress, void* ctx)
{
    log("*predictByTilesImageFloat start");
    RunGuard guard;
    if (!modelLogic_) {
        tiledOutput_.release();
        return {};
    }
    try {
        return runTiles(image, tile, step, scale, progress, ctx);
    } catch (const std::exception& e) {
        const std::string message = std::string("Exception in predictByTilesImageFloat: ") + e.what();
        errorText_ += message;
        log(message);
        tiledOutput_.release();
        return {};
    }
}

// On success it returns tiledOutput_, which stays owned by this object and is overwritten by the
// next run of the same shape.
image_template<float> AILayers::runTiles(const image_template<float>& image, int tile, int step,
                                         int scale, AILayersProgress progress, void* ctx)
{
    // Every failure goes through here: it appends the text, logs the line if there is one, and
    // releases the partly filled float output.
    auto fail = [this](const RunFailure& f) {
        errorText_ += f.errorText;
        if (!f.logLine.empty())
            log(f.logLine);
        tiledOutput_.release();
        return image_template<float>();
    };

    const std::string argumentError = tileArgumentError(image, tile, step, scale);
    if (!argumentError.empty())
        return fail({argumentError, argumentError});

    TileRunner runner(image, tile, step, scale);
    // total is the tile count divided by 100, so started / total is a percentage: with 6 tiles,
    // the fourth tile (started 3) reports 50.
    const float total = static_cast<float>(runner.rows * runner.cols) / 100.0f;
    // Counts the tiles begun; the layer observer reads it by reference.
    long long started = 0;
    // The layers of the tile in progress move the observer on from the
    // tile's own percentage toward the next one's.
    struct LayerProgress {
        ModelLogic& logic;
        // Clears the observer on every way out, because the observer refers to started, which ends
        // with this call.
        ~LayerProgress() { logic.setLayerProgress(nullptr); }
    } layerProgress{*modelLogic_};
    if (withinTiles_) {
        const AILayersWithinTiles observer = withinTiles_;
        void* const observerContext = withinTilesContext_;
        // A per-layer fraction f of the current tile maps to (started + f) / total: tile index 3
        // of 6, halfway through, gives 58.3.
        modelLogic_->setLayerProgress([observer, observerContext, &started, total](float fraction) {
            observer(observerContext, (static_cast<float>(started) + fraction) / total);
        });
    }
    for (long long row = 0; row < runner.rows; ++row) {
        for (long long col = 0; col < runner.cols; ++col, ++started) {
            // The input buffer is allocated once, at the first tile, and reused for every later
            // tile.
            if (started == 0 && !runner.allocateInput())
                return fail({kNotEnoughRam,
                             "Not enough RAM to process the image. Please try to downscale the "
                             "image or add more ram"});
            // A true return from progress cancels the run; it then fails with no error text and no
            // log line.
            if (progress && progress(ctx, static_cast<float>(started) / total))
                return fail({});

            runner.fillInput(col, row);
            // Called before every tile, because the same input buffer holds new values each time.
            modelLogic_->invalidateCache();
            log("*** Processing tile " + std::to_string(col) + "x" + std::to_string(row));
            image_template<float> out;
            try {
                out = modelLogic_->runModel(runner.input().data, static_cast<unsigned>(tile),
                                            static_cast<unsigned>(tile),
                                            static_cast<unsigned>(image.channels));
            } catch (const std::exception& e) {
                return fail({std::string("Exception in runModel ") + e.what(),
                             "PredictByTilesImageFloat exception! Quitting"});
            }
            // No channels or no data means the logic failed; oclErrorLog is put before the
            // message.
            if (out.channels <= 0 || !out.data)
                return fail({oclErrorLog + "\nModel returned 0 channels\n",
                             "PredictByTilesImageFloat Model returned 0 channels"});
            // The block copy and the enlargement assume a tile x tile output, so any other size is
            // refused.
            if (out.width != tile || out.height != tile) {
                const std::string message = "AILayers error: the network returned " +
                                            std::to_string(out.width) + "x" +
                                            std::to_string(out.height) + " for a tile of " +
                                            std::to_string(tile) + "x" + std::to_string(tile) +
                                            "\n";
                return fail({message, message});
            }
            // The output takes its channel count from the network, which may differ from the
            // image's channel count.
            if (!ensureTiledOutput(image.width, image.height, out.channels))
                return fail({"Not enough RAM during AI inference", ""});

            const TileRunner::Block b = runner.block(col, row);
            // Start of the block in the float output, whose rows are image.width pixels of
            // out.channels values each; writeBlock uses that stride.
            float* dst = tiledOutput_.data +
                         (static_cast<size_t>(b.y) * static_cast<size_t>(image.width) +
                          static_cast<size_t>(b.x)) *
                             static_cast<size_t>(out.channels);
            runner.writeBlock(out, b, dst, static_cast<size_t>(image.width));
        }
    }
    // Reported only after every tile has been written.
    if (progress)
        progress(ctx, 100.0f);

    // Counted in the file, not from a count read when the front started:
    // other fronts and processes count their runs meanwhile.
    addOneToRegInt(kSection, "tilessplit");
    // Records in the settings the device used by the last complete run.
    setToReg(kSection, "Device", modelLogic_->getNNEngineInformation(clientName_.c_str(), nullptr));
    std::string done = "PredictByTilesImageFloat Done, returning ";
    // The log line includes the first output value.
    if (tiledOutput_.data)
        done += std::to_string(tiledOutput_.data[0]);
    log(done);
    return tiledOutput_;
}

// Wraps the caller's buffer without copying it; the data is only read. Returns the data pointer of
// the float output, which this object owns.
float* AILayers::predictByTilesFloat(const float* data, unsigned width, unsigned height,
                                     unsigned channels, int tile, int step, int scale,
                                     AILayersProgress progress, void* ctx)
{
    image_template<float> image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.channels = static_cast<int>(channels);
    image.data = const_cast<float*>(data);  // read only
    predictByTilesImageFloat(image, tile, step, scale, progress, ctx);
    return tiledOutput_.data;
}

// 8-bit run: reads 3 bytes per pixel, scales them by inputScale into the first three network
// channels, and returns bytes holding either outputScale-scaled values or per-pixel argmax
// indexes. Unlike the float run, it takes no RunGuard and builds each tile at image scale before
// reducing it.
unsigned char* AILayers::predictByTiles(const unsigned char* data, unsigned width,
                                        unsigned height, unsigned channels, int tile, int step,
                                        bool argmax, float inputScale, float outputScale,
                                        int scale, AILayersProgress progress, void* ctx)
{
    if (!modelLogic_)
        return nullptr;
    // At least three channels are required because the first three network inputs are filled from
    // the bytes; sizes above INT_MAX would not fit the int geometry.
    if (!data || channels < 3 || width == 0 || height == 0 || width > INT_MAX ||
        height > INT_MAX || channels > INT_MAX)
        return nullptr;
    try {
        const int W = static_cast<int>(width), H = static_cast<int>(height);
        const int C = static_cast<int>(channels);
        // The geometry is the float run's. The image is read from the bytes tile
        // by tile, so the geometry sees only its shape (with a stand-in for the
        // values, which it never reads).
        float standIn = 0.0f;
        // shape gives the geometry the image's sizes. Its data points at a single local float that
        // is never read; it only has to be non-null.
        image_template<float> shape;
        shape.width = W;
        shape.height = H;
        shape.channels = C;
        shape.data = &standIn;
        if (!tileArgumentError(shape, tile, step, scale).empty())
            return nullptr;
        // Only the geometry fields and block() are used here; the runner's own input buffer and
        // tile filling are not.
        const TileRunner geometry(shape, tile, step, scale);
        const int k = scale < 0 ? -scale : scale;
        const int tilePx = tile * k;
        // margin and tilePx fit in an int because tileArgumentError bounded tile * k.
        const int margin = static_cast<int>(geometry.margin);
        const float total = static_cast<float>(geometry.rows * geometry.cols) / 100.0f;

        // The run writes into a buffer of its own, even when the old 8-bit output has the
        // right size, so that a failed or cancelled run leaves the old output whole; a
        // complete run's result then goes into the old buffer.
        struct OwnedBytes {
            image_template<unsigned char> image;
            OwnedBytes() = default;
            OwnedBytes(const OwnedBytes&) = delete;
            OwnedBytes& operator=(const OwnedBytes&) = delete;
            ~OwnedBytes() { image.release(); }
        } fresh;
        OwnedImage tileBuffer;
        long long started = 0;
        for (long long row = 0; row < geometry.rows; ++row) {
            for (long long col = 0; col < geometry.cols; ++col, ++started) {
                // The image-scale tile buffer is allocated once, at the first tile; its side is
                // tilePx, not tile.
                if (started == 0 && !tileBuffer.image.allocate(tilePx, tilePx, C))
                    return nullptr;
                if (progress && progress(ctx, static_cast<float>(started) / total))
                    return nullptr;
                // Checked before every tile, so a model that is not loaded stops the run with an
                // error text.
                if (!modelLogic_->isLoaded()) {
                    errorText_ += "AILayers error: model not loaded, can't predict";
                    return nullptr;
                }

                // The tile at image scale, edges replicated: the bytes scaled into
                // the first three channels, the network's other channels 0.
                const long long x0 = col * geometry.stepPx - margin;
                // x0 and y0 are the tile's top-left corner in the image, margin pixels above and
                // to the left of its kept block; pixels outside the image take the nearest edge
                // pixel.
                const long long y0 = row * geometry.stepPx - margin;
                float* t = tileBuffer.image.data;
                for (int j = 0; j < tilePx; ++j) {
                    const long long sy = std::clamp(y0 + j, 0LL, static_cast<long long>(H) - 1);
                    for (int i = 0; i < tilePx; ++i) {
                        const long long sx = std::clamp(x0 + i, 0LL, static_cast<long long>(W) - 1);
                        const unsigned char* src = data + (static_cast<size_t>(sy) * width + static_cast<size_t>(sx)) * 3;
                        float* dst = t + (static_cast<size_t>(j) * tilePx + i) * channels;
                        for (int c = 0; c < 3; ++c)
                            dst[c] = static_cast<float>(src[c]) * inputScale;
                        // Network channels beyond the third are set to zero.
                        std::fill(dst + 3, dst + C, 0.0f);
                    }
                }

                OwnedImage reduced, residual;
                const float* input = tileBuffer.image.data;
                // For negative scales the reduction also yields residual at tile pixel scale; for
                // positive scales only the box reduction is made. With k below 2 the network sees
                // the image-scale tile directly.
                if (k >= 2) {
                    const bool made =
                        scale < 0 ? imageNonDestructiveDownscale(tileBuffer.image, k, reduced.image, residual.image)
                                  : reduced.image.allocate(tile, tile, C);
                    if (!made) {
                        errorText_ += "AILayers error - failed to allocate memory for rescaling";
                        return nullptr;
                    }
                    if (scale > 0)
                        imageDownscaleIntegral(tileBuffer.image, reduced.image, k);
                    input = reduced.image.data;
                }
                modelLogic_->invalidateCache();
                image_template<float> out;
                try {
                    out = modelLogic_->runModel(input, static_cast<unsigned>(tile),
                                                static_cast<unsigned>(tile), channels);
                } catch (const std::exception& e) {
                    errorText_ += std::string("Exception in modelLogic.runModel: ") + e.what();
                    return nullptr;
                }
                // The reduced input is freed once the network has run.
                reduced.image.release();
                // A failed or wrongly sized output ends the run without an error text.
                if (out.channels <= 0 || !out.data || out.width != tile || out.height != tile)
                    return nullptr;
                const int outC = out.channels;

                // Enlarged back to image scale, less what the reduction removed.
                OwnedImage enlargedBuffer;
                image_template<float> enlarged = out;
                if (k >= 2) {
                    // The whole tile is enlarged here, whereas the float run enlarges only the
                    // kept block.
                    if (!enlargedBuffer.image.allocate(out.width * k, out.height * k, outC)) {
                        errorText_ += "AILayers error - failed to allocate memory for rescaling";
                        return nullptr;
                    }
                    enlarged = enlargedBuffer.image;
                    imageUpscaleBilinear(out.data, enlarged.data, out.width, out.height, enlarged.width,
                                         enlarged.height, outC);
                    // residual exists only for negative scales. It is subtracted over the channels
                    // both images share, with each image's own channel stride.
                    if (residual.image.data) {
                        const size_t rc = static_cast<size_t>(residual.image.channels);
                        const size_t common = std::min(static_cast<size_t>(outC), rc);
                        for (size_t p = 0; p < enlarged.pixelCount(); ++p)
                            for (size_t c = 0; c < common; ++c)
                                enlarged.data[p * outC + c] -= residual.image.data[p * rc + c];
                    }
                    residual.image.release();
                }

                // To bytes: clamped and scaled values, or the index of the largest
                // channel (the first of equals).
                const int resultChannels = argmax ? 1 : outC;
                struct OwnedConversion {
                    image_template<unsigned char> image;
                    ~OwnedConversion() { image.release(); }
                } converted;
                if (!converted.image.allocate(enlarged.width, enlarged.height, resultChannels)) {
                    errorText_ += argmax ? "Ailayers error: failed to allocate RAM buffer for argmax"
                                         : "Ailayers error: failed to allocate RAM buffer for bitdepth conversion";
                    return nullptr;
                }
                const size_t oc = static_cast<size_t>(outC);
                // Values round to nearest through + 0.5 and are clamped to 0..255: with
                // outputScale 255, 0.5 gives 128 and 1.2 gives 255.
                for (size_t p = 0; p < enlarged.pixelCount(); ++p) {
                    const float* v = enlarged.data + p * oc;
                    if (argmax) {
                        size_t best = 0;
                        // Only a strictly larger value replaces best, so among equal channels the
                        // first one wins; indexes above 255 are stored as 255.
                        for (size_t c = 1; c < oc; ++c)
                            if (v[c] > v[best])
                                best = c;
                        converted.image.data[p] = static_cast<unsigned char>(std::min<size_t>(best, 255));
                    } else {
                        for (size_t c = 0; c < oc; ++c)
                            converted.image.data[p * oc + c] = static_cast<unsigned char>(
                                std::min(255.0f, std::max(0.0f, v[c] * outputScale + 0.5f)));
                    }
                }

                // The run's own output is allocated at the first tile, once the result channel
                // count is known.
                if (!fresh.image.data && !fresh.image.allocate(W, H, resultChannels))
                    return nullptr;
                const TileRunner::Block b = geometry.block(col, row);
                const size_t rowBytes = static_cast<size_t>(b.width) * resultChannels;
                // Each kept row is copied from margin pixels in, as in the float run's copy.
                for (int r = 0; r < b.height; ++r) {
                    const unsigned char* src =
                        converted.image.data +
                        ((static_cast<size_t>(margin) + r) * converted.image.width + static_cast<size_t>(margin)) *
                            resultChannels;
                    unsigned char* dst = fresh.image.data +
                                         ((static_cast<size_t>(b.y) + r) * width + static_cast<size_t>(b.x)) *
                                             resultChannels;
                    std::memcpy(dst, src, rowBytes);
                }
            }
        }
        // Only a run that wrote tiles hands its result over; cancelled and failed runs returned
        // earlier and left byteOutput_ as it was.
        if (fresh.image.data) {
            // An output of the same size keeps its buffer, as the float output does.
            if (byteOutput_.data && byteOutput_.width == fresh.image.width &&
                byteOutput_.height == fresh.image.height && byteOutput_.channels == fresh.image.channels) {
                std::copy(fresh.image.data, fresh.image.data + fresh.image.storageCount(), byteOutput_.data);
            } else {
                byteOutput_.release();
                // Ownership moves to byteOutput_; fresh is cleared so that its destructor does not
                // release the moved buffer.
                byteOutput_ = fresh.image;
                fresh.image = image_template<unsigned char>();
            }
        }
        if (progress)
            progress(ctx, 100.0f);
        return byteOutput_.data;
    } catch (const std::exception& e) {
        // Any std::exception ends the run with an error text and nullptr, and byteOutput_ keeps
        // its previous contents.
        errorText_ += std::string("Exception in processing tile: ") + e.what();
        return nullptr;
    }
}
