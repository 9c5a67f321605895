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
    // A device buffer of `count` floats. With `hostMemory` (a device that
    // works in the host's memory, as a CPU device does) the buffer uses pages
    // mapped for it that ask for huge pages: the implementation's own
    // allocation is faulted in 4 KB pages by the first layers that write it,
    // which on a virtual machine made a first tile cost about 0.2 s more.
    // The pages go when the buffer is destroyed.
    bool createBuffer(cl_context context, unsigned count, bool hostMemory = false);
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
