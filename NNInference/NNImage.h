// One layer output on the device: its size, its device buffer (own or shared
// with another layer's output) and a host copy filled by read-back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <CL/cl.h>

// Width, height and channels of one network input.
struct image_sizes {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
};

struct NNImage {
    NNImage() = default;
    NNImage(int32_t width, int32_t height, int32_t channels) : width(width), height(height), channels(channels) {}
    ~NNImage();  // releases the buffer only when this image owns it
    NNImage(const NNImage&) = delete;
    NNImage& operator=(const NNImage&) = delete;

    size_t elementCount() const;  // width * height * channels
    bool createBuffer(cl_context context, unsigned count);
    bool copyFrom(const float* data, cl_command_queue queue);
    bool readFromGPU(cl_command_queue queue, cl_event* event);

    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    std::vector<float> hostCopy;
    cl_mem deviceBuffer = nullptr;
    bool ownsBuffer = false;
    int32_t bufferSize = 0;  // floats in the device buffer (the largest image sharing it)
    bool hostSized = false;
};
