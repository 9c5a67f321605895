// Per-value layers whose output has the size of their input: the non-linear
// family ("SwNL", "Clip") and the linear a*x + b ("AX+B").
#pragma once

#include "NNInference/NNLayer.h"

// Base of the per-value non-linearities: the output takes the input's size.
class NNLayer_NonLinear : public NNLayer {
public:
    using NNLayer::NNLayer;
    bool calculateOutputSize(NNLayer* (&inputLayers)[kLayerInputSlots]) override;
};

// Copy, logarithm or exponential, chosen by `mode` (0, 1, 2) from the payload.
class NNLayer_SwitchableNonLinear : public NNLayer_NonLinear {
public:
    using NNLayer_NonLinear::NNLayer_NonLinear;
    void loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context, cl_device_id device,
                             kernelDimensionsEnum dimensions, int fileVersion) override;
    bool loadKernel(cl_context context, cl_device_id device, std::string kernelName) override;
    bool processImages(NNImage& input, NNImage& output, cl_command_queue queue) override;
};

// Clamp to [0, 1]; the bounds of the payload are kept but the kernel clamps to [0, 1].
class NNLayer_Clip : public NNLayer_NonLinear {
public:
    using NNLayer_NonLinear::NNLayer_NonLinear;
    void loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context, cl_device_id device,
                             kernelDimensionsEnum dimensions, int fileVersion) override;
    bool loadKernel(cl_context context, cl_device_id device, std::string kernelName) override;

    float clipMin = 0.0f;
    float clipMax = 1.0f;
};

class NNLayer_LinearAXplusB : public NNLayer {
public:
    using NNLayer::NNLayer;
    bool calculateOutputSize(NNLayer* (&inputLayers)[kLayerInputSlots]) override;
};
