// Brush stroke steps (radius 30, 20 pixels apart) on a 6000x4000 photo's mask
// against the same steps on a 600x400 one, side by side; prints large / small.
// A ratio near 1 says a step touches only the box around its segment.
//   build/bench/brush/bench_brush [--benchmark_min_time=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/PhotoEngine.h"

namespace {

// An engine with a photo of the given size (pixels never read) and its mask;
// the base engine's pipeline re-run does nothing.
class BrushEngine : public PhotoEngine {
public:
    BrushEngine(int width, int height)
    {
        imageHandler.image.allocate(width, height, 3);
        brushMask = new unsigned char[size_t(width) * size_t(height)];
        std::memset(brushMask, 255, size_t(width) * size_t(height));
        tool = 2;
        brushRadius = 30;
    }
};

void strokeSteps(benchmark::State& state, int width, int height)
{
    BrushEngine engine(width, height);
    int x = 100;
    bool continued = false;
    for (auto _ : state) {
        engine.UpdateBrush(x, 200, continued);
        continued = true;
        x += 20;
        if (x > 500) {
            x = 100;
            continued = false;
            engine.tool = 3 - engine.tool;  // brush and eraser in turn keep every step changing the mask
        }
        benchmark::DoNotOptimize(engine.brushMask);
    }
}

void BM_strokeStepLarge(benchmark::State& state) { strokeSteps(state, 6000, 4000); }
void BM_strokeStepSmall(benchmark::State& state) { strokeSteps(state, 600, 400); }

BENCHMARK(BM_strokeStepLarge)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_strokeStepSmall)->Unit(benchmark::kMicrosecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> realTimes;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration)
                realTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto large = reporter.realTimes.find("BM_strokeStepLarge/real_time");
    const auto small = reporter.realTimes.find("BM_strokeStepSmall/real_time");
    if (large != reporter.realTimes.end() && small != reporter.realTimes.end() && small->second > 0)
        std::printf("brush step on 6000x4000: %.2fx the time of the same step on 600x400 (%.1f us vs %.1f us)\n",
                    large->second / small->second, large->second, small->second);
    return 0;
}
