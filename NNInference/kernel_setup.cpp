// Kernel set-up per layer type: which kernel texts each layer contributes to the
// model's program, under which names, with which local size and launch kind.
#include "NNInference/NNLayer.h"
#include "NNInference/NNLayer_Blur.h"
#include "NNInference/NNLayer_Combine.h"
#include "NNInference/NNLayer_Matrix.h"
#include "NNInference/NNLayer_Pointwise.h"
#include "NNInference/NNLayer_Pooling.h"
#include "NNInference/NNLayer_Shape.h"

bool NNLayer::loadKernel(cl_context, cl_device_id, std::string) { return false; }
bool NNLayer_SwitchableBlur::loadKernel(cl_context, cl_device_id, std::string) { return false; }
bool NNLayer_SwitchableNonLinear::loadKernel(cl_context, cl_device_id, std::string) { return false; }
bool NNLayer_Clip::loadKernel(cl_context, cl_device_id, std::string) { return false; }
bool NNLayer_Reshape::loadKernel(cl_context, cl_device_id, std::string) { return false; }
bool NNLayer_Transpose::loadKernel(cl_context, cl_device_id, std::string) { return false; }
bool NNLayer_Matmul::loadKernel(cl_context, cl_device_id, std::string) { return false; }
bool NNLayer_Dense::loadKernel(cl_context, cl_device_id, std::string) { return false; }
bool NNLayer_Concatenate::loadKernel(cl_context, cl_device_id, std::string) { return false; }
bool NNLayer_Add::loadKernel(cl_context, cl_device_id, std::string) { return false; }
bool NNLayer_GlobalPooling::loadKernel(cl_context, cl_device_id, std::string) { return false; }
bool NNLayer_Mix2::loadKernel(cl_context, cl_device_id, std::string) { return false; }
bool NNLayer_Mix3::loadKernel(cl_context, cl_device_id, std::string) { return false; }
