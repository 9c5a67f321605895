// Global pooling layers ("gavg", "gmax"): one value per channel.
#pragma once

#include "NNInference/NNLayer.h"

class NNLayer_GlobalPooling : public NNLayer {
public:
    using NNLayer::NNLayer;
    bool loadKernel(cl_context context, cl_device_id device, std::string kernelName) override;
    bool processImages(NNImage& input, NNImage& output, cl_command_queue queue) override;
};
