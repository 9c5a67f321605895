// Blemish labelling plus fill (velkMask) on a 6000x4000 skin photo with 100,
// 500 and 2000 planted blemishes of 5 to 40 pixels, beside OpenCV's
// cv::inpaint (Telea and Navier-Stokes, radius 3 and 5) on the same photo and
// mask, each on all cores and on one thread (the process pinned to one core,
// OpenCV told to use one thread). Prints each method's time as a ratio to
// velkMask's in the same mode, the time per blemish, and two quality figures
// against the clean photo:
//   PSNR in mask: peak signal-to-noise ratio over the masked pixels (dB);
//   texture:      spread of the high band inside the mask divided by its
//                 spread in a ring around the mask (about 1 = texture kept,
//                 near 0 = smoothed away; the clean photo gives the reference).
// Setup: bash bench/inpaint/setup.sh (installs Debian's libopencv-dev).
//   build/bench/inpaint/bench_inpaint [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/image_template.h"
#include "retouch/blemish_fill.h"
#include "tests/retouch/skin_fixture.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;
constexpr int kMinDiameter = 5, kMaxDiameter = 40;
constexpr float kSensitivity = 0.6f;

struct Quality {
    double psnr = 0;
    double texture = 0;
};

// The scene of one blemish count, made once and kept while its benchmarks run.
struct Prepared {
    int count = -1;
    skin_fixture::Scene scene;
    cv::Mat photo8;  // 8-bit BGR copy of the photo for OpenCV
    cv::Mat mask8;   // 255 on planted blemishes
    cv::Mat inner;   // mask for the quality figures
    cv::Mat ring;    // ring around the mask
};

Prepared& prepared(int count)
{
    static Prepared p;
    if (p.count == count)
        return p;
    p = Prepared{};
    p.count = count;
    p.scene = skin_fixture::makeScene(kWidth, kHeight, count, kMinDiameter, kMaxDiameter, 77 + count);
    cv::Mat rgb(kHeight, kWidth, CV_32FC3, p.scene.photo.data());
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    bgr.convertTo(p.photo8, CV_8UC3, 255.0);
    p.mask8 = cv::Mat(kHeight, kWidth, CV_8UC1, p.scene.mask.data()).clone();
    p.inner = p.mask8;
    cv::Mat wide, near;
    cv::dilate(p.mask8, wide, cv::getStructuringElement(cv::MORPH_ELLIPSE, {15, 15}));
    cv::dilate(p.mask8, near, cv::getStructuringElement(cv::MORPH_ELLIPSE, {7, 7}));
    p.ring = wide & ~near;
    return p;
}

// While alive, with `one` set: this thread (and the threads it starts) on
// the core it runs on, and OpenCV on one thread.
class ThreadMode {
public:
    explicit ThreadMode(bool one) : one_(one)
    {
        if (!one_)
            return;
        sched_getaffinity(0, sizeof(saved_), &saved_);
        cpu_set_t single;
        CPU_ZERO(&single);
        CPU_SET(sched_getcpu(), &single);
        sched_setaffinity(0, sizeof(single), &single);
        openCvThreads_ = cv::getNumThreads();
        cv::setNumThreads(1);
    }
    ~ThreadMode()
    {
        if (!one_)
            return;
        sched_setaffinity(0, sizeof(saved_), &saved_);
        cv::setNumThreads(openCvThreads_);
    }
    ThreadMode(const ThreadMode&) = delete;
    ThreadMode& operator=(const ThreadMode&) = delete;

private:
    bool one_;
    cpu_set_t saved_{};
    int openCvThreads_ = 0;
};

const char* modeName(int64_t oneThread)
{
    return oneThread ? "1" : "all";
}

Quality measure(const Prepared& p, const cv::Mat& resultRgb);
std::map<std::string, Quality>& qualities();
std::string key(const std::string& method, int count, int64_t oneThread);


// Quality of an RGB float result (values 0..1) against the clean photo.
Quality measure(const Prepared& p, const cv::Mat& resultRgb)
{
    cv::Mat clean(kHeight, kWidth, CV_32FC3, const_cast<float*>(p.scene.clean.data()));
    cv::Mat diff;
    cv::subtract(resultRgb, clean, diff);
    cv::Mat sq = diff.mul(diff);
    const cv::Scalar sum = cv::sum(sq.setTo(cv::Scalar::all(0), ~p.inner));
    const double n = cv::countNonZero(p.inner) * 3.0;
    const double mse = (sum[0] + sum[1] + sum[2]) / n;
    Quality q;
    q.psnr = mse > 0 ? 10.0 * std::log10(1.0 / mse) : 99.0;
    cv::Mat low, high;
    cv::GaussianBlur(resultRgb, low, {0, 0}, 1.5);
    cv::subtract(resultRgb, low, high);
    cv::Scalar meanIn, devIn, meanRing, devRing;
    cv::meanStdDev(high, meanIn, devIn, p.inner);
    cv::meanStdDev(high, meanRing, devRing, p.ring);
    q.texture = (devIn[0] + devIn[1] + devIn[2]) / (devRing[0] + devRing[1] + devRing[2]);
    return q;
}

