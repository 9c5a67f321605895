// A context and command queue on the first OpenCL device (PoCL here), shared by
// the tests of one process.
#pragma once

#include <CL/cl.h>

struct TestDevice {
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
};

inline const TestDevice& testDevice()
{
    static const TestDevice device = [] {
        TestDevice d;
        cl_uint count = 0;
        if (clGetPlatformIDs(1, &d.platform, &count) != CL_SUCCESS || count == 0)
            return d;
        if (clGetDeviceIDs(d.platform, CL_DEVICE_TYPE_ALL, 1, &d.device, &count) != CL_SUCCESS || count == 0)
            return d;
        cl_int status = CL_SUCCESS;
        d.context = clCreateContext(nullptr, 1, &d.device, nullptr, nullptr, &status);
        if (d.context)
            d.queue = clCreateCommandQueue(d.context, d.device, 0, &status);
        return d;
    }();
    return device;
}
