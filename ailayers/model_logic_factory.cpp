#include "ailayers/model_logic_factory.h"

std::unique_ptr<ModelLogic> createOpenCLModelLogic(int, const std::string&)
{
    return nullptr;  // no OpenCL engine in this build yet
}
