// Layers that combine several inputs value by value: channel concatenation
// ("conc"), sum and difference ("add ", "subt") and the colour mixes ("Mix2", "mix3").
#pragma once

#include "NNInference/NNLayer.h"

class NNLayer_Concatenate : public NNLayer {
public:
    using NNLayer::NNLayer;
    bool loadKernel(cl_context context, cl_device_id device, std::string kernelName) override;
    bool calculateOutputSize(NNLayer* (&inputLayers)[kLayerInputSlots]) override;
};

class NNLayer_Add : public NNLayer {
public:
    using NNLayer::NNLayer;
    bool loadKernel(cl_context context, cl_device_id device, std::string kernelName) override;
    bool calculateOutputSize(NNLayer* (&inputLayers)[kLayerInputSlots]) override;
};

// Two-input colour mix; `arguments`: mix1, mix2, bias, limit2, gate2, blackMask.
class NNLayer_Mix2 : public NNLayer_Add {
public:
    using NNLayer_Add::NNLayer_Add;
    void loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context, cl_device_id device,
                             kernelDimensionsEnum dimensions, int fileVersion) override;
    bool loadKernel(cl_context context, cl_device_id device, std::string kernelName) override;
};

// Three-input colour mix; `arguments`: mix1, mix2, mix3, bias, brightness, highlightThreshold.
class NNLayer_Mix3 : public NNLayer_Add {
public:
    using NNLayer_Add::NNLayer_Add;
    void loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context, cl_device_id device,
                             kernelDimensionsEnum dimensions, int fileVersion) override;
    bool loadKernel(cl_context context, cl_device_id device, std::string kernelName) override;
};
