#include "NNInference/NNModel.h"

#include "NNInference/error_reporting.h"

NNModel::NNModel(std::function<void(std::string)> errorCallback) : errorCallback(std::move(errorCallback)) {}

NNModel::~NNModel() { unload(); }

void NNModel::unload()
{
    for (NNLayer* layer : layers)
        delete layer;
    layers.clear();
    for (NNImage* image : images)
        delete image;
    images.clear();
    layerCount = 0;
    inputCount = 0;
    if (program) {
        NN_CHECK_CL(clReleaseProgram(program), "NNModel", "");
        program = nullptr;
    }
}
