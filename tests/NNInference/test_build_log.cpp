// What the OpenCL compiler says while it builds a program: kept out of the
// user's terminal when the build succeeds (it goes to the diagnostic log),
// shown on standard error when it fails.
#include <gtest/gtest.h>

#include <string>

#include "NNInference/kernel_program.h"
#include "tests/NNInference/cl_fixture.h"

namespace {

struct Build {
    bool ok = false;
    std::string printed;  // the process's standard error meanwhile
    std::string logged;   // the diagnostic log's lines
    std::string errors;
};

Build build(const std::string& source)
{
    const TestDevice& d = testDevice();
    Build result;
    kernel_program::Reports reports;
    reports.error = [&](const std::string& e) { result.errors += e; };
    reports.log = [&](const std::string& line) { result.logged += line + "\n"; };
    cl_int status = CL_SUCCESS;
    const char* text = source.c_str();
    const size_t length = source.size();
    cl_program program = clCreateProgramWithSource(d.context, 1, &text, &length, &status);
    EXPECT_EQ(status, CL_SUCCESS);
    testing::internal::CaptureStderr();
    result.ok = kernel_program::buildFromSource(program, d.device, reports);
    result.printed = testing::internal::GetCapturedStderr();
    clReleaseProgram(program);
    return result;
}

}  // namespace

TEST(BuildLog, WarningsOfASuccessfulBuildGoToTheDiagnosticLogOnly)
{
    if (!testDevice().context)
        GTEST_SKIP() << "no OpenCL device";
    const Build b = build("#warning \"velk build log\"\n"
                          "__kernel void k(__global float* x) { x[get_global_id(0)] *= 2.0f; }\n");
    ASSERT_TRUE(b.ok) << b.errors;
    EXPECT_EQ(b.printed, "");
    EXPECT_EQ(b.errors, "");
    EXPECT_NE(b.logged.find("velk build log"), std::string::npos) << b.logged;
    EXPECT_NE(b.logged.find("warning generated"), std::string::npos) << b.logged;
}

TEST(BuildLog, AFailedBuildShowsItsLogOnStandardError)
{
    if (!testDevice().context)
        GTEST_SKIP() << "no OpenCL device";
    const Build b = build("__kernel void k(__global float* x) { x[0] = undeclared_name; }\n");
    ASSERT_FALSE(b.ok);
    EXPECT_NE(b.printed.find("--- Build log ---"), std::string::npos) << b.printed;
    EXPECT_NE(b.printed.find("undeclared_name"), std::string::npos) << b.printed;
    EXPECT_NE(b.errors.find("undeclared_name"), std::string::npos) << b.errors;
    EXPECT_NE(b.logged.find("undeclared_name"), std::string::npos) << b.logged;
}
