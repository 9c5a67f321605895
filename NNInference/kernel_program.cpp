/*
 * Fills the macro names of kernel texts with a layer's values and turns a whole program text into
 * a built OpenCL program. specialise and withoutKernelName are string rewrites, built on
 * replaceAll and on a scan for whole identifiers. obtainProgram first tries a cached or bundled
 * binary through createFromBinary. Otherwise it creates the program from source, builds it through
 * buildFromSource and writes programBinary's result to the cache. Every build runs inside a
 * CompilerOutput, which sends the process's standard error to a temporary file under one
 * process-wide mutex, so overlapping builds wait for each other. Messages leave through the
 * caller's Reports callbacks, which may be empty.
 */
#include "NNInference/kernel_program.h"

#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <new>

#include "NNInference/error_reporting.h"
#include "NNInference/program_cache.h"

// Example: text "aXa", from "a", to "ab" gives "abXab", because the search resumes after each
// inserted "ab" and never meets its leading "a" again.
void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // An empty `from` matches at every position, and with an empty `to` the position would never
    // advance, so the loop would not end.
    if (from.empty())
        return;
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

namespace kernel_program {

// obtainProgram passes these options to keyFor, so changing them changes every cache key. Binaries
// loaded through createFromBinary are built with no options.
const char* const kBuildOptions =
    " -cl-denorms-are-zero -cl-no-signed-zeros -cl-unsafe-math-optimizations -cl-finite-math-only";

namespace {

// Incremented once a source program has been created, before its build, so a failed build counts
// as well.
std::atomic<int> sourceBuilds{0};

// OpenCL status of a program operation, through the library's status check.
bool statusOk(cl_int status, const char* operation, const Reports&)
{
    return NN_CHECK_CL(status, "NNModel", operation);
}

// An empty std::function would throw when called, so the log line is dropped instead.
void logLine(const Reports& reports, const std::string& line)
{
    if (reports.log)
        reports.log(line);
}

// What the OpenCL compiler writes to the process's standard error while it
// builds: PoCL's compiler prints its warning summary ("15 warnings
// generated.") there, beside the build log. It is caught in a temporary file
// for the length of one build, so that it joins the build log instead of the
// user's terminal.
class CompilerOutput {
public:
    // lock_ is the first member, so the mutex is locked before the redirect and stays locked until
    // destruction, not just until finish. The flushes send output buffered before the build to the
    // real standard error rather than to the file.
    CompilerOutput() : lock_(mutex())
    {
        std::cerr.flush();
        std::fflush(stderr);
        file_ = std::tmpfile();
        // saved_ keeps a duplicate of the original descriptor so that finish can put it back. When
        // tmpfile fails, nothing is redirected and finish returns "".
        saved_ = file_ ? ::dup(STDERR_FILENO) : -1;
        // If the redirect fails, saved_ is -1, so finish skips restoring and reading but still
        // closes the file.
        if (saved_ >= 0 && ::dup2(::fileno(file_), STDERR_FILENO) < 0) {
            ::close(saved_);
            saved_ = -1;
        }
    }
    CompilerOutput(const CompilerOutput&) = delete;
    CompilerOutput& operator=(const CompilerOutput&) = delete;
    // After an explicit finish, saved_ is -1 and file_ is null, so this second call does nothing.
    ~CompilerOutput() { finish(); }

    // Restores standard error and returns what was written to it meanwhile.
    std::string finish()
    {
        std::string text;
        if (saved_ >= 0) {
            // Flushing before the restore puts output still buffered in this process into the file
            // before it is read.
            std::cerr.flush();
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
            // Writing left the position at the end, so reading must start again from the front.
            std::rewind(file_);
            char buffer[4096];
            size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0)
                text.append(buffer, n);
        }
        if (file_) {
            std::fclose(file_);
            file_ = nullptr;
        }
        return text;
    }

private:
    // One build's catch at a time: standard error is the process's.
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    std::lock_guard<std::mutex> lock_;
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// The program's build log for the device, with what the compiler printed.
std::string buildLog(cl_program program, cl_device_id device, const std::string& printed, bool& readable)
{
    size_t size = 0;
    // The first query asks only for the size, which counts a terminating null. If it fails,
    // readable is false and the runtime's log stays empty.
    readable = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) == CL_SUCCESS;
    std::string log(readable ? size : 0, '\0');
    if (size > 0 && readable &&
        clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr) != CL_SUCCESS)
        log.clear();
    // Example: an empty log reported with size 1 arrives as "\0" and ends up as "".
    while (!log.empty() && log.back() == '\0')
        log.pop_back();
    if (!printed.empty())
        log += (log.empty() || log.back() == '\n' ? "" : "\n") + printed;
    return log;
}

