// Kernel launches of the layers: argument binding and the work sizes of each launch.
#include "NNInference/NNImage.h"
#include "NNInference/NNLayer.h"
#include "NNInference/NNLayer_Blur.h"
#include "NNInference/NNLayer_Pointwise.h"
#include "NNInference/NNLayer_Pooling.h"

bool NNLayer::processImages(NNImage&, NNImage&, cl_command_queue) { return false; }
bool NNLayer_SwitchableBlur::processImages(NNImage&, NNImage&, cl_command_queue) { return false; }
bool NNLayer_SwitchableNonLinear::processImages(NNImage&, NNImage&, cl_command_queue) { return false; }
bool NNLayer_GlobalPooling::processImages(NNImage&, NNImage&, cl_command_queue) { return false; }
