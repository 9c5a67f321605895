// Every kernel text builds on the OpenCL device in the variants the layer
// set-up produces: both channel paths, both padding modes, each selector.
#include <gtest/gtest.h>

#include "tests/NNInference/kernel_harness.h"

namespace {

// Macro values shared by the build tests. All three input slots get the same channel count on a 7
// x 5 image, with stride 2, dilation 1, a 3 x 3 filter and the activationElu activation fixed, so
// only the channel count and the output count vary between calls.
kernel_program::MacroValues macros(int channels, int outputChannels = 4)
{
    kernel_program::MacroValues v;
    v.inputChannels[0] = channels;
    v.inputChannels[1] = channels;
    v.inputChannels[2] = channels;
    v.outputChannels = outputChannels;
    v.inputWidth = 7;
    v.inputHeight = 5;
    v.strides = 2;
    v.dilation = 1;
    v.filterWidth = 3;
    v.filterHeight = 3;
    v.activation = "activationElu";
    return v;
}

// Brackets a text with a define and an undef of the selector, so in a program that joins several
// texts the selector reaches only this one. For example, wrapped("SUM", t) gives "#define SUM
// 1\n", then t, then "\n#undef SUM\n".
std::string wrapped(const char* selector, const std::string& text)
{
    return std::string("#define ") + selector + " 1\n" + text + "\n#undef " + selector + "\n";
}

}  // namespace

TEST(KernelBuilds, EveryTextInEveryVariant)
{
    // The names serve only the failure messages. Each pointer refers to one kernel text, 46 in
    // all.
    const std::pair<const char*, const std::string*> plain[] = {
        {"conv2dt", &kernel_conv2dt},
        {"point_wise_conv", &kernel_point_wise_conv},
        {"depth_wise_conv", &kernel_depth_wise_conv},
        {"separableconv", &kernel_separableconv},
        {"dense", &kernel_dense},
        {"max_pooling", &kernel_max_pooling},
        {"average_pooling", &kernel_average_pooling},
        {"average_pooling_strides1", &kernel_average_pooling_strides1},
        {"average_pooling_3x3strides1", &kernel_average_pooling_3x3strides1},
        {"global_average_pooling2d", &kernel_global_average_pooling2d},
        {"global_max_pooling", &kernel_global_max_pooling},
        {"upsampling2d", &kernel_upsampling2d},
        {"upsamplingbilinear2d", &kernel_upsamplingbilinear2d},
        {"activation_elu", &kernel_activation_elu},
        {"activation_relu", &kernel_activation_relu},
        {"activation_leakyrelu3", &kernel_activation_leakyrelu3},
        {"activation_leakyrelu1", &kernel_activation_leakyrelu1},
        {"activation_clip", &kernel_activation_clip},
        {"activation_log", &kernel_activation_log},
        {"activation_exp", &kernel_activation_exp},
        {"activation_sigmoid", &kernel_activation_sigmoid},
        {"zero", &kernel_zero},
        {"invert", &kernel_invert},
        {"add", &kernel_add},
        {"subtract", &kernel_subtract},
        {"mult", &kernel_mult},
        {"linear_axplusb", &kernel_linear_axplusb},
        {"saturation", &kernel_saturation},
        {"copy", &kernel_copy},
        {"tile", &kernel_tile},
        {"split", &kernel_split},
        {"concatenate2", &kernel_concatenate2},
        {"concatenate3", &kernel_concatenate3},
        {"transpose", &kernel_transpose},
        {"matmul", &kernel_matmul},
        {"bias", &kernel_bias},
        {"iir_blur_horizontal", &kernel_iir_blur_horizontal},
        {"iir_blur_vertical", &kernel_iir_blur_vertical},
        {"bilateral_filter", &kernel_bilateral_filter},
        {"median_filter", &kernel_median_filter},
        {"median_luma_filter", &kernel_median_luma_filter},
        {"boxrgb_filter", &kernel_boxrgb_filter},
        {"rgb2yuv", &kernel_rgb2yuv},
        {"yuv2rgb", &kernel_yuv2rgb},
        {"mix2", &kernel_mix2},
        {"mix3", &kernel_mix3},
    };
    // Two channel counts times two padding modes times 46 texts gives 184 separate builds, each
    // with its own harness.
    for (int channels : {3, 8}) {
        for (bool padding : {false, true}) {
            for (const auto& [name, text] : plain) {
                KernelHarness h(*text, macros(channels), padding);
                // EXPECT rather than ASSERT keeps the loops going, so one run lists every failing
                // text and variant, each followed by its build log.
                EXPECT_TRUE(h.built()) << name << " channels " << channels << " padding " << padding << "\n"
                                       << h.errors();
            }
        }
    }
    // The loop above never selects the TRANSPOSE_HEIGHT_CHANNELS variant of the transpose text, so
    // it is built once here with 3 channels.
    KernelHarness transposeHeight(wrapped("TRANSPOSE_HEIGHT_CHANNELS", kernel_transpose), macros(3));
    EXPECT_TRUE(transposeHeight.built()) << transposeHeight.errors();
}

