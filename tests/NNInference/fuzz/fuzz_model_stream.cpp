// libFuzzer target over the model stream reader: any byte string must load or
// fail with a text, never crash and never allocate beyond what it holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "NNInference/NNModel.h"
#include "NNInference/error_reporting.h"
#include "tests/NNInference/cl_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const TestDevice& device = testDevice();
    if (!device.context) {
        std::fprintf(stderr, "no OpenCL device for the fuzz run\n");
        __builtin_trap();
    }
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    bool reported = false;
    NNModel model([&](std::string message) { reported = !message.empty(); });
    const bool loaded = model.loadModelFromStream(device.context, device.device, stream);
    if (!loaded && !reported)
        __builtin_trap();  // a failure must always say why
    oclErrorLog.clear();
    return 0;
}
