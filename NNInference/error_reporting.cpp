#include "NNInference/error_reporting.h"

#include <cstdio>

#include "NNInference/diagnostic_log.h"

std::string oclErrorLog;
std::string oclErrorPrefix = "GPU ";
std::string currentPrefix;
std::string modelLogicErrorMessage;
void (*mvdErrorCallback)(std::string) = OCLConsoleMessage;
bool globalLogging = false;

namespace {

// Indexed by the negated status; the codes -13 to -29 have no name.
const char* const kStatusNames[64] = {
    "CL_SUCCESS",
    "CL_DEVICE_NOT_FOUND",
    "CL_DEVICE_NOT_AVAILABLE",
    "CL_COMPILER_NOT_AVAILABLE",
    "CL_MEM_OBJECT_ALLOCATION_FAILURE",
    "CL_OUT_OF_RESOURCES",
    "CL_OUT_OF_HOST_MEMORY",
    "CL_PROFILING_INFO_NOT_AVAILABLE",
    "CL_MEM_COPY_OVERLAP",
    "CL_IMAGE_FORMAT_MISMATCH",
    "CL_IMAGE_FORMAT_NOT_SUPPORTED",
    "CL_BUILD_PROGRAM_FAILURE",
    "CL_MAP_FAILURE",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "CL_INVALID_VALUE",
    "CL_INVALID_DEVICE_TYPE",
    "CL_INVALID_PLATFORM",
    "CL_INVALID_DEVICE",
    "CL_INVALID_CONTEXT",
    "CL_INVALID_QUEUE_PROPERTIES",
    "CL_INVALID_COMMAND_QUEUE",
    "CL_INVALID_HOST_PTR",
    "CL_INVALID_MEM_OBJECT",
    "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR",
    "CL_INVALID_IMAGE_SIZE",
    "CL_INVALID_SAMPLER",
    "CL_INVALID_BINARY",
    "CL_INVALID_BUILD_OPTIONS",
    "CL_INVALID_PROGRAM",
    "CL_INVALID_PROGRAM_EXECUTABLE",
    "CL_INVALID_KERNEL_NAME",
    "CL_INVALID_KERNEL_DEFINITION",
    "CL_INVALID_KERNEL",
    "CL_INVALID_ARG_INDEX",
    "CL_INVALID_ARG_VALUE",
    "CL_INVALID_ARG_SIZE",
    "CL_INVALID_KERNEL_ARGS",
    "CL_INVALID_WORK_DIMENSION",
    "CL_INVALID_WORK_GROUP_SIZE",
    "CL_INVALID_WORK_ITEM_SIZE",
    "CL_INVALID_GLOBAL_OFFSET",
    "CL_INVALID_EVENT_WAIT_LIST",
    "CL_INVALID_EVENT",
    "CL_INVALID_OPERATION",
    "CL_INVALID_GL_OBJECT",
    "CL_INVALID_BUFFER_SIZE",
    "CL_INVALID_MIP_LEVEL",
    "CL_INVALID_GLOBAL_WORK_SIZE",
};

}  // namespace

std::string oclErrorName(int status)
{
    if (status > 0 || status < -63)
        return "Unspecified Error";
    return kStatusNames[-status];
}

void __oclCheckErrorEX(int status, int expected, void (*onError)(int), const char* file, int line,
                       std::string extra)
{
    if (status == expected)
        return;
    const int code = status == 0 ? -9999 : status;
    if (oclErrorLog.empty()) {
        oclErrorLog = oclErrorPrefix;
        currentPrefix = oclErrorPrefix;
    }
    const std::string message = "!!! Error # " + std::to_string(code) + " (" + oclErrorName(code) +
                                ") at line " + std::to_string(line) + " , in file " + file + " !!!\n\n" +
                                extra + "\n\n";
    if (globalLogging)
        addLineToTempLog("ailayers.log", message);
    oclErrorLog += message;
    if (onError)
        onError(code);
}

void NNreportErrorOCL(std::string message)
{
    if (currentPrefix == oclErrorPrefix)
        oclErrorPrefix = "";
    if (!oclErrorPrefix.empty())
        oclErrorLog += oclErrorPrefix + "\n";
    oclErrorLog += message + "\n";
    currentPrefix = oclErrorPrefix;
}

void collectErrorMessage(std::string message)
{
    if (!message.empty() && message.back() == '\n')
        message += "\n";
    modelLogicErrorMessage += message;
}

void OCLConsoleMessage(std::string message)
{
    std::fputs((message + "\n").c_str(), stdout);
    std::fflush(stdout);
    std::fputs((oclErrorLog + "\n").c_str(), stdout);
    std::fflush(stdout);
    oclErrorLog = "";
}