std::map<std::string, Quality>& qualities()
{
    static std::map<std::string, Quality> q;
    return q;
}

std::string key(const std::string& method, int count, int64_t oneThread)
{
    return method + "/" + std::to_string(count) + "/" + std::to_string(oneThread);
}

void BM_velkMask(benchmark::State& state)
{
    const int count = int(state.range(0));
    Prepared& p = prepared(count);
    const ThreadMode mode(state.range(1) != 0);
    // The clean photo's own texture figure, for reference.
    qualities()[key("clean", count, 0)] =
        measure(p, cv::Mat(kHeight, kWidth, CV_32FC3, p.scene.clean.data()));
    std::vector<float> dst;
    BlemishLabelMap labels(kWidth, kHeight, 1);
    for (auto _ : state) {
        state.PauseTiming();
        dst = p.scene.photo;
        for (size_t i = 0; i < p.scene.mask.size(); ++i)
            labels.data[i] = p.scene.mask[i];
        state.ResumeTiming();
        velkMask(p.scene.photo.data(), dst.data(), labels, kWidth, kHeight, kSensitivity,
                 kTextureDonor);
        benchmark::DoNotOptimize(dst.data());
    }
    qualities()[key("velkMask", count, state.range(1))] = measure(p, cv::Mat(kHeight, kWidth, CV_32FC3, dst.data()));
    labels.release();
}

void inpaintWith(benchmark::State& state, int flags, double radius, const std::string& method)
{
    const int count = int(state.range(0));
    Prepared& p = prepared(count);
    cv::Mat out;
    {
        const ThreadMode mode(state.range(1) != 0);
        for (auto _ : state) {
            cv::inpaint(p.photo8, p.mask8, out, radius, flags);
            benchmark::DoNotOptimize(out.data);
        }
    }
    cv::Mat rgb, f;
    cv::cvtColor(out, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(f, CV_32FC3, 1.0 / 255.0);
    qualities()[key(method, count, state.range(1))] = measure(p, f);
}

void BM_teleaR3(benchmark::State& s) { inpaintWith(s, cv::INPAINT_TELEA, 3, "teleaR3"); }
void BM_teleaR5(benchmark::State& s) { inpaintWith(s, cv::INPAINT_TELEA, 5, "teleaR5"); }
void BM_navierStokesR3(benchmark::State& s) { inpaintWith(s, cv::INPAINT_NS, 3, "navierStokesR3"); }
void BM_navierStokesR5(benchmark::State& s) { inpaintWith(s, cv::INPAINT_NS, 5, "navierStokesR5"); }

// Blemish counts outermost so that each scene is made once; second argument
// 0 for all cores, 1 for one thread.
void registerAll()
{
    for (int count : {100, 500, 2000}) {
        auto add = [count](const char* name, void (*fn)(benchmark::State&)) {
            benchmark::RegisterBenchmark(name, fn)
                ->Args({count, 0})
                ->Args({count, 1})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(2);
        };
        add("BM_velkMask", BM_velkMask);
        add("BM_teleaR3", BM_teleaR3);
        add("BM_teleaR5", BM_teleaR5);
        add("BM_navierStokesR3", BM_navierStokesR3);
        add("BM_navierStokesR5", BM_navierStokesR5);
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> realTimes;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration)
                realTimes[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    registerAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-16s %9s %7s %10s %9s %12s %9s %8s\n", "method", "blemishes", "threads", "time ms",
                "vs velk", "ms/blemish", "PSNR dB", "texture");
    for (int count : {100, 500, 2000}) {
        for (int64_t one : {0, 1}) {
            const std::string args = std::to_string(count) + "/" + std::to_string(one);
            const auto velk = reporter.realTimes.find("BM_velkMask/" + args);
            for (const char* method : {"velkMask", "teleaR3", "teleaR5", "navierStokesR3", "navierStokesR5"}) {
                const auto t = reporter.realTimes.find(std::string("BM_") + method + "/" + args);
                const auto q = qualities().find(key(method, count, one));
                if (t == reporter.realTimes.end() || q == qualities().end())
                    continue;
                const double ratio =
                    velk != reporter.realTimes.end() && velk->second > 0 ? t->second / velk->second : 0;
                std::printf("%-16s %9d %7s %10.1f %8.2fx %12.3f %9.2f %8.2f\n", method, count, modeName(one),
                            t->second, ratio, t->second / count, q->second.psnr, q->second.texture);
            }
        }
        const auto clean = qualities().find(key("clean", count, 0));
        if (clean != qualities().end())
            std::printf("%-16s %9d %7s %10s %9s %12s %9s %8.2f\n", "(clean photo)", count, "", "", "", "", "",
                        clean->second.texture);
    }
    return 0;
}
