/*
 * Manages one image's device buffer of floats and its host copy. createBuffer makes the buffer, on
 * host-memory devices inside mapped pages that a destructor callback unmaps, else by the runtime's
 * own allocation. copyFrom uploads and readFromGPU downloads elementCount floats with blocking
 * calls. The destructor releases the buffer only when ownsBuffer is set, so an image sharing
 * another's buffer just drops the handle.
 */
#include "NNInference/NNImage.h"

#include <algorithm>
#include <new>

#include "NNInference/error_reporting.h"
#include "platform/large_buffer.h"

NNImage::~NNImage()
{
    if (ownsBuffer && deviceBuffer)
        NN_CHECK_CL(clReleaseMemObject(deviceBuffer), "NNImage", "");
    deviceBuffer = nullptr;
    ownsBuffer = false;
}

size_t NNImage::elementCount() const
{
    // Negative sizes count as 0, so an image with width -1 has no elements.
    return size_t(std::max(width, 0)) * size_t(std::max(height, 0)) * size_t(std::max(channels, 0));
}

namespace {

struct MappedPages {
    void* data;
    size_t bytes;
};

// Called by OpenCL once the buffer is destroyed, after every command that
// used it: only then may its pages go.
void CL_CALLBACK unmapWithBuffer(cl_mem, void* pages)
{
    auto* mapped = static_cast<MappedPages*>(pages);
    large_buffer::unmapPages(mapped->data, mapped->bytes);
    delete mapped;
}

}  // namespace

bool NNImage::createBuffer(cl_context context, unsigned count, bool hostMemory)
{
    const size_t bytes = size_t(count) * sizeof(float);
    cl_int status = CL_SUCCESS;
    deviceBuffer = nullptr;
    if (void* pages = hostMemory ? large_buffer::mapPages(bytes) : nullptr) {
        auto* mapped = new (std::nothrow) MappedPages{pages, bytes};
        if (mapped)
            deviceBuffer = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, bytes, pages, &status);
        // Success needs all three steps; once the callback is set, MappedPages belongs to it and
        // is freed with the buffer.
        if (deviceBuffer && status == CL_SUCCESS &&
            clSetMemObjectDestructorCallback(deviceBuffer, unmapWithBuffer, mapped) == CL_SUCCESS) {
            ownsBuffer = true;
            return true;
        }
        // Here the callback was never set, so the buffer is released before its pages are unmapped
        // by hand, and the plain allocation below is tried.
        if (deviceBuffer)
            clReleaseMemObject(deviceBuffer);
        deviceBuffer = nullptr;
        delete mapped;
        large_buffer::unmapPages(pages, bytes);
        // The implementation's own allocation below.
    }
    status = CL_SUCCESS;
    deviceBuffer = clCreateBuffer(context, CL_MEM_READ_WRITE, bytes, nullptr, &status);
    // ownsBuffer is set even on failure; deviceBuffer is then null, so the destructor has nothing
    // to release.
    ownsBuffer = true;
    if (status != CL_SUCCESS)
        deviceBuffer = nullptr;
    return NN_CHECK_CL(status, "NNImage", "");
}

bool NNImage::copyFrom(const float* data, cl_command_queue queue)
{
    if (!deviceBuffer || !data)
        return false;
    const cl_int status = clEnqueueWriteBuffer(queue, deviceBuffer, CL_TRUE, 0, elementCount() * sizeof(float), data,
                                               0, nullptr, nullptr);
    return NN_CHECK_CL(status, "NNImage", "");
}

bool NNImage::readFromGPU(cl_command_queue queue, cl_event*)
{
    if (!deviceBuffer)
        return false;
    // Once per image the host copy is sized to bufferSize, then grown to at least elementCount:
    // bufferSize 1000 with 1200 elements gives 1200.
    if (!hostSized) {
        if (hostCopy.empty() && bufferSize != 0)
            hostCopy.assign(size_t(bufferSize), 0.0f);
        hostSized = true;
    }
    const size_t count = elementCount();
    if (hostCopy.size() < count)
        hostCopy.resize(std::max(size_t(std::max(bufferSize, 0)), count));
    cl_int status =
        clEnqueueReadBuffer(queue, deviceBuffer, CL_TRUE, 0, count * sizeof(float), hostCopy.data(), 0, nullptr, nullptr);
    if (!NN_CHECK_CL(status, "NNImage", ""))
        return false;
    status = clFlush(queue);
    return NN_CHECK_CL(status, "NNImage", "");
}
