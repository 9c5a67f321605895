/*
 * Checks the text that the OpenCL error helpers put into the shared globals oclErrorLog and
 * modelLogicErrorMessage. A failed status check writes the prefix once and then a fixed-format
 * message naming the status. Layer reports write a device heading only when the prefix changes,
 * and collected messages are joined together. The console message prints the pending log and then
 * empties it. All of this state is global, so the fixture resets it before each test.
 */
#include <gtest/gtest.h>

#include "NNInference/error_reporting.h"

namespace {

struct ErrorTexts : ::testing::Test {
    // Clears every global the helpers append to, and sets the prefix to "GPU " so the heading
    // checks have a known value.
    void SetUp() override
    {
        oclErrorLog.clear();
        oclErrorPrefix = "GPU ";
        currentPrefix.clear();
        modelLogicErrorMessage.clear();
    }
};

// Set by rememberCode, the handler passed to __oclCheckErrorEX, so a test can see which code the
// handler received.
int handledCode = 0;
void rememberCode(int code) { handledCode = code; }

}  // namespace

TEST_F(ErrorTexts, StatusCheckHeadsTheLogOnceAndFormatsTheMessage)
{
    // The message ends in four newlines here because the trailing extra text is empty.
    __oclCheckErrorEX(-5, 0, nullptr, "NNInference/NNInference/NNImage", 111, "");
    const std::string message =
        "!!! Error # -5 (CL_OUT_OF_RESOURCES) at line 111 , in file NNInference/NNInference/NNImage !!!\n\n\n\n";
    EXPECT_EQ(oclErrorLog, "GPU " + message);
    // A second identical failure appends the message again without repeating the "GPU " prefix.
    __oclCheckErrorEX(-5, 0, nullptr, "NNInference/NNInference/NNImage", 111, "");
    EXPECT_EQ(oclErrorLog, "GPU " + message + message);

    // A status equal to the expected one is a success: nothing is logged.
    __oclCheckErrorEX(0, 0, rememberCode, "f", 1, "");
    EXPECT_EQ(oclErrorLog, "GPU " + message + message) << "a status equal to the expected one is silent";
}

TEST_F(ErrorTexts, StatusNamesAndUnexpectedSuccess)
{
    struct Case {
        int status;
        int expected;
        std::string fragment;
        int code;
    };
    // A status of 0 when -1 is expected is an unexpected success, reported as -9999 "Unspecified
    // Error", and the handler gets -9999. Status -14, like -13 below, has an empty name. The codes
    // -64 and -1001 fall outside the named ones.
    const Case cases[] = {
        {0, -1, "# -9999 (Unspecified Error)", -9999},
        {-14, 0, "# -14 () at", -14},
        {-30, 0, "(CL_INVALID_VALUE)", -30},
        {-54, 0, "(CL_INVALID_WORK_GROUP_SIZE)", -54},
        {-63, 0, "(CL_INVALID_GLOBAL_WORK_SIZE)", -63},
        {-64, 0, "(Unspecified Error)", -64},
        {-1001, 0, "(Unspecified Error)", -1001},
    };
    for (const Case& c : cases) {
        oclErrorLog.clear();
        // Set to 1 first, so that the check proves the handler was really called.
        handledCode = 1;
        __oclCheckErrorEX(c.status, c.expected, rememberCode, "file", 7, "extra text");
        EXPECT_NE(oclErrorLog.find(c.fragment), std::string::npos) << oclErrorLog;
        // The caller's extra text follows the closing "!!!" after a blank line.
        EXPECT_NE(oclErrorLog.find("!!!\n\nextra text\n\n"), std::string::npos);
        EXPECT_EQ(handledCode, c.code);
    }
    EXPECT_EQ(oclErrorName(-12), "CL_MAP_FAILURE");
    EXPECT_EQ(oclErrorName(-13), "");
    EXPECT_EQ(oclErrorName(1), "Unspecified Error");
}

TEST_F(ErrorTexts, LayerReportsWriteTheDeviceHeadingOnce)
{
    oclErrorPrefix = "Velk pthread-cpu";
    NNreportErrorOCL("first");
    NNreportErrorOCL("second");
    NNreportErrorOCL("third");
    // The heading is written once for three reports in a row with the same prefix, and each line
    // ends in a newline.
    EXPECT_EQ(oclErrorLog, "Velk pthread-cpu\nfirst\nsecond\nthird\n");

    // A different prefix writes a new heading before the next report.
    oclErrorPrefix = "Velk other";
    NNreportErrorOCL("fourth");
    EXPECT_EQ(oclErrorLog, "Velk pthread-cpu\nfirst\nsecond\nthird\nVelk other\nfourth\n");
}

TEST_F(ErrorTexts, CollectedMessagesKeepTheirLineEnds)
{
    collectErrorMessage("one\n");
    collectErrorMessage("two");
    collectErrorMessage("");
    collectErrorMessage("three");
    // Nothing is trimmed: the pieces are run together with one extra newline, and "two" and
    // "three" meet with no separator.
    EXPECT_EQ(modelLogicErrorMessage, "one\n\ntwothree");
}

TEST_F(ErrorTexts, ConsoleMessagePrintsAndClearsWithoutWaitingForInput)
{
    oclErrorLog = "pending";
    ::testing::internal::CaptureStdout();
    // Prints the message and then the pending log, each on its own line, and empties the log. The
    // test returning at all shows that no key press is awaited.
    OCLConsoleMessage("hello");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "hello\npending\n");
    EXPECT_EQ(oclErrorLog, "");
}
