// The benchmark network: a small U-Net (3x3 convolutions of 16 to 64
// channels, stride-2 downsampling, bilinear upsampling, concatenation, a
// sigmoid output) with fixed weights. reference_unet.py builds the same
// network in PyTorch from the weights file written here.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/model_writer.h"

namespace unet {

struct Conv {
    int input;  // layer index
    int inChannels, outChannels, filter, stride;
    const char* activation;
};

// Deterministic weights, scaled to keep activations of order 1.
inline std::vector<float> fixedValues(size_t count, float scale, uint32_t seed)
{
    std::vector<float> v(count);
    uint32_t s = seed * 2654435761u + 12345u;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = (static_cast<float>(s >> 8) / 16777216.0f * 2.0f - 1.0f) * scale;
    }
    return v;
}

// Builds the model stream; `weights` receives every convolution's weights
// (engine layout: [out][row][column][in]) and biases, in layer order.
inline std::string buildModel(std::vector<float>& weights)
{
    ModelWriter writer(5);
    const int in = writer.addInput(3);                        // 0: 768 x 768 x 3
    auto conv = [&](int input, int inC, int outC, int filter, int stride, const char* act) {
        ModelConvolution c;
        c.type = "co2d";
        c.activation = act;
        c.inputChannels = inC;
        c.outputChannels = outC;
        c.filterWidth = c.filterHeight = filter;
        c.strides = stride;
        const size_t n = static_cast<size_t>(outC) * filter * filter * inC;
        c.weights = fixedValues(n, std::sqrt(3.0f / static_cast<float>(filter * filter * inC)),
                                static_cast<uint32_t>(writer.layerTotal()));
        c.biases = fixedValues(static_cast<size_t>(outC), 0.05f, 1000u + static_cast<uint32_t>(writer.layerTotal()));
        weights.insert(weights.end(), c.weights.begin(), c.weights.end());
        weights.insert(weights.end(), c.biases.begin(), c.biases.end());
        return writer.addConvolution(input, c);
    };
    const int e1 = conv(in, 3, 16, 3, 1, "relu");             // 1: 768 x 16
    const int d1 = conv(e1, 16, 32, 3, 2, "relu");            // 2: 384 x 32
    const int d2 = conv(d1, 32, 64, 3, 2, "relu");            // 3: 192 x 64
    const int b = conv(d2, 64, 64, 3, 1, "relu");             // 4: 192 x 64
    const int u1 = writer.addLayer("upsb", {b});              // 5: 384 x 64
    const int c1 = writer.addLayer("conc", {u1, d1});         // 6: 384 x 96
    const int e2 = conv(c1, 96, 32, 3, 1, "relu");            // 7: 384 x 32
    const int u2 = writer.addLayer("upsb", {e2});             // 8: 768 x 32
    const int c2 = writer.addLayer("conc", {u2, e1});         // 9: 768 x 48
    const int e3 = conv(c2, 48, 16, 3, 1, "relu");            // 10: 768 x 16
    const int out = conv(e3, 16, 1, 1, 1, "sigm");            // 11: 768 x 1
    writer.outputs = {out};
    return writer.bytes();
}

}  // namespace unet
