// Model logics for driving the AILayers front without OpenCL: a network is a
// function from the input tile to an output image that the logic owns until
// its next run, as the real logic's output belongs to its graph.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ailayers/ModelLogic.h"

namespace velk_test {

class FakeModelLogic : public ModelLogic {
public:
    // Fills `out` (already sized by the caller of compute) from the input.
    using Network = std::function<image_template<float>(const float* data, int width, int height,
                                                        int channels, int callIndex)>;

    explicit FakeModelLogic(Network network) : network_(std::move(network)) {}
    ~FakeModelLogic() override { output_.release(); }

    bool initModel(const char*, unsigned, std::string, std::string) override { return loaded = true; }
    void deallocate() override { loaded = false; }
    image_template<float> runModel(const float* data, unsigned width, unsigned height,
                                   unsigned channels) override
    {
        ++runs;
        runSizes.push_back({static_cast<int>(width), static_cast<int>(height),
                            static_cast<int>(channels)});
        output_.release();
        output_ = network_(data, static_cast<int>(width), static_cast<int>(height),
                           static_cast<int>(channels), runs - 1);
        // The layers of the run, as the real graph tells them once each is done.
        for (float fraction : layerFractions) {
            if (!layerProgress)
                break;
            layerProgress(fraction);
            if (afterLayer)
                afterLayer();
        }
        return output_;
    }
    void setLayerProgress(std::function<void(float)> observer) override
    {
        layerProgress = std::move(observer);
    }
    float* runModel2Inputs(const float*, const float*, unsigned, unsigned, unsigned, int* ok) override
    {
        *ok = 0;
        return nullptr;
    }
    float* runModel3Inputs(image_template<float>, image_template<float>, image_template<float>,
                           int* ok) override
    {
        *ok = 0;
        return nullptr;
    }
    float* runModelAsync(const float*, unsigned, unsigned, unsigned, int*, bool& done) override
    {
        done = false;
        return nullptr;
    }
    float* runModel(const float*, unsigned, unsigned, unsigned, int*, bool, float) override
    {
        return nullptr;
    }
    std::string getNNEngineInformation(const char*, int* count) override
    {
        if (count)
            *count = 1;
        return engineInformation;
    }
    const char* getDeviceNameByIndex(int index) override { return index == 0 ? "fake" : nullptr; }
    std::string getErrorText() override
    {
        std::string t = errorText;
        errorText.clear();
        return t;
    }
    bool isLoaded() override { return loaded; }
    int getModelTimestamp() override { return timestamp; }
    uint64_t getModelRAM() override { return ram; }
    void invalidateCache() override { ++invalidations; }

    struct Size {
        int width, height, channels;
    };
    int runs = 0;
    int invalidations = 0;
    std::vector<Size> runSizes;
    bool loaded = true;
    std::string errorText;
    std::string engineInformation = "Fake engine";
    int timestamp = 0;
    uint64_t ram = 0;
    // Fractions of its layers each run tells (none by default), and what the
    // test does after each.
    std::vector<float> layerFractions;
    std::function<void()> afterLayer;
    std::function<void(float)> layerProgress;

private:
    Network network_;
    image_template<float> output_;
};

// Output channel j is input channel select[j].
inline FakeModelLogic::Network channelSelect(std::vector<int> select)
{
    return [select](const float* data, int w, int h, int c, int) {
        image_template<float> out(w, h, static_cast<int>(select.size()));
        const size_t outC = select.size();
        for (size_t p = 0; p < out.pixelCount(); ++p)
            for (size_t j = 0; j < outC; ++j)
                out.data[p * outC + j] = data[p * static_cast<size_t>(c) + select[j]];
        return out;
    };
}

inline FakeModelLogic::Network identityNetwork()
{
    return [](const float* data, int w, int h, int c, int) {
        image_template<float> out(w, h, c);
        std::copy(data, data + out.valueCount(), out.data);
        return out;
    };
}

}  // namespace velk_test
