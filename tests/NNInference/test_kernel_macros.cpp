// Macro specialisation of the kernel texts, without OpenCL.
#include <gtest/gtest.h>

#include "NNInference/kernel_program.h"

using kernel_program::MacroValues;
using kernel_program::specialise;

// The search resumes after each inserted text, so replacing "a" with a text that contains it still
// ends; an empty pattern changes nothing instead of matching everywhere.
TEST(ReplaceAll, ResumesAfterTheInsertedText)
{
    std::string text = "a-a-a";
    replaceAll(text, "a", "aa");
    EXPECT_EQ(text, "aa-aa-aa");
    std::string none = "abc";
    replaceAll(none, "", "x");
    EXPECT_EQ(none, "abc");
}

// When the channel count divides by four, INPUT_CHANNELS_T becomes the number of groups of four
// and INPUTS_4 becomes TRUE (8 gives 2). Otherwise T is the count itself and INPUTS_4 is left as
// written. Zero is treated as not dividing.
TEST(KernelMacros, InputChannelGroupsOfFour)
{
    struct Case {
        int channels;
        const char* expected;
    } cases[] = {
        {3, "3 INPUTS_4 3"},
        {8, "2 TRUE 8"},
        {4, "1 TRUE 4"},
        {6, "6 INPUTS_4 6"},
        {0, "0 INPUTS_4 0"},
    };
    for (const Case& c : cases) {
        MacroValues v;
        v.inputChannels[0] = c.channels;
        EXPECT_EQ(specialise("INPUT_CHANNELS_T INPUTS_4 INPUT_CHANNELS_1", v, false), c.expected) << c.channels;
    }
}

// HALF_WIDTH_CEIL is width / 2 and HALF_WIDTH_FLOOR is (width - 1) / 2, so both halves plus the
// centre cover the filter: width 4 gives 2 + 1 + 1.
TEST(KernelMacros, FilterHalves)
{
    const char* expected[] = {"0 0 0 0", "1 0 1 0", "1 1 1 1", "2 1 2 1", "2 2 2 2"};
    for (int width = 1; width <= 5; ++width) {
        MacroValues v;
        v.filterWidth = width;
        v.filterHeight = width;
        EXPECT_EQ(specialise("HALF_WIDTH_CEIL HALF_WIDTH_FLOOR HALF_HEIGHT_CEIL HALF_HEIGHT_FLOOR", v, false),
                  expected[width - 1])
            << width;
    }
}

// Padding mode changes only the centring offset that follows a multiplication, to (STRIDES -
// FILTER_WIDTH % 2) / 2: stride 2 and width 3 give (2 - 1) / 2. A lone (STRIDES/2) keeps its text.
TEST(KernelMacros, PaddingModeRewritesOnlyTheCentringHook)
{
    MacroValues v;
    v.strides = 2;
    v.filterWidth = 3;
    const std::string text = "x*STRIDES+(STRIDES/2) (STRIDES/2)";
    EXPECT_EQ(specialise(text, v, false), "x*2+(2/2) (2/2)");
    EXPECT_EQ(specialise(text, v, true), "x*2+((2-(3%2))/2) (2/2)");
}

// MEDIANCOEFM1 has to be replaced before its prefix MEDIANCOEF, else it would come out as 256M1;
// here it reads 256 - 1 = 255. INPUT_CHANNELS_2 and _3 take inputChannels[1] and [2].
TEST(KernelMacros, EveryNameInItsOrder)
{
    MacroValues v;
    v.inputChannels[0] = 5;
    v.inputChannels[1] = 6;
    v.inputChannels[2] = 7;
    v.outputChannels = 9;
    v.inputWidth = 11;
    v.inputHeight = 13;
    v.strides = 2;
    v.dilation = 3;
    v.filterWidth = 4;
    v.filterHeight = 5;
    v.activation = "activationRelu";
    v.medianCoef = 256;
    EXPECT_EQ(specialise("INPUT_CHANNELS_2 INPUT_CHANNELS_3 OUTPUT_CHANNELS SOURCE_IMAGE_1_WIDTH "
                         "SOURCE_IMAGE_1_HEIGHT DILATION_RATE FILTER_WIDTH FILTER_HEIGHT ACTIVATION(x) "
                         "MEDIANCOEFM1 MEDIANCOEF",
                         v, false),
              "6 7 9 11 13 3 4 5 activationRelu(x) 255 256");
}

// What a stride's division of input 1's size dropped, for the texts that take
// input 1's size from the output's: output * stride + remainder is the input.
TEST(KernelMacros, InputSizeRemaindersOfTheStride)
{
    // Each remainder is size % stride: 11 % 2 = 1, 12 % 3 = 0, 3 % 4 = 3.
    struct Case {
        int width, height, strides;
        const char* expected;
    } cases[] = {{11, 13, 2, "1 1"}, {12, 13, 3, "0 1"}, {7, 5, 1, "0 0"}, {3, 8, 4, "3 0"}};
    for (const Case& c : cases) {
        MacroValues v;
        v.inputWidth = c.width;
        v.inputHeight = c.height;
        v.strides = c.strides;
        EXPECT_EQ(specialise("INPUT_WIDTH_REMAINDER INPUT_HEIGHT_REMAINDER", v, false), c.expected) << c.strides;
    }
}

TEST(KernelMacros, ActivationNames)
{
    struct Case {
        const char code[5];
        const char* name;
    } cases[] = {
        {"elu ", "activationElu"},        {"relu", "activationRelu"},    {"lre1", "activationLeakyRelu1"},
        {"lre3", "activationLeakyRelu3"}, {"sigm", "activationSigmoid"}, {"line", "activationLinear"},
    };
    for (const Case& c : cases) {
        // Packs the four characters with the first in the lowest byte, the layout
        // activationFunctionName is given its codes in.
        const uint32_t code = uint32_t(uint8_t(c.code[0])) | uint32_t(uint8_t(c.code[1])) << 8 |
                              uint32_t(uint8_t(c.code[2])) << 16 | uint32_t(uint8_t(c.code[3])) << 24;
        std::string name;
        EXPECT_TRUE(kernel_program::activationFunctionName(code, name)) << c.code;
        EXPECT_EQ(name, c.name);
    }
    // An unknown code returns false and leaves the output string as it was.
    std::string name = "unchanged";
    EXPECT_FALSE(kernel_program::activationFunctionName(0x786f6f66, name));  // "foox"
    EXPECT_EQ(name, "unchanged");
}
