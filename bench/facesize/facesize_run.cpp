// Runs the face-size network on the engine for a batch of pictures.
//   facesize_run <model.cnn> <inputs.f32> <outputs.f32>
// inputs: count x 256 x 256 x 3 little-endian floats (RGB interleaved, rows top
// to bottom); outputs: count floats, the network's first output value for each.
// Prints one JSON line: the count, the mean and the slowest run in milliseconds
// (the first run, which builds the kernels, is timed apart).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ailayers/AILayers.h"

namespace {

constexpr unsigned kSide = 256;
constexpr size_t kValues = static_cast<size_t>(kSide) * kSide * 3;

bool readAll(const char* path, std::vector<char>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: facesize_run <model.cnn> <inputs.f32> <outputs.f32>\n");
        return 2;
    }
    std::vector<char> model, inputs;
    if (!readAll(argv[1], model) || !readAll(argv[2], inputs)) {
        std::fprintf(stderr, "facesize_run: cannot read the model or the inputs\n");
        return 1;
    }
    if (inputs.size() % (kValues * sizeof(float)) != 0) {
        std::fprintf(stderr, "facesize_run: the inputs are not a whole number of 256 x 256 x 3 pictures\n");
        return 1;
    }
    const size_t count = inputs.size() / (kValues * sizeof(float));
    AILayers front(0, "regression_facesize", ModelSystemOpenCL);
    if (!front.loadModel(model.data(), static_cast<unsigned>(model.size()), "", "")) {
        std::fprintf(stderr, "facesize_run: %s\n", front.getErrorText(0).c_str());
        return 1;
    }
    std::vector<float> outputs(count, -1.0f);
    std::vector<float> picture(kValues);
    double total = 0.0, slowest = 0.0, first = 0.0;
    for (size_t i = 0; i < count; ++i) {
        std::copy_n(reinterpret_cast<const float*>(inputs.data()) + i * kValues, kValues, picture.data());
        const auto start = std::chrono::steady_clock::now();
        const float* out = front.predictFloat(picture.data(), kSide, kSide, 3, false, true);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!out) {
            std::fprintf(stderr, "facesize_run: run %zu failed: %s\n", i, front.getErrorText(0).c_str());
            return 1;
        }
        outputs[i] = out[0];
        if (i == 0) {
            first = ms;
            continue;
        }
        total += ms;
        slowest = std::max(slowest, ms);
    }
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(outputs.data()), static_cast<std::streamsize>(outputs.size() * sizeof(float)));
    if (!out) {
        std::fprintf(stderr, "facesize_run: cannot write %s\n", argv[3]);
        return 1;
    }
    std::printf("{\"count\": %zu, \"first_ms\": %.2f, \"mean_ms\": %.2f, \"slowest_ms\": %.2f}\n", count, first,
                count > 1 ? total / static_cast<double>(count - 1) : first, slowest);
    return 0;
}