// A build that succeeded: its log (warnings) goes to the diagnostic log only.
void logBuildLog(cl_program program, cl_device_id device, const std::string& printed, const Reports& reports)
{
    bool readable = false;
    const std::string log = buildLog(program, device, printed, readable);
    // A log that is empty or only whitespace is not written.
    if (log.find_first_not_of(" \n\r\t") != std::string::npos)
        logLine(reports, "Build log:\n" + log);
}

// A build that failed: its log goes to standard error and the diagnostic log,
// and is reported when it has text.
void reportBuildLog(cl_program program, cl_device_id device, const std::string& printed, const Reports& reports)
{
    bool readable = false;
    const std::string log = buildLog(program, device, printed, readable);
    // The fallback message appears only when the query failed and the compiler printed nothing;
    // printed text alone still goes on below.
    if (!readable && log.empty()) {
        if (reports.error)
            reports.error("Failed to build openCL kernel and failed to get build log");
        return;
    }
    std::cerr << "--- Build log ---\n " << log << "\n" << std::flush;
    logLine(reports, "Build log:\n" + log);
    // Logs shorter than three characters reach standard error and the log, but not reports.error.
    if (log.size() >= 3 && reports.error)
        reports.error(log);
}

}  // namespace

std::string withoutKernelName(const std::string& text, const std::string& name)
{
    const auto identifierChar = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    size_t at = 0;
    // An empty name never enters the loop, so the text comes back unchanged.
    while (!name.empty() && (at = text.find(name, at)) != std::string::npos) {
        const size_t end = at + name.size();
        // "_" may follow: kernel k of a layer with several is named name + "_" + k.
        const bool whole = (at == 0 || !identifierChar(text[at - 1])) &&
                           (end == text.size() || text[end] == '_' || !identifierChar(text[end]));
        // Example: with name "conv", "conv_1(a); conv2; myconv" becomes "KERNEL_NAME_1(a); conv2;
        // myconv". "conv2" is followed by a digit and "myconv" is preceded by a letter, so neither
        // is replaced.
        if (whole) {
            out.append(text, from, at - from);
            out += "KERNEL_NAME";
            from = end;
        }
        // The scan moves past rejected matches too, so each position is examined once.
        at = end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string specialise(std::string text, const MacroValues& v, bool paddingMode)
{
    // The inserted STRIDES and FILTER_WIDTH only get their values in the loop below, so this
    // replacement must come first.
    if (paddingMode)
        replaceAll(text, "+(STRIDES/2)", "+((STRIDES-(FILTER_WIDTH%2))/2)");
    const int channels1 = v.inputChannels[0];
    // Example: 8 channels give INPUT_CHANNELS_T "2" and INPUTS_4 "TRUE"; 6 give "6" and leave
    // INPUTS_4 as it is; 0 gives "0".
    if (channels1 % 4 == 0 && channels1 > 0) {
        replaceAll(text, "INPUT_CHANNELS_T", std::to_string(channels1 / 4));
        replaceAll(text, "INPUTS_4", "TRUE");
    } else {
        replaceAll(text, "INPUT_CHANNELS_T", std::to_string(channels1));
    }
    // What the stride's division of input 1's size dropped: the texts that
    // take input 1's size from the output's need it.
    const int stride = std::max(v.strides, 1);
    // Half sizes by example: a width of 3 gives ceil 1 and floor 1; a width of 4 gives ceil 2 and
    // floor 1.
    const std::pair<const char*, std::string> steps[] = {
        {"INPUT_WIDTH_REMAINDER", std::to_string(v.inputWidth % stride)},
        {"INPUT_HEIGHT_REMAINDER", std::to_string(v.inputHeight % stride)},
        {"INPUT_CHANNELS_1", std::to_string(v.inputChannels[0])},
        {"INPUT_CHANNELS_2", std::to_string(v.inputChannels[1])},
        {"INPUT_CHANNELS_3", std::to_string(v.inputChannels[2])},
        {"OUTPUT_CHANNELS", std::to_string(v.outputChannels)},
        {"SOURCE_IMAGE_1_WIDTH", std::to_string(v.inputWidth)},
        {"SOURCE_IMAGE_1_HEIGHT", std::to_string(v.inputHeight)},
        {"STRIDES", std::to_string(v.strides)},
        {"DILATION_RATE", std::to_string(v.dilation)},
        {"FILTER_WIDTH", std::to_string(v.filterWidth)},
        {"FILTER_HEIGHT", std::to_string(v.filterHeight)},
        {"HALF_WIDTH_CEIL", std::to_string(v.filterWidth / 2)},
        {"HALF_HEIGHT_CEIL", std::to_string(v.filterHeight / 2)},
        {"HALF_WIDTH_FLOOR", std::to_string((v.filterWidth - 1) / 2)},
        {"HALF_HEIGHT_FLOOR", std::to_string((v.filterHeight - 1) / 2)},
        {"ACTIVATION", v.activation},
        // MEDIANCOEFM1 first: MEDIANCOEF is part of its name.
        {"MEDIANCOEFM1", std::to_string(v.medianCoef - 1)},
        {"MEDIANCOEF", std::to_string(v.medianCoef)},
    };
    for (const auto& [name, value] : steps)
        replaceAll(text, name, value);
    return text;
}

bool activationFunctionName(uint32_t code, std::string& name)
{
    static const std::pair<const char*, const char*> table[] = {
        {"elu ", "activationElu"},        {"relu", "activationRelu"},    {"lre1", "activationLeakyRelu1"},
        {"lre3", "activationLeakyRelu3"}, {"sigm", "activationSigmoid"}, {"line", "activationLinear"},
    };
    for (const auto& [text, function] : table) {
        // The first character goes in the lowest byte, so `code` must be packed the same way for a
        // match.
        const uint32_t known = uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
                               uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
        if (known == code) {
            name = function;
            return true;
        }
    }
    return false;
}

bool buildFromSource(cl_program program, cl_device_id device, const Reports& reports)
{
    // output lives until the return, so the mutex stays held while the log is read and the
    // callbacks run.
    CompilerOutput output;
    const cl_int status = clBuildProgram(program, 1, &device, kBuildOptions, nullptr, nullptr);
    // finish restores standard error and returns the captured text before buildLog joins it to the
    // runtime's log.
    const std::string printed = output.finish();
    logLine(reports, "clBuildProgram: " + std::to_string(status));
    if (status == CL_SUCCESS) {
        logBuildLog(program, device, printed, reports);
        return true;
    }
    // A failed build is a failure whatever its log says.
    reportBuildLog(program, device, printed, reports);
    // The status is reported through the library's check after the log; its result is ignored
    // because the build has already failed.
    statusOk(status, "clBuildProgram", reports);
    return false;
}

cl_program createFromBinary(cl_context context, cl_device_id device, const std::vector<unsigned char>& binary,
                            const Reports& reports)
{
    const size_t size = binary.size();
    const unsigned char* data = binary.data();
    cl_int binaryStatus = CL_SUCCESS;
    cl_int status = CL_SUCCESS;
    // binaryStatus is the device's own verdict on the binary; a failure there rejects the binary
    // even when status succeeds.
    cl_program program = clCreateProgramWithBinary(context, 1, &device, &size, &data, &binaryStatus, &status);
    logLine(reports, "createProgramWithBinary: " + std::to_string(status));
    if (status != CL_SUCCESS || binaryStatus != CL_SUCCESS || program == nullptr) {
        if (program)
            clReleaseProgram(program);
        return nullptr;
    }
    CompilerOutput output;
    const cl_int built = clBuildProgram(program, 1, &device, nullptr, nullptr, nullptr);
    const std::string printed = output.finish();
    // Unlike buildFromSource, this path reports the status before the build log.
    if (!statusOk(built, "clBuildProgram", reports)) {
        reportBuildLog(program, device, printed, reports);
        clReleaseProgram(program);
        return nullptr;
    }
    return program;
}

cl_uint programDeviceCount(cl_program program, const Reports& reports)
{
    cl_uint devices = 0;
    // A failed query returns 0, just like a program with no devices, and callers treat both as
    // failure.
    if (!statusOk(clGetProgramInfo(program, CL_PROGRAM_NUM_DEVICES, sizeof(devices), &devices, nullptr),
                  "clGetProgramInfo", reports))
        return 0;
    return devices;
}

std::vector<unsigned char> programBinary(cl_program program, const Reports& reports)
{
    const cl_uint devices = programDeviceCount(program, reports);
    if (devices == 0)
        return {};
    std::vector<size_t> sizes(devices, 0);
    if (!statusOk(clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizes.size() * sizeof(size_t), sizes.data(),
                                   nullptr),
                  "clGetProgramInfo", reports))
        return {};
    std::vector<std::vector<unsigned char>> binaries(devices);
    std::vector<unsigned char*> pointers(devices);
    // Every buffer is sized before its pointer is taken. The runtime writes through these
    // pointers, so the buffers must not be resized afterwards.
    for (cl_uint i = 0; i < devices; ++i) {
        binaries[i].resize(sizes[i]);
        pointers[i] = binaries[i].data();
    }
    if (!statusOk(clGetProgramInfo(program, CL_PROGRAM_BINARIES, pointers.size() * sizeof(unsigned char*),
                                   pointers.data(), nullptr),
                  "clGetProgramInfo", reports))
        return {};
    // The model's context holds one device: its binary is the first.
    return std::move(binaries[0]);
}

cl_program obtainProgram(cl_context context, cl_device_id device, const std::string& text, bool useCache,
                         const std::string& cacheFolder, const std::string& bundleFolder, const Reports& reports)
{
    // With the cache off, no key or path is made and nothing is written after the build.
    const bool cacheOn = useCache && !cacheFolder.empty();
    std::string path;
    program_cache::CacheKey key;
    if (cacheOn) {
        key = program_cache::keyFor(device, text, kBuildOptions);
        const std::string name = program_cache::cacheFileName(key.deviceName, text);
        path = cacheFolder + "/" + name;
        std::vector<unsigned char> binary;
        if (program_cache::readBinary(path, key, binary) == program_cache::ReadResult::Loaded) {
            if (cl_program cached = createFromBinary(context, device, binary, reports))
                return cached;
            ::remove(path.c_str());  // verified but refused by the runtime: rebuild below
        }
        // A first run on the device the bundle was built on needs no build.
        if (!bundleFolder.empty() &&
            program_cache::readBinary(bundleFolder + "/" + name, key, binary, program_cache::Origin::Bundle) ==
                program_cache::ReadResult::Loaded) {
            if (cl_program shipped = createFromBinary(context, device, binary, reports))
                return shipped;
        }
    }

    const char* source = text.c_str();
    const size_t length = text.size();
    cl_int status = CL_SUCCESS;
    cl_program program = clCreateProgramWithSource(context, 1, &source, &length, &status);
    logLine(reports, "createProgramWithSource: " + std::to_string(status));
    if (!statusOk(status, "clCreateProgramWithSource", reports) || program == nullptr)
        return nullptr;
    ++sourceBuilds;
    if (!buildFromSource(program, device, reports)) {
        clReleaseProgram(program);
        return nullptr;
    }
    // A build that leaves the program without a device has nothing to run.
    if (programDeviceCount(program, reports) == 0) {
        if (reports.error)
            reports.error("No valid binary was found");
        clReleaseProgram(program);
        return nullptr;
    }
    if (!cacheOn)
        return program;
    // A bad_alloc while copying or writing the binary is only reported; the built program is still
    // returned.
    try {
        const std::vector<unsigned char> binary = programBinary(program, reports);
        if (!binary.empty())
            program_cache::writeBinary(path, key, binary);  // a file that cannot be written is skipped
    } catch (const std::bad_alloc&) {
        if (reports.error)
            reports.error("Failed to save shader cache");
    }
    return program;
}

int sourceBuildCount()
{
    return sourceBuilds.load();
}

}  // namespace kernel_program
