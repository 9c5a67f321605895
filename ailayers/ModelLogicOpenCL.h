// The model logic over the OpenCL inference engine: one NNInference per
// network, and the answer to a failing device: release it, move to the next
// device of the rated list, reload the network there from the kept bytes,
// and try again until a run succeeds or no device is left.
#pragma once

#include <string>

#include "NNInference/NNInference.h"
#include "ailayers/ModelLogic.h"

class ModelLogicOpenCL : public ModelLogic {
public:
    // Opens the device at deviceIndex of the rated list; a stored index past
    // the list opens device 0.
    ModelLogicOpenCL(int deviceIndex, std::string name);
    ~ModelLogicOpenCL() override;

    bool initModel(const char* data, unsigned size, std::string third, std::string fourth) override;
    void deallocate() override;
    image_template<float> runModel(const float* data, unsigned width, unsigned height,
                                   unsigned channels) override;
    float* runModel2Inputs(const float* first, const float* second, unsigned width, unsigned height,
                           unsigned channels, int* outChannels) override;
    float* runModel3Inputs(image_template<float> first, image_template<float> second,
                           image_template<float> third, int* outChannels) override;
    float* runModelAsync(const float* data, unsigned width, unsigned height, unsigned channels,
                         int* outChannels, bool& done) override;
    float* runModel(const float* data, unsigned width, unsigned height, unsigned channels,
                    int* outChannels, bool flag, float factor) override;
    std::string getNNEngineInformation(const char* clientName, int* deviceCount) override;
    const char* getDeviceNameByIndex(int index) override;
    std::string getErrorText() override;
    bool isLoaded() override;
    int getModelTimestamp() override;
    int getInputChannelCount() override;
    uint64_t getModelRAM() override;
    void invalidateCache() override;
    void setLayerProgress(std::function<void(float fraction)> observer) override;
    bool getModelOutput(image_template<float>& out, int index) override;

    // Reloads the network from the kept bytes on the device now open.
    virtual bool initModelNextDevice();

    int currentDeviceIndex() const { return deviceIndex; }
    NNInference& inference() { return nn; }

private:
    template <typename Plan, typename Run>
    float* attempt(Plan plan, Run run, int* outChannels);
    void releaseDevice();
    void log(const std::string& line) const;

    const char* modelData = nullptr;
    unsigned modelSize = 0;
    int deviceIndex = 0;
    bool pending = false;
    std::string modelTag;
    std::string name;
    NNInference nn;
    bool loaded = false;
    std::string thirdText, fourthText;
    std::function<void(float)> layerProgress;  // given to the graph before each run
};
