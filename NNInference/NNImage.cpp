#include "NNInference/NNImage.h"

#include "NNInference/error_reporting.h"

NNImage::~NNImage()
{
    if (ownsBuffer && deviceBuffer)
        NN_CHECK_CL(clReleaseMemObject(deviceBuffer), "NNImage", "");
    deviceBuffer = nullptr;
    ownsBuffer = false;
}
