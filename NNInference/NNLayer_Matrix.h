// Matrix layers: the product of two inputs ("mmul") and the fully connected
// layer ("dens").
#pragma once

#include "NNInference/NNLayer.h"

// The product of two inputs ("mmul"): it overrides only kernel choice and output size, so its
// payload reading and launch are the base class's.
class NNLayer_Matmul : public NNLayer {
public:
    using NNLayer::NNLayer;
    bool loadKernel(cl_context context, cl_device_id device, std::string kernelName) override;
    bool calculateOutputSize(NNLayer* (&inputLayers)[kLayerInputSlots]) override;
};

// The fully connected layer ("dens"): unlike the matrix product it also reads its own payload from
// the stream.
class NNLayer_Dense : public NNLayer {
public:
    using NNLayer::NNLayer;
    void loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context, cl_device_id device,
                             kernelDimensionsEnum dimensions, int fileVersion) override;
    bool loadKernel(cl_context context, cl_device_id device, std::string kernelName) override;
    bool calculateOutputSize(NNLayer* (&inputLayers)[kLayerInputSlots]) override;
};
