// ailayers: the front of the inference library. One AILayers object per
// network: it owns the model logic that loads and runs the network on an
// OpenCL device, runs it over images of any size by overlapping tiles with
// rescaling, progress and cancel, keeps the output of the tiled runs and an
// error text, and writes the library's diagnostic log. The engine talks to the
// inference library only through this class.
//
// Failures are return values (false, null, an empty image) plus an error
// text that getErrorText returns and clears. Single-threaded: one tiled run
// at a time in the process; a second concurrent one throws AILayersException.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "ailayers/ModelLogic.h"
#include "platform/image_template.h"

// Selects the inference engine behind an AILayers object; only the OpenCL
// engine exists, every other value builds none.
enum ModelSystem : int {
    ModelSystemOpenCL = 3,
};

// Thrown by a tiled run that finds another one in progress.
class AILayersException : public std::exception {
public:
    const char* what() const noexcept override;
};

// Progress of a tiled run in percent; answering true asks the run to stop.
using AILayersProgress = bool (*)(void* ctx, float percent);
// Told how far a tiled run has come between the progress calls of its tiles.
using AILayersWithinTiles = void (*)(void* ctx, float percent);

class AILayers {
public:
    // With ModelSystemOpenCL, a model logic on the device of that index in the
    // rated device list; otherwise none ("AILayersClass: modelLogic is null!").
    AILayers(int deviceIndex, std::string modelName, ModelSystem system);
    // Over a given model logic (owned from now on; null is allowed).
    explicit AILayers(std::unique_ptr<ModelLogic> logic);
    ~AILayers();
    AILayers(const AILayers&) = delete;
    AILayers& operator=(const AILayers&) = delete;

    // --- model logic, forwarded ---
    // The bytes are not copied: keep them alive for the object's lifetime.
    bool loadModel(const char* data, unsigned size, const char* third, const char* fourth);
    void deallocate();
    void deallocateModel();
    bool modelLoaded();
    void invalidateCache();
    // Output data (owned by the model logic until its next run) or null.
    float* predictFloat(const float* data, unsigned width, unsigned height, unsigned channels,
                        bool unused, bool invalidate);
    image_template<float> predictImageFloat(image_template<float> image, bool unused,
                                            bool invalidate);
    float* predict2InputsFloat(const float* first, const float* second, unsigned width,
                               unsigned height, unsigned channels);
    float* predict3InputsFloat(image_template<float> first, image_template<float> second,
                               image_template<float> third);
    float* predictFloatAsync(const float* data, unsigned width, unsigned height, unsigned channels,
                             bool& done);
    float* predict(const float* data, unsigned width, unsigned height, unsigned channels,
                   bool flag);
    std::string getDeviceName(int* deviceCount);
    // Stores `name` as the client name; copies the description into out
    // (a 1000-byte buffer: at most 999 characters and a terminating zero).
    void getNNEngineInformation(const char* name, char* out, int* deviceCount);
    const char* getDeviceNameByIndex(int index);
    // "Model version: <timestamp>   GPURAM: <MiB> Mb".
    std::string getModelInformation(const char* unused, int unusedCode);

    // --- the object itself ---
    // Releases the tiled output (never during a tiled run).
    void deallocateImage();
    // -12: build date; -11: "0Mac000000"; otherwise the model logic's text,
    // then "\n" and the object's own text, which is cleared.
    std::string getErrorText(int code);
    // Reads the run counter and the logging switch from the settings, stores
    // the client name, writes "AI000Mac000000" into buildOut (15 bytes).
    void initializeAILayers(const char* clientName, char* buildOut);
    float getAILayersVersion(const char* a, const char* b, bool c);

    // --- tiled prediction ---
    // Runs the network over `image` by square tiles of `tile` pixels at
    // network scale, `step` apart; |scale| is the reduction factor before the
    // network (negative: the residual-keeping reduction). Returns a view of the
    // object's tiled output, valid until the next run or deallocateImage, or
    // an empty image on failure or cancel. Throws AILayersException when
    // another run is in progress.
    image_template<float> predictByTilesImageFloat(image_template<float> image, int tile, int step,
                                                   int scale, AILayersProgress progress,
                                                   void* ctx);
    // The same over a bare buffer; the tiled output's data, or null.
    float* predictByTilesFloat(const float* data, unsigned width, unsigned height,
                               unsigned channels, int tile, int step, int scale,
                               AILayersProgress progress, void* ctx);
    // 8-bit RGB in (bytes times inputScale into the first three of `channels`
    // network channels), 8-bit out (values times outputScale, or with argmax
    // the index of the largest channel); the 8-bit output's data, or null.
    unsigned char* predictByTiles(const unsigned char* data, unsigned width, unsigned height,
                                  unsigned channels, int tile, int step, bool argmax,
                                  float inputScale, float outputScale, int scale,
                                  AILayersProgress progress, void* ctx);

    // Tells `observer` during each later tiled run of predictByTilesImageFloat
    // how far the run has come within its tiles, as the percentage of the
    // whole run (tile i of n, a fraction f of its layers done: 100 (i + f) / n).
    // The run's progress callback keeps its one call per tile and alone can
    // stop the run. Null: nothing is told.
    void setWithinTileProgress(AILayersWithinTiles observer, void* ctx);

    static constexpr float kVersion = 1.019f;

private:
    struct TileGeometry;
    image_template<float> runTiles(const image_template<float>& image, int tile, int step,
                                   int scale, AILayersProgress progress, void* ctx);
    bool ensureTiledOutput(int width, int height, int channels);
    void log(const std::string& line) const;

    std::string errorText_;
    std::unique_ptr<ModelLogic> modelLogic_;
    bool logging_ = false;
    image_template<unsigned char> byteOutput_;
    image_template<float> tiledOutput_;
    std::string clientName_;
    AILayersWithinTiles withinTiles_ = nullptr;
    void* withinTilesContext_ = nullptr;
};
