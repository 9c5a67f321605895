// Layers that rearrange values without arithmetic: tiling to a target size
// ("Tile"), reshaping ("Resh") and axis transposition ("tpos").
#pragma once

#include "NNInference/NNLayer.h"

class NNLayer_Tile : public NNLayer {
public:
    using NNLayer::NNLayer;
    void loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context, cl_device_id device,
                             kernelDimensionsEnum dimensions, int fileVersion) override;
    bool calculateOutputSize(NNLayer* (&inputLayers)[kLayerInputSlots]) override;
};

// Reads the same payload as NNLayer_Tile (the target size).
class NNLayer_Reshape : public NNLayer {
public:
    using NNLayer::NNLayer;
    void loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context, cl_device_id device,
                             kernelDimensionsEnum dimensions, int fileVersion) override;
    bool loadKernel(cl_context context, cl_device_id device, std::string kernelName) override;
    bool calculateOutputSize(NNLayer* (&inputLayers)[kLayerInputSlots]) override;
};

class NNLayer_Transpose : public NNLayer {
public:
    using NNLayer::NNLayer;
    void loadLayerFromStream(std::istream& stream, std::string kernelName, cl_context context, cl_device_id device,
                             kernelDimensionsEnum dimensions, int fileVersion) override;
    bool loadKernel(cl_context context, cl_device_id device, std::string kernelName) override;
    bool calculateOutputSize(NNLayer* (&inputLayers)[kLayerInputSlots]) override;

    int32_t transposeMode = 0;
};
