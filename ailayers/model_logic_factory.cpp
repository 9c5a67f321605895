/*
 * Makes a ModelLogicOpenCL for the device index and name, returned through its ModelLogic base.
 */
#include "ailayers/model_logic_factory.h"

#include "ailayers/ModelLogicOpenCL.h"

std::unique_ptr<ModelLogic> createOpenCLModelLogic(int deviceIndex, const std::string& name)
{
    return std::make_unique<ModelLogicOpenCL>(deviceIndex, name);
}
