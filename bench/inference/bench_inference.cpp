// Inference benchmark. The engine side of a side-by-side run with PyTorch
// (run.sh starts both): the shipped blemish network (resources/Velk.cnn) and
// the U-Net of unet.h, each on one 768 x 768 x 3 tile through the OpenCL model
// logic on PoCL, with the time of the convolution launches alone; the program
// build time of each network, cold, its first run (PoCL compiles the
// work-group functions there) and from the cache. Then the tiler's own time
// and peak memory on a 6000 x 4000 image with an identity network (no
// OpenCL: the tiler alone), and at factor 4 side by side with the plain
// algorithm that the tests keep as the oracle (the plain one needs gigabytes
// at factor 25, so it runs at 4).
//
// Usage: bench_inference <folder> [runs] [--velk-only]   (writes the inputs,
// weights and engine outputs there for the PyTorch side; prints one JSON
// line). --velk-only times the blemish network alone, for a run with
// POCL_MAX_PTHREAD_COUNT=1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "NNInference/NNInference.h"
#include "ailayers/AILayers.h"
#include "ailayers/ModelLogicOpenCL.h"
#include "bench/inference/unet.h"
#include "tests/ailayers/tiling_oracle.h"

namespace {

constexpr int kTile = 768;

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void writeFloats(const std::string& path, const float* data, size_t count)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data),
                                                static_cast<std::streamsize>(count * sizeof(float)));
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Multiply-adds of the planned model's convolutions, counted as two
// operations each over every tap (the usual convention, zero padding
// included).
double convolutionGflop(const NNModel& model)
{
    double flop = 0;
    for (const NNLayer* layer : model.layers)
        if (layer->type == nnCode("co2d"))
            flop += 2.0 * layer->outputWidth * layer->outputHeight * layer->outputChannels * layer->filterWidth *
                    layer->filterHeight * layer->inputChannels[0];
    return flop / 1e9;
}

// Launches layer i of the planned model on the images the last run left.
bool launchLayer(NNInference& nn, size_t i)
{
    NNModel& model = nn.model;
    NNLayer& layer = *model.layers[i];
    NNImage& out = *model.images[i];
    auto image = [&](int slot) -> NNImage& { return *model.images[static_cast<size_t>(layer.inputs[slot])]; };
    if (layer.inputs[2] >= 0)
        return layer.processImages3Inputs(image(0), image(1), image(2), out, nn.queue);
    if (layer.inputs[1] >= 0)
        return layer.processImages2Inputs(image(0), image(1), out, nn.queue);
    return layer.processImages(image(0), out, nn.queue);
}

// Milliseconds of the convolution launches of one run, each layer's kernel
// launched again on the images the last run left (no transfers), `repeats`
// times. Where buffers are shared those hold later layers' data: the
// multiply-adds take the same time, but a sigmoid's does not (see
// layerTimesOfRuns for the layers of real runs). With VELK_BENCH_LAYERS set,
// each layer's figures go to stderr.
double convolutionMs(NNInference& nn, int repeats)
{
    NNModel& model = nn.model;
    double total = 0;
    for (size_t i = 0; i < model.layers.size(); ++i) {
        NNLayer* layer = model.layers[i];
        if (layer->type != nnCode("co2d"))
            continue;
        NNImage& out = *model.images[i];
        launchLayer(nn, i);  // warm
        clFinish(nn.queue);
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r)
            launchLayer(nn, i);
        clFinish(nn.queue);
        const double ms = msSince(start) / repeats;
        total += ms;
        if (std::getenv("VELK_BENCH_LAYERS"))
            std::fprintf(stderr, "layer %zu: %d -> %d channels, %d x %d, %.2f ms, %.1f GFLOP/s\n", i,
                         layer->inputChannels[0], layer->outputChannels, out.width, out.height, ms,
                         2.0 * out.width * out.height * layer->outputChannels * layer->filterWidth *
                             layer->filterHeight * layer->inputChannels[0] / ms / 1e6);
    }
    return total;
}

