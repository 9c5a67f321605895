// Inference benchmark: the tiler's own time and peak memory on a 6000 x 4000
// image with an identity network (no OpenCL: the tiler alone), and at
// factor 4 side by side with the plain algorithm that the tests keep as the
// oracle (the plain one needs gigabytes at factor 25, so it runs at 4).
//
// Usage: bench_inference <folder>   (prints one JSON line)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ailayers/AILayers.h"
#include "tests/ailayers/tiling_oracle.h"

namespace {

constexpr int kTile = 768;

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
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
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    // The settings the tiler writes live in the run's folder.
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    const auto t1 = tilerRun(1);
    const auto t25 = tilerRun(25);
    const auto t4 = tilerRun(4);
    const auto plain4 = tilerRun(4, true);
    std::printf("{\"tiler_factor1_ms\": %.1f, \"tiler_factor1_peak_mb\": %.1f, "
                "\"tiler_factor25_ms\": %.1f, \"tiler_factor25_peak_mb\": %.1f, "
                "\"tiler_factor4_ms\": %.1f, \"tiler_factor4_peak_mb\": %.1f, "
                "\"plain_factor4_ms\": %.1f, \"plain_factor4_peak_mb\": %.1f}\n",
                t1.first, t1.second, t25.first, t25.second, t4.first, t4.second, plain4.first,
                plain4.second);
    return t1.first >= 0 && t25.first >= 0 ? 0 : 1;
}
