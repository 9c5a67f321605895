// Creation of the engine's model logic for AILayers objects of the OpenCL
// model system.
#pragma once

#include <memory>
#include <string>

#include "ailayers/ModelLogic.h"

// The OpenCL model logic on the device at deviceIndex of the rated list; null
// when none can be made.
std::unique_ptr<ModelLogic> createOpenCLModelLogic(int deviceIndex, const std::string& name);
