// Error reporting of the inference library: the process-wide error texts, the
// OpenCL status check used at every OpenCL call site, and the small sinks that
// append to those texts. Nothing in the library throws an error out to its users;
// the texts are collected and handed on by the model logic.
#pragma once

#include <string>

#include <CL/cl.h>

// Process-wide; the library runs on one thread at a time, so none is guarded.
extern std::string oclErrorLog;        // OpenCL and layer errors, headed once per device
extern std::string oclErrorPrefix;     // heading written before the next error of the current device
extern std::string currentPrefix;      // the heading last written into oclErrorLog
extern std::string modelLogicErrorMessage;  // what collectErrorMessage gathered
extern void (*mvdErrorCallback)(std::string);  // where NNInference sends its own messages
extern bool globalLogging;             // diagnostic log of the OpenCL engine on

// Name of an OpenCL status (0 to -63); "Unspecified Error" outside that range,
// an empty text for the unassigned codes -13 to -29.
std::string oclErrorName(int status);

// The OpenCL status check: when status differs from expected, appends
// "!!! Error # <code> (<name>) at line <line> , in file <file> !!!\n\n<extra>\n\n"
// to oclErrorLog (headed by oclErrorPrefix when the log is empty), logs it while
// globalLogging is on and calls onError with the code. A success where another
// status was expected is reported as code -9999.
void __oclCheckErrorEX(int status, int expected, void (*onError)(int), const char* file, int line,
                       std::string extra);

// Checks an OpenCL status against CL_SUCCESS at the calling line; true when it succeeded.
// `unit` is the base name of the calling source unit, e.g. "NNModel".
#define NN_CHECK_CL(status, unit, extra)                                                         \
    nnCheckStatus((status), "NNInference/NNInference/" unit, __LINE__, (extra))
inline bool nnCheckStatus(int status, const char* file, int line, const std::string& extra)
{
    __oclCheckErrorEX(status, CL_SUCCESS, nullptr, file, line, extra);
    return status == CL_SUCCESS;
}

// The layers' error callback: writes the device heading once after each change of
// oclErrorPrefix, then the message and a line end, into oclErrorLog.
void NNreportErrorOCL(std::string message);

// Appends a message to modelLogicErrorMessage; one ending in a line end gets a second one.
void collectErrorMessage(std::string message);

// The initial mvdErrorCallback, for console use: prints the message and the error
// log to standard output and clears the log. It never waits for an answer.
void OCLConsoleMessage(std::string message);
