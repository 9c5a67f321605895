/*
 * Gives the shared layer behaviour: turning four-character type codes into text, releasing a
 * layer's kernels and device buffers, counting connected inputs and uploading the weight,
 * pointwise-weight and bias arrays as read-only device buffers.
 */
#include "NNInference/NNLayer.h"

#include <cstdio>
#include <stdexcept>

#include "NNInference/error_reporting.h"
#include "NNInference/kernel_texts.h"

std::string getOperationName(uint32_t code)
{
    std::string name;
    // Bytes are taken lowest first, the order nnCode packs them: nnCode("add ") gives back "add ",
    // and a code whose first byte is zero gives an empty name.
    for (int i = 0; i < 4; ++i) {
        const char c = char((code >> (8 * i)) & 0xFF);
        if (c == '\0')
            break;
        name += c;
    }
    return name;
}

std::string printableOperationName(uint32_t code)
{
    std::string name;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = (code >> (8 * i)) & 0xFF;
        if (c == 0)
            break;
        // The backslash is escaped too, so \xNN in the result always marks an escaped byte; byte
        // 0x07 becomes \x07.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            name += char(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            name += escaped;
        }
    }
    return name;
}

NNLayer::NNLayer(uint32_t typeCode) : type(typeCode), errorCallback(NNreportErrorOCL) {}

NNLayer::~NNLayer()
{
    for (cl_kernel& kernel : kernels) {
        if (kernel)
            NN_CHECK_CL(clReleaseKernel(kernel), "NNLayer", "");
        kernel = nullptr;
    }
    for (cl_mem* buffer : {&weightsBuffer, &pointwiseWeightsBuffer, &biasesBuffer, &groupNormPartialSumsBuffer,
                           &groupNormChannelSumsBuffer}) {
        if (*buffer)
            NN_CHECK_CL(clReleaseMemObject(*buffer), "NNLayer", "");
        *buffer = nullptr;
    }
}

std::string NNLayer::getOperationName() const { return ::getOperationName(type); }

int NNLayer::connectedInputCount() const
{
    int count = 0;
    // Counting stops at the first negative slot, so any slot after a gap is not counted.
    while (count < kLayerInputSlots && inputs[count] >= 0)
        ++count;
    return count;
}

bool NNLayer::readsInputParts() const
{
    return type == nnCode("co2d") && !(filterWidth == 1 && filterHeight == 1);
}

void NNLayer::createParameterBuffers(cl_context context)
{
    bool failed = false;
    bool made = false;
    // An empty array gets no buffer and leaves its handle untouched.
    const auto create = [&](const std::vector<float>& values, cl_mem& buffer) {
        if (values.empty())
            return;
        cl_int status = CL_SUCCESS;
        buffer = clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, values.size() * sizeof(float),
                                const_cast<float*>(values.data()), &status);
        if (!NN_CHECK_CL(status, "NNLayer", "") || !buffer)
            failed = true;
        else
            made = true;
    };
    // The convolution kernels read their weights with the output channels
    // innermost; the host copy keeps the stream's layout.
    if (type == nnCode("co2d"))
        create(convolutionWeightsForDevice(weights, outputChannels, filterWidth, filterHeight, inputChannels[0]),
               weightsBuffer);
    else
        create(weights, weightsBuffer);
    create(pointwiseWeights, pointwiseWeightsBuffer);
    create(biases, biasesBuffer);
    // Also throws when every array was empty, since then no buffer was made.
    if (failed || !made)
        throw std::logic_error("Failed to init layer");
}