// With VELK_BENCH_LAYERS=all: the milliseconds of every layer in `runs` real
// runs, each layer waited for on the device before the next is queued (so the
// sum is a little above a run's time; the first layer's figure includes the
// tile's upload), per layer to stderr, then the sum. Launching the layers
// again on the buffers a run left would read stale data where the buffers
// are shared, and repeat in-place layers on their own output.
void layerTimesOfRuns(ModelLogicOpenCL& logic, const std::vector<float>& input, int size, int runs)
{
    NNModel& model = logic.inference().model;
    std::vector<double> ms(model.layers.size(), 0.0);
    std::vector<size_t> order;  // the layers a run computes, in the order it computes them
    size_t next = 0;
    auto last = std::chrono::steady_clock::now();
    logic.setLayerProgress([&](float) {
        if (order.empty())
            for (size_t i = 0; i < model.layers.size(); ++i)
                if (model.layers[i]->needed && model.layers[i]->type != nnCode("inpu"))
                    order.push_back(i);
        if (next < order.size())
            ms[order[next++]] += msSince(last);
        last = std::chrono::steady_clock::now();
    });
    for (int r = 0; r < runs; ++r) {
        logic.invalidateCache();
        next = 0;
        last = std::chrono::steady_clock::now();
        logic.runModel(input.data(), size, size, 3);
    }
    logic.setLayerProgress(nullptr);
    double total = 0;
    for (size_t i = 0; i < model.layers.size(); ++i) {
        if (ms[i] == 0.0)
            continue;
        const NNLayer& layer = *model.layers[i];
        total += ms[i] / runs;
        std::fprintf(stderr, "layer %2zu %s: %d -> %d channels, %d x %d, %.2f ms\n", i,
                     printableOperationName(layer.type).c_str(), layer.inputChannels[0], layer.outputChannels,
                     layer.outputWidth, layer.outputHeight, ms[i] / runs);
    }
    std::fprintf(stderr, "all layers: %.2f ms\n", total);
}

// Processor time of the whole process (all threads), in milliseconds: on a
// shared machine it moves less than the wall time.
double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

struct NetworkResult {
    double coldBuildMs = 0, firstRunMs = 0, cachedBuildMs = 0, msPerTile = 0, cpuMsPerTile = 0, convMs = 0,
           convGflop = 0;
    bool ok = false;
    std::string error;
};

// One network from its stream on one size x size x 3 input: the cold plan
// (program built from the text), the first run, then `runs` timed runs and,
// with `timeConvolutions`, the convolution launches alone; a second load
// plans from the program cache. The output goes to <folder>/<name>_output.bin.
NetworkResult runNetwork(const std::string& folder, const std::string& name, const std::string& stream,
                         const std::vector<float>& input, int size, int runs, bool timeConvolutions)
{
    NetworkResult r;
    for (int pass = 0; pass < 2; ++pass) {
        ModelLogicOpenCL logic(0, "bench");
        if (!logic.initModel(stream.data(), static_cast<unsigned>(stream.size()), "", "")) {
            r.error = name + " did not load: " + logic.getErrorText();
            return r;
        }
        auto start = std::chrono::steady_clock::now();
        if (!logic.inference().allocate(size, size, 3)) {
            r.error = name + " planning failed: " + logic.getErrorText();
            return r;
        }
        (pass == 0 ? r.coldBuildMs : r.cachedBuildMs) = msSince(start);
        if (pass == 1)
            break;
        start = std::chrono::steady_clock::now();
        image_template<float> out = logic.runModel(input.data(), size, size, 3);
        r.firstRunMs = msSince(start);
        start = std::chrono::steady_clock::now();
        const double cpuStart = cpuMs();
        for (int i = 0; i < runs; ++i) {
            logic.invalidateCache();
            out = logic.runModel(input.data(), size, size, 3);
        }
        r.msPerTile = msSince(start) / runs;
        r.cpuMsPerTile = (cpuMs() - cpuStart) / runs;
        if (!out.data) {
            r.error = name + " run failed: " + logic.getErrorText();
            return r;
        }
        writeFloats(folder + "/" + name + "_output.bin", out.data, out.valueCount());
        r.convGflop = convolutionGflop(logic.inference().model);
        if (timeConvolutions)
            r.convMs = convolutionMs(logic.inference(), std::max(1, runs));
        const char* layers = std::getenv("VELK_BENCH_LAYERS");
        if (timeConvolutions && layers && std::strcmp(layers, "all") == 0)
            layerTimesOfRuns(logic, input, size, std::max(1, runs));
    }
    r.ok = true;
    return r;
}

