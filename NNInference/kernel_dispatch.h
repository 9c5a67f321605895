// Work sizes of kernel launches, and the one place launches are enqueued.
#pragma once

#include <cstddef>

#include <CL/cl.h>

#include "NNInference/NNLayer.h"

struct NNImage;

// Global and local work sizes of one launch before the local size is fitted.
struct LaunchSizes {
    cl_uint dimensions = 0;  // 0: the kind is not a valid one
    size_t global[3] = {0, 0, 0};
    size_t local[3] = {0, 0, 0};
};

// Sizes for `kind` on `image` with the local size lx x ly, the first local entry
// fitted down to a divisor of the first global entry.
LaunchSizes launchSizes(kernelDimensionsEnum kind, const NNImage& image, int outputChannels, int lx, int ly);

// Enqueues a launch; tests replace it to see the launches and inject statuses.
using EnqueueKernelFunction = cl_int (*)(cl_command_queue, cl_kernel, cl_uint, const size_t*, const size_t*,
                                         const size_t*, cl_uint, const cl_event*, cl_event*);
extern EnqueueKernelFunction enqueueKernel;
