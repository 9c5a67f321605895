// Writer of model streams for test fixtures and benchmarks: add layers, set their
// weights, and write the stream in any format version (the bare form included).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Bytes of one layer payload, in stream order.
struct ModelPayload {
    std::string bytes;
    ModelPayload& i32(int32_t value);
    ModelPayload& f32(float value);
    ModelPayload& code(const std::string& fourCharacters);
    ModelPayload& floats(const std::vector<float>& values);
};

// A convolution record ("co2d", "depw" or "sepa"). Empty arrays are filled with a
// fixed pattern of the size the record needs.
struct ModelConvolution {
    std::string type = "co2d";
    std::string activation = "line";
    int32_t inputChannels = 3;
    int32_t outputChannels = 1;
    int32_t filterWidth = 3;
    int32_t filterHeight = 3;
    int32_t strides = 1;
    int32_t dilation = 1;  // written from version 2 on
    std::vector<float> weights;
    std::vector<float> pointwiseWeights;  // "sepa" only
    std::vector<float> biases;
};

class ModelWriter {
public:
    // Version 0 writes the bare form (no header, the layer count first).
    explicit ModelWriter(int32_t version = 5) : version(version) {}

    // Any record: its inputs (missing slots -1) and its payload as written.
    int addLayer(const std::string& code, std::vector<int32_t> inputs, ModelPayload payload = {});
    // A record whose payload depends on the version it is written in.
    int addLayer(const std::string& code, std::vector<int32_t> inputs,
                 std::function<void(ModelPayload&, int32_t version)> payload);

    int addInput(int32_t channels = 3);
    int addConvolution(int32_t input, const ModelConvolution& convolution);
    int addPooling(const std::string& code, int32_t input, int32_t strides, int32_t poolSize);
    int addGroupNorm(int32_t input, int32_t groups, const std::vector<float>& scale,
                     const std::vector<float>& offset);
    int addDense(int32_t input, int32_t inputChannels, int32_t outputChannels, std::vector<float> weights = {},
                 std::vector<float> biases = {}, const std::string& activation = "line");
    int addSplit(int32_t input, int32_t firstChannel, int32_t endChannel);
    // Records whose payload is a list of floats ("Satu", "AX+B", "SBlu", "IIRB",
    // "Clip", "Mix2", "mix3") or of ints ("SwNL", "tpos", "Tile", "Resh").
    int addFloats(const std::string& code, std::vector<int32_t> inputs, const std::vector<float>& values);
    int addInts(const std::string& code, std::vector<int32_t> inputs, const std::vector<int32_t>& values);

    // The stream. `layerCount` and the tag may be overridden to make corrupt files.
    std::string bytes() const;
    size_t layerTotal() const { return layers.size(); }

    int32_t version;
    int32_t timestamp = 20240501;
    int32_t inputCount = 1;
    int32_t paddingMode = 0;
    std::vector<int32_t> outputs;
    int32_t layerCountOverride = -1;  // written instead of the real count when >= 0
    std::string tag = "LAYS";

    // Deterministic filler values for arrays the caller leaves empty.
    static std::vector<float> pattern(size_t count, float scale = 0.01f);

private:
    struct Layer {
        int32_t inputs[10];
        std::string code;
        std::function<void(ModelPayload&, int32_t)> payload;
    };
    std::vector<Layer> layers;
};
