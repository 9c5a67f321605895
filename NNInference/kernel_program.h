// Kernel program assembly: puts a layer's values into the macro names of its
// kernel texts, and turns a whole program text into a built OpenCL program,
// from the compiled-program cache when it holds a verified binary for this
// device and text, otherwise by building the text (and caching the result).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <CL/cl.h>

// Replaces every occurrence of `from`, scanning left to right and resuming
// after each inserted `to`, so a `to` that contains `from` is not replaced again.
void replaceAll(std::string& text, const std::string& from, const std::string& to);

namespace kernel_program {

// The text with every use of the kernel name `name` as an identifier, alone or
// followed by "_" and a kernel number, spelled "KERNEL_NAME" instead: two
// layers' texts that differ only in their kernel names become equal.
std::string withoutKernelName(const std::string& text, const std::string& name);

// The values a layer gives the macro names of its texts.
struct MacroValues {
    int inputChannels[3] = {0, 0, 0};  // inputs 1, 2 and 3
    int outputChannels = 0;
    int inputWidth = 0;   // input 1
    int inputHeight = 0;  // input 1
    int strides = 1;
    int dilation = 1;
    int filterWidth = 0;
    int filterHeight = 0;
    std::string activation = "activationLinear";  // a function of kernel_activations
    int medianCoef = 256;
};

// The text with every macro name replaced by its value. In padding mode
// "+(STRIDES/2)" first becomes "+((STRIDES-(FILTER_WIDTH%2))/2)". Then, in this
// order: INPUT_CHANNELS_T (input 1's count, divided by 4 when it is a multiple
// of 4, in which case INPUTS_4 becomes TRUE), INPUT_WIDTH_REMAINDER and
// INPUT_HEIGHT_REMAINDER (input 1's width and height modulo the stride, so
// that a text can take input 1's size from the output's), INPUT_CHANNELS_1/2/3,
// OUTPUT_CHANNELS, SOURCE_IMAGE_1_WIDTH/HEIGHT, STRIDES, DILATION_RATE,
// FILTER_WIDTH/HEIGHT, HALF_WIDTH_CEIL, HALF_HEIGHT_CEIL, HALF_WIDTH_FLOOR,
// HALF_HEIGHT_FLOOR, ACTIVATION, MEDIANCOEFM1, MEDIANCOEF.
std::string specialise(std::string text, const MacroValues& values, bool paddingMode);

// The activation function that a four-character activation code names
// ("relu" -> "activationRelu"); false for a code outside the table.
bool activationFunctionName(uint32_t code, std::string& name);

// Build options of every program built from text (fast floating point).
extern const char* const kBuildOptions;

// Where program creation sends its texts: `error` receives the failures (the
// model's error callback), `log` the diagnostic lines (may be empty).
struct Reports {
    std::function<void(const std::string&)> error;
    std::function<void(const std::string&)> log;
};

// Builds `program` for `device` with kBuildOptions. What the compiler prints
// meanwhile joins the build log, which goes to reports.log; on failure it also
// goes to standard error and, when it has text, to reports.error.
bool buildFromSource(cl_program program, cl_device_id device, const Reports& reports);

// Creates and builds a program from a device binary. Null when the runtime
// rejects the binary or its build fails.
cl_program createFromBinary(cl_context context, cl_device_id device, const std::vector<unsigned char>& binary,
                            const Reports& reports);

// The built program for `text` on `device`: from the cache folder's verified
// binary when `useCache` and one exists, else from the bundle folder's (the
// programs built into the bundle for the device it was made on), otherwise
// built from the text and then written to the cache folder. A cache file that
// fails verification or does not load is removed and replaced; a bundle file
// is only passed over. An empty `cacheFolder` means no cache (build and write
// nothing); an empty `bundleFolder` means the bundle holds no programs. Null
// on failure (already reported), also when the built program has no device
// ("No valid binary was found").
cl_program obtainProgram(cl_context context, cl_device_id device, const std::string& text, bool useCache,
                         const std::string& cacheFolder, const std::string& bundleFolder, const Reports& reports);

// The number of devices of a built program; 0 also when it cannot be asked
// (the status is reported).
cl_uint programDeviceCount(cl_program program, const Reports& reports);
// The device's binary of a built program, or empty when it has none.
std::vector<unsigned char> programBinary(cl_program program, const Reports& reports);

// Number of programs built from text in this process (the cache spares builds).
int sourceBuildCount();

}  // namespace kernel_program