// One program holds the same texts several times: the group-normalisation
// variants and every filter text of the switchable blur, twice over.
TEST(KernelBuilds, RepeatedTextsInOneProgram)
{
    // Three texts appear twice each under different selectors and kernel names g_0 to g_5, all in
    // one harness. The build passes only if the repeated copies can stand together in one program.
    KernelHarness groupNorm({{wrapped("SUM", kernel_groupnorm), "g_0"},
                             {wrapped("PLUS", kernel_matrix_vector), "g_1"},
                             {wrapped("SQUARE", kernel_groupnorm), "g_2"},
                             {wrapped("MULTIPLY", kernel_matrix_vector), "g_3"},
                             {wrapped("AVERAGE", kernel_groupnorm_step2), "g_4"},
                             {wrapped("DEVIATION", kernel_groupnorm_step2), "g_5"}},
                            macros(8, 8));
    EXPECT_TRUE(groupNorm.built()) << groupNorm.errors();

    std::vector<std::pair<std::string, std::string>> blur;
    // The ten filter texts are added once per prefix, giving twenty entries named a_0 to a_9 and
    // b_0 to b_9.
    for (const char* layer : {"a", "b"}) {
        const std::string* texts[] = {&kernel_iir_blur_horizontal, &kernel_iir_blur_vertical,
                                      &kernel_bilateral_filter,    &kernel_median_filter,
                                      &kernel_rgb2yuv,             &kernel_median_luma_filter,
                                      &kernel_yuv2rgb,             &kernel_boxrgb_filter,
                                      &kernel_mix2,                &kernel_mix3};
        for (size_t i = 0; i < std::size(texts); ++i)
            blur.emplace_back(*texts[i], std::string(layer) + "_" + std::to_string(i));
    }
    KernelHarness filters(blur, macros(3, 3));
    EXPECT_TRUE(filters.built()) << filters.errors();
}

// Missing selectors and unknown activations do not build.
TEST(KernelBuilds, FailuresOfTheTexts)
{
    // Both streams are captured while the expected failures build, so their logs stay out of the
    // test output. Standard output is dropped; standard error is checked at the end.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // groupnorm_step2 is built with none of its selectors defined. The check below expects the
    // error text to name AVERAGE or DEVIATION.
    KernelHarness noSelector(kernel_groupnorm_step2, macros(8, 8));
    auto unknown = macros(3);
    unknown.activation = "foox";
    KernelHarness unknownActivation(kernel_conv2dt, unknown);
    // The same unknown activation with the max pooling text is expected to build, so only texts
    // that use the activation macro reject the name.
    KernelHarness poolingIgnoresIt(kernel_max_pooling, unknown);
    testing::internal::GetCapturedStdout();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(noSelector.built());
    EXPECT_NE(noSelector.errors().find("AVERAGE or DEVIATION"), std::string::npos) << noSelector.errors();
    EXPECT_FALSE(unknownActivation.built());
    EXPECT_NE(unknownActivation.errors().find("foox"), std::string::npos);
    EXPECT_TRUE(poolingIgnoresIt.built()) << poolingIgnoresIt.errors();
    // A failed build is expected to have written something to standard error.
    EXPECT_FALSE(log.empty());
}
