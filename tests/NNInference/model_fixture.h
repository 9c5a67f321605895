// A model bound to the test device, with its reports collected.
#pragma once

#include <sstream>
#include <string>

#include "NNInference/NNModel.h"
#include "tests/NNInference/cl_fixture.h"

struct LoadedModel {
    std::string reports;
    NNModel model{[this](std::string message) { reports += message + "|"; }};

    bool load(const std::string& bytes)
    {
        std::istringstream stream(bytes);
        return model.loadModelFromStream(testDevice().context, testDevice().device, stream);
    }
};
