// Switchable blur layers ("SBlu", "IIRB"): recursive, median, bilateral and box
// blurs with colour conversions, driven by a radius and a threshold.
#pragma once

#include "NNInference/NNLayer.h"

class NNLayer_SwitchableBlur : public NNLayer {
public:
    using NNLayer::NNLayer;
    void loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context, cl_device_id device,
                             kernelDimensionsEnum dimensions, int fileVersion) override;
    bool loadKernel(cl_context context, cl_device_id device, std::string kernelName) override;
    bool processImages(NNImage& input, NNImage& output, cl_command_queue queue) override;
};