// A tile of values in [0, 1].
std::vector<float> tileInput(int size)
{
    std::vector<float> input = unet::fixedValues(static_cast<size_t>(size) * size * 3, 0.5f, 7);
    for (float& v : input)
        v += 0.5f;
    return input;
}

std::string networkJson(const char* key, const NetworkResult& r)
{
    char text[512];
    std::snprintf(text, sizeof(text),
                  "\"%s\": {\"ok\": %s, \"ms_per_tile\": %.3f, \"cpu_ms_per_tile\": %.3f, \"conv_ms\": %.3f, \"conv_gflop\": %.4f, "
                  "\"build_cold_ms\": %.1f, \"first_run_ms\": %.1f, \"build_cached_ms\": %.1f}",
                  key, r.ok ? "true" : "false", r.msPerTile, r.cpuMsPerTile, r.convMs, r.convGflop, r.coldBuildMs, r.firstRunMs,
                  r.cachedBuildMs);
    return text;
}

struct EngineResult {
    double coldBuildMs = 0, cachedBuildMs = 0, msPerTile = 0;
    bool ok = false;
    std::string error;
};

EngineResult runEngine(const std::string& folder, int runs)
{
    EngineResult r;
    std::vector<float> weights;
    const std::string model = unet::buildModel(weights);
    writeFloats(folder + "/weights.bin", weights.data(), weights.size());
    std::vector<float> input = unet::fixedValues(static_cast<size_t>(kTile) * kTile * 3, 0.5f, 7);
    for (float& v : input)
        v += 0.5f;
    writeFloats(folder + "/input.bin", input.data(), input.size());

    for (int pass = 0; pass < 2; ++pass) {
        ModelLogicOpenCL logic(0, "bench");
        if (!logic.initModel(model.data(), static_cast<unsigned>(model.size()), "", "")) {
            r.error = "model did not load: " + logic.getErrorText();
            return r;
        }
        auto start = std::chrono::steady_clock::now();
        if (!logic.inference().allocate(kTile, kTile, 3)) {
            r.error = "planning failed: " + logic.getErrorText();
            return r;
        }
        (pass == 0 ? r.coldBuildMs : r.cachedBuildMs) = msSince(start);
        if (pass == 1)
            break;
        image_template<float> out = logic.runModel(input.data(), kTile, kTile, 3);  // warm-up
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) {
            logic.invalidateCache();
            out = logic.runModel(input.data(), kTile, kTile, 3);
        }
        r.msPerTile = msSince(start) / runs;
        if (!out.data) {
            r.error = "run failed: " + logic.getErrorText();
            return r;
        }
        writeFloats(folder + "/engine_output.bin", out.data, out.valueCount());
    }
    r.ok = true;
    return r;
}

// The network that returns its input: the tiler's own cost.
class IdentityLogic : public ModelLogic {
public:
    ~IdentityLogic() override { output.release(); }
    bool initModel(const char*, unsigned, std::string, std::string) override { return true; }
    void deallocate() override {}
    image_template<float> runModel(const float* data, unsigned w, unsigned h, unsigned c) override
    {
        if (output.width != static_cast<int>(w) || output.channels != static_cast<int>(c))
            output.allocate(static_cast<int>(w), static_cast<int>(h), static_cast<int>(c));
        std::memcpy(output.data, data, output.valueCount() * sizeof(float));
        return output;
    }
    float* runModel2Inputs(const float*, const float*, unsigned, unsigned, unsigned, int*) override { return nullptr; }
    float* runModel3Inputs(image_template<float>, image_template<float>, image_template<float>, int*) override
    {
        return nullptr;
    }
    float* runModelAsync(const float*, unsigned, unsigned, unsigned, int*, bool&) override { return nullptr; }
    float* runModel(const float*, unsigned, unsigned, unsigned, int*, bool, float) override { return nullptr; }
    std::string getNNEngineInformation(const char*, int*) override { return "identity"; }
    const char* getDeviceNameByIndex(int) override { return nullptr; }
    std::string getErrorText() override { return ""; }
    bool isLoaded() override { return true; }
    image_template<float> output;
};

long maxRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs one tiled prediction in a child process, so each factor's peak
// memory is its own; returns {ms, peak MB above the image itself}. With
// `literal`, the plain algorithm of the tests (whole tiles at image scale)
// runs instead, as the reference.
std::pair<double, double> tilerRun(int factor, bool literal = false)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, -1};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        image_template<float> image(6000, 4000, 3);
        for (size_t i = 0; i < image.storageCount(); ++i)
            image.data[i] = static_cast<float>(i % 251) / 251.0f;
        const long base = maxRssKb();
        if (literal) {
            const auto start = std::chrono::steady_clock::now();
            image_template<float> out =
                velk_test::literalTiles(image, kTile, kTile - 128, factor, velk_test::identityNetwork());
            double result[2] = {out.data ? msSince(start) : -1.0,
                                static_cast<double>(maxRssKb() - base) / 1024.0};
            ssize_t ignored = write(fds[1], result, sizeof(result));
            (void)ignored;
            _exit(0);
        }
        AILayers layers(std::make_unique<IdentityLogic>());
        // The first run also creates the settings file and faults in the
        // output; the second is the tiler's steady cost.
        layers.predictByTilesImageFloat(image, kTile, kTile - 128, factor, nullptr, nullptr);
        const auto start = std::chrono::steady_clock::now();
        const image_template<float> out =
            layers.predictByTilesImageFloat(image, kTile, kTile - 128, factor, nullptr, nullptr);
        double result[2] = {out.data ? msSince(start) : -1.0,
                            static_cast<double>(maxRssKb() - base) / 1024.0};
        ssize_t ignored = write(fds[1], result, sizeof(result));
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    double result[2] = {-1, -1};
    ssize_t got = read(fds[0], result, sizeof(result));
    (void)got;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return {result[0], result[1]};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [runs]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const bool velkOnly = argc > 3 && std::strcmp(argv[3], "--velk-only") == 0;
    // Settings, the compiled-program cache and PoCL's own cache live in the
    // run's folder, fresh: the first plan builds the program from source.
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
    setenv("POCL_CACHE_DIR", (folder + "/pocl-cache").c_str(), 1);

    const std::vector<float> velkInput = tileInput(kTile);
    writeFloats(folder + "/velk_input.bin", velkInput.data(), velkInput.size());
    const NetworkResult velk = runNetwork(folder, "velk", readFile(std::string(VELK_SOURCE_DIR) + "/resources/Velk.cnn"),
                                          velkInput, kTile, runs, true);
    if (!velk.ok)
        std::fprintf(stderr, "%s\n", velk.error.c_str());
    if (velkOnly) {
        std::printf("{%s}\n", networkJson("velk", velk).c_str());
        return velk.ok ? 0 : 1;
    }
    const std::vector<float> faceInput = tileInput(256);
    const NetworkResult face =
        runNetwork(folder, "facesize", readFile(std::string(VELK_SOURCE_DIR) + "/resources/regression_facesize.cnn"),
                   faceInput, 256, runs, false);
    if (!face.ok)
        std::fprintf(stderr, "%s\n", face.error.c_str());

    const auto t1 = tilerRun(1);
    const auto t25 = tilerRun(25);
    const auto t4 = tilerRun(4);
    const auto plain4 = tilerRun(4, true);
    const EngineResult engine = runEngine(folder, runs);
    std::printf("{%s, %s, \"engine_ok\": %s, \"engine_ms_per_tile\": %.3f, "
                "\"build_cold_ms\": %.1f, \"build_cached_ms\": %.1f, "
                "\"tiler_factor1_ms\": %.1f, \"tiler_factor1_peak_mb\": %.1f, "
                "\"tiler_factor25_ms\": %.1f, \"tiler_factor25_peak_mb\": %.1f, "
                "\"tiler_factor4_ms\": %.1f, \"tiler_factor4_peak_mb\": %.1f, "
                "\"plain_factor4_ms\": %.1f, \"plain_factor4_peak_mb\": %.1f}\n",
                networkJson("velk", velk).c_str(), networkJson("facesize", face).c_str(),
                engine.ok ? "true" : "false", engine.msPerTile, engine.coldBuildMs,
                engine.cachedBuildMs, t1.first, t1.second, t25.first, t25.second, t4.first,
                t4.second, plain4.first, plain4.second);
    if (!engine.ok)
        std::fprintf(stderr, "%s\n", engine.error.c_str());
    return engine.ok && velk.ok && face.ok ? 0 : 1;
}
