// blurImage on a 6000x4000 RGB photo against the plain reference loops it is
// tested against, side by side; prints reference time / blurImage time.
//   build/bench/blur/bench_blur [--benchmark_min_time=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "retouch/image_operations.h"
#include "tests/retouch/blur_reference.h"

namespace {

// Each buffer holds 6000 x 4000 x 3 = 72,000,000 floats, about 288 MB, so the input and the output
// together take about 576 MB.
constexpr unsigned kWidth = 6000, kHeight = 4000;
constexpr int kChannels = 3;
constexpr float kRadius = 45.0f;

const std::vector<float>& photo()
{
    // The lambda runs once per process; seed 1 gives the same values on every run, so both
    // benchmarks blur identical input.
    static const std::vector<float> values = [] {
        std::vector<float> v(size_t(kWidth) * kHeight * kChannels);
        std::mt19937 gen(1);
        std::uniform_real_distribution<float> dist(0.0f, 1.0f);
        for (float& x : v)
            x = dist(gen);
        return v;
    }();
    return values;
}

std::vector<float>& output()
{
    // Sized from photo(), so it has room for every value a blur writes; both benchmarks overwrite
    // this one buffer.
    static std::vector<float> values(photo().size(), 0.0f);  // pages touched before timing
    return values;
}

void BM_blurImage(benchmark::State& state)
{
    const float* src = photo().data();
    for (auto _ : state) {
        float* dst = output().data();
        blurImage(src, dst, kRadius, kWidth, kHeight, kChannels);
        // Keeps the compiler from treating the blur's result as unused.
        benchmark::DoNotOptimize(dst);
    }
}

void BM_referenceBlur(benchmark::State& state)
{
    const float* src = photo().data();
    for (auto _ : state) {
        velk_test::referenceBlur(src, output().data(), kRadius, kWidth, kHeight, kChannels);
        benchmark::DoNotOptimize(output().data());
    }
}

BENCHMARK(BM_blurImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_referenceBlur)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console report plus each benchmark's real time, for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> realTimes;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Only plain iteration runs are kept, so aggregate rows such as mean or median do not
        // overwrite a benchmark's time.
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
    // Builds both buffers before any timing, so no benchmark's first iteration includes generating
    // the random values.
    photo();
    output();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // UseRealTime() adds the "/real_time" suffix to each name.
    const auto fast = reporter.realTimes.find("BM_blurImage/real_time");
    const auto plain = reporter.realTimes.find("BM_referenceBlur/real_time");
    // Skipped when either benchmark was filtered out or took no time; for example, 900 ms against
    // 300 ms prints 3.00x.
    if (fast != reporter.realTimes.end() && plain != reporter.realTimes.end() && fast->second > 0)
        std::printf("blurImage 6000x4000x3: %.2fx the speed of the reference (%.1f ms vs %.1f ms)\n",
                    plain->second / fast->second, fast->second, plain->second);
    return 0;
}
