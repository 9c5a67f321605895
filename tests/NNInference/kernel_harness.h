// Test harness for single kernel texts: builds one or more texts with explicit
// macro values into a program on the test device, and launches its kernels on
// buffers made from host vectors.
#pragma once

#include <CL/cl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "NNInference/kernel_program.h"
#include "NNInference/kernel_texts.h"
#include "tests/NNInference/cl_fixture.h"

class KernelHarness {
public:
    // Each text with KERNEL_NAME replaced by its name, all with the same macros.
    KernelHarness(const std::vector<std::pair<std::string, std::string>>& texts,
                  const kernel_program::MacroValues& macros, bool paddingMode = false)
    {
        const TestDevice& d = testDevice();
        context_ = d.context;
        queue_ = d.queue;
        std::string program = kernel_activations;
        for (const auto& [text, name] : texts) {
            std::string named = text;
            replaceAll(named, "KERNEL_NAME", name);
            program += kernel_program::specialise(named, macros, paddingMode) + "\n";
        }
        kernel_program::Reports reports;
        reports.error = [this](const std::string& text) { errors_ += text + "\n"; };
        program_ = kernel_program::obtainProgram(context_, d.device, program, false, "", "", reports);
        if (!program_)
            return;
        for (const auto& entry : texts) {
            cl_int status = CL_SUCCESS;
            kernels_.push_back(clCreateKernel(program_, entry.second.c_str(), &status));
            if (status != CL_SUCCESS)
                errors_ += "clCreateKernel " + entry.second + " failed: " + std::to_string(status) + "\n";
        }
    }
    // One text named "k".
    KernelHarness(const std::string& text, const kernel_program::MacroValues& macros, bool paddingMode = false)
        : KernelHarness(std::vector<std::pair<std::string, std::string>>{{text, "k"}}, macros, paddingMode)
    {
    }
    ~KernelHarness()
    {
        for (cl_mem b : buffers_)
            clReleaseMemObject(b);
        for (cl_kernel k : kernels_)
            if (k)
                clReleaseKernel(k);
        if (program_)
            clReleaseProgram(program_);
    }
    KernelHarness(const KernelHarness&) = delete;
    KernelHarness& operator=(const KernelHarness&) = delete;

    bool built() const { return program_ != nullptr && errors_.empty(); }
    const std::string& errors() const { return errors_; }

    cl_mem buffer(const std::vector<float>& values)
    {
        cl_int status = CL_SUCCESS;
        cl_mem b = clCreateBuffer(context_, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, values.size() * sizeof(float),
                                  const_cast<float*>(values.data()), &status);
        buffers_.push_back(b);
        return b;
    }
    // A buffer of `count` floats, filled with a marker value that no kernel writes.
    cl_mem buffer(size_t count) { return buffer(std::vector<float>(count, -12345.0f)); }

    // Sets the arguments of kernel `index` in order (cl_mem, int or float each).
    template <class... Args>
    bool args(size_t index, Args... values)
    {
        cl_uint slot = 0;
        bool ok = true;
        ((ok = setArg(kernels_[index], slot++, values) && ok), ...);
        return ok;
    }

    // Launches kernel `index` on a 1-D (gy == 0) or 2-D global size and waits.
    bool run(size_t index, size_t gx, size_t gy = 0)
    {
        const size_t global[2] = {gx, gy};
        const cl_int status =
            clEnqueueNDRangeKernel(queue_, kernels_[index], gy ? 2 : 1, nullptr, global, nullptr, 0, nullptr, nullptr);
        return status == CL_SUCCESS && clFinish(queue_) == CL_SUCCESS;
    }

    std::vector<float> read(cl_mem b, size_t count)
    {
        std::vector<float> values(count);
        clEnqueueReadBuffer(queue_, b, CL_TRUE, 0, count * sizeof(float), values.data(), 0, nullptr, nullptr);
        return values;
    }

private:
    static bool setArg(cl_kernel k, cl_uint slot, cl_mem value)
    {
        return clSetKernelArg(k, slot, sizeof(cl_mem), &value) == CL_SUCCESS;
    }
    static bool setArg(cl_kernel k, cl_uint slot, int value)
    {
        const cl_int v = value;
        return clSetKernelArg(k, slot, sizeof(cl_int), &v) == CL_SUCCESS;
    }
    static bool setArg(cl_kernel k, cl_uint slot, float value)
    {
        return clSetKernelArg(k, slot, sizeof(float), &value) == CL_SUCCESS;
    }

    cl_context context_ = nullptr;
    cl_command_queue queue_ = nullptr;
    cl_program program_ = nullptr;
    std::vector<cl_kernel> kernels_;
    std::vector<cl_mem> buffers_;
    std::string errors_;
};

// Deterministic values in [lo, hi).
inline std::vector<float> testValues(size_t count, uint32_t seed, float lo = -1.0f, float hi = 1.0f)
{
    std::vector<float> v(count);
    uint32_t s = seed * 2654435761u + 12345u;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = lo + (hi - lo) * float(s >> 8) / float(1u << 24);
    }
    return v;
}
