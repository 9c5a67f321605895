// The retouching run after the network pass, as the editor repeats it:
//   - slider release on a 6000x4000 photo (threshold, labelling, fill, brush
//     blend, display copy),
//   - a preview frame while a slider is dragged on a 4900x3266 photo
//     (threshold and false-colour preview),
//   - a brush step on the same photo (mask segment and preview).
// The network's map is a synthetic two-channel map of a few hundred spots, so
// that about 0.05 % of the pixels are marked, as on a real portrait. Each
// measurement alternates with a reference run in the same minute: one plain
// copy of the photo into a buffer that is already resident. Prints the median
// and the range of both, and their ratio.
//   build/bench/rerun/bench_rerun [repetitions]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "retouch/PhotoCreator.h"

namespace {

// Fast deterministic noise in [0, 1).
struct Noise {
    uint64_t s = 0x9E3779B97F4A7C15ull;
    float next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<float>(s >> 40) / 16777216.0f;
    }
};

struct Spot {
    int x, y, r;
    bool mole;
};

std::vector<Spot> spotsFor(int w, int h, int count)
{
    Noise n;
    std::vector<Spot> spots;
    for (int i = 0; i < count; ++i) {
        const int r = 2 + static_cast<int>(n.next() * 5.0f);
        spots.push_back({40 + static_cast<int>(n.next() * float(w - 80)),
                         40 + static_cast<int>(n.next() * float(h - 80)), r, i % 5 == 0});
    }
    return spots;
}

// Skin with grain and darker red spots; two-channel map (blemishes, moles).
class RerunCreator : public PhotoCreator {
public:
    RerunCreator(int w, int h) : PhotoCreator(false)
    {
        usesResolution = 0;
        image_template<float> photo(w, h, 3);
        Noise n;
        for (size_t i = 0; i < photo.storageCount(); i += 3) {
            const float g = 0.04f * n.next();
            photo.data[i] = 0.78f + g;
            photo.data[i + 1] = 0.60f + g;
            photo.data[i + 2] = 0.52f + g;
        }
        map.allocate(w, h, 2);
        std::memset(map.data, 0, map.storageCount() * sizeof(float));
        for (const Spot& s : spotsFor(w, h, 400))
            for (int y = s.y - s.r; y <= s.y + s.r; ++y)
                for (int x = s.x - s.r; x <= s.x + s.r; ++x) {
                    if ((x - s.x) * (x - s.x) + (y - s.y) * (y - s.y) > s.r * s.r)
                        continue;
                    const size_t p = size_t(y) * w + x;
                    photo.data[p * 3] = 0.62f;
                    photo.data[p * 3 + 1] = 0.38f;
                    photo.data[p * 3 + 2] = 0.36f;
                    map.data[p * 2 + (s.mole ? 1 : 0)] = 0.9f;
                }
        if (!LoadTexture(photo)) {
            std::fprintf(stderr, "cannot adopt a %dx%d photo\n", w, h);
            std::exit(1);
        }
    }
    ~RerunCreator() override
    {
        EndWorker();
        map.release();
    }

    bool processModelTiles(int, int, bool, image_template<float>*) override
    {
        netOutput = map;
        return true;
    }

    image_template<float> map;
};

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    std::vector<double> run, reference;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Alternates the step and the reference copy `repetitions` times.
Figures measure(int repetitions, const std::function<void()>& step, const float* photo,
                std::vector<float>& copy)
{
    Figures f;
    for (int i = 0; i < repetitions; ++i) {
        auto t = std::chrono::steady_clock::now();
        step();
        f.run.push_back(msSince(t));
        t = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), photo, copy.size() * sizeof(float));
        f.reference.push_back(msSince(t));
    }
    return f;
}

void report(const char* what, const Figures& f)
{
    const auto [rlo, rhi] = std::minmax_element(f.run.begin(), f.run.end());
    const auto [clo, chi] = std::minmax_element(f.reference.begin(), f.reference.end());
    std::printf("%-46s %8.1f ms (%.1f .. %.1f)   photo copy %6.1f ms (%.1f .. %.1f)   ratio %.2f\n",
                what, median(f.run), *rlo, *rhi, median(f.reference), *clo, *chi,
                median(f.run) / median(f.reference));
}

}  // namespace

int main(int argc, char** argv)
{
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    // The engine reads and writes its settings: keep them out of the real home.
    char root[] = "/tmp/bench_rerun_XXXXXX";
    if (!mkdtemp(root))
        return 1;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        setenv(name, root, 1);

    {
        RerunCreator engine(6000, 4000);
        // The first run for the window, as the editor's worker makes it: it
        // high-passes the map and keeps the low band for the re-runs.
        engine.UpdateImage(true, nullptr, false);
        std::vector<float> copy(engine.imageHandler.image.valueCount(), 0.0f);
        bool high = false;
        const Figures f = measure(repetitions, [&] {
            *engine.alpha = high ? 1.0f : 0.95f;
            high = !high;
            engine.UpdateImage(true, nullptr, false);
        }, engine.imageHandler.image.data, copy);
        report("slider release, 6000x4000 (full repair)", f);
    }
    {
        RerunCreator engine(4900, 3266);
        engine.UpdateImage(true, nullptr, false);
        std::vector<float> copy(engine.imageHandler.image.valueCount(), 0.0f);
        engine.sliderDragging = 1;
        bool high = false;
        Figures f = measure(repetitions, [&] {
            *engine.alpha = high ? 1.0f : 0.95f;
            high = !high;
            engine.UpdateImage(true, nullptr, false);
        }, engine.imageHandler.image.data, copy);
        report("preview frame while dragging, 4900x3266", f);
        engine.sliderDragging = 0;
        engine.tool = 1;
        engine.brushRadius = 30;
        int x = 100;
        bool continued = false;
        f = measure(repetitions, [&] {
            engine.UpdateBrush(x, 200, continued);
            continued = true;
            x += 20;
        }, engine.imageHandler.image.data, copy);
        report("brush step, 4900x3266", f);
    }
    std::string remove = std::string("rm -rf '") + root + "'";
    return std::system(remove.c_str()) == 0 ? 0 : 1;
}
