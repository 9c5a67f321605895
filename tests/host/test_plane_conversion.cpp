/*
 * Tests conversion between interleaved float images and single planes of 8- or 16-bit samples,
 * with an optional mask that chooses which pixels are written. Each test builds small
 * image_template<float> images and runs the extract, embed or premultiply functions. It then
 * checks exact sample values, covering clamping, rounding, row padding and unknown depths. Every
 * image is released explicitly once its checks are done.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/plane_conversion.h"

namespace {

// A 1-pixel-high image of the given values in `channel` of a `channels` image.
image_template<float> row(const std::vector<float>& values, int channels, int channel)
{
    image_template<float> img(static_cast<int>(values.size()), 1, channels);
    // Zero the whole storage so that only the chosen channel carries data.
    std::fill(img.data, img.data + img.storageCount(), 0.0f);
    for (size_t i = 0; i < values.size(); ++i)
        img.data[i * channels + channel] = values[i];
    return img;
}

}  // namespace

TEST(PlaneConversion, EightBitValues)
{
    struct Case {
        float v;
        int channels;
        int channel;
        uint8_t expected;
    };
    const Case cases[] = {
        {-0.01f, 3, 0, 0},  {1.2f, 4, 0, 255}, {0.5f, 3, 1, 128}, {1.2f, 3, 0, 255},
        {NAN, 3, 0, 0},     {1.2f, 4, 3, 255}, {0.0f, 4, 2, 0},   {1.0f, 3, 2, 255},
    };
    for (const Case& c : cases) {
        image_template<float> img = row({c.v}, c.channels, c.channel);
        // Preset to 7 so that a pixel that is never written can be told apart from a written 0.
        uint8_t out = 7;
        // With no mask the pixel is written. The cases show clamping to 0..255, NaN becoming 0,
        // and 0.5 rounding up to 128.
        imageExtractPlaneFromRGBFloatWithMask(img, &out, 8, c.channel, nullptr, 8);
        EXPECT_EQ(out, c.expected) << c.v;
        img.release();
    }
}

TEST(PlaneConversion, SixteenBitValuesAndRoundTrip)
{
    image_template<float> img = row({1.0f, 0.99999f, -3.0f, 2.0f, 0.25f}, 3, 0);
    uint16_t out[5] = {};
    imageExtractPlaneFromRGBFloatWithMask(img, reinterpret_cast<unsigned char*>(out), 16, 0, nullptr, 8);
    // At 16 bits 1.0 maps to 32768, so 0.99999 gives 32767, 2.0 clamps to 32768 and 0.25 gives
    // 8192.
    EXPECT_EQ(out[0], 32768);
    EXPECT_EQ(out[1], 32767);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 32768);
    EXPECT_EQ(out[4], 8192);

    image_template<float> back(5, 1, 3);
    // Row bytes 10 is five 2-byte samples. The plane goes back into channel 2, so 32768 reads as
    // 1.0 and 8192 as 0.25.
    imageEmbedPlaneIntoRGBFloat(reinterpret_cast<unsigned char*>(out), back, 10, 16, 2);
    EXPECT_FLOAT_EQ(back.data[0 * 3 + 2], 1.0f);
    EXPECT_FLOAT_EQ(back.data[4 * 3 + 2], 0.25f);
    img.release();
    back.release();
}

TEST(PlaneConversion, EmbedHonoursRowBytesAndDepth)
{
    // Two rows of two 8-bit values, rows 4 bytes apart.
    const uint8_t plane[] = {0, 255, 9, 9, 51, 102, 9, 9};
    image_template<float> img(2, 2, 3);
    std::fill(img.data, img.data + img.storageCount(), -1.0f);
    // The 9 bytes are row padding after each two-sample row and must be skipped. 8-bit samples are
    // divided by 255, so 51 gives 0.2 and 102 gives 0.4.
    imageEmbedPlaneIntoRGBFloat(plane, img, 4, 8, 1);
    EXPECT_FLOAT_EQ(img.data[1], 0.0f);
    EXPECT_FLOAT_EQ(img.data[3 + 1], 1.0f);
    EXPECT_FLOAT_EQ(img.data[6 + 1], 0.2f);
    EXPECT_FLOAT_EQ(img.data[9 + 1], 0.4f);
    EXPECT_FLOAT_EQ(img.data[0], -1.0f);  // other channels untouched

    // Depth 12 is not handled, so the image keeps its -1 fill.
    imageEmbedPlaneIntoRGBFloat(plane, img, 4, 12, 0);  // unknown depth: nothing
    EXPECT_FLOAT_EQ(img.data[0], -1.0f);
    img.release();
}

TEST(PlaneConversion, SelectionThresholds)
{
    struct Case {
        int maskDepth;
        float maskValue;  // as stored at that depth
        bool selected;
    };
    // Selection starts at 128 for 8-bit masks, at 16384 for 16-bit masks and just above 0.5 for
    // float masks. A mask depth of 12 selects the pixel even though its mask bytes are zero.
    const Case cases[] = {
        {8, 127, false},       {8, 128, true},        {16, 16383, false}, {16, 16384, true},
        {32, 0.5f, false},     {32, 0.503f, true},    {12, 0, true},
    };
    for (const Case& c : cases) {
        image_template<float> img = row({1.0f}, 3, 0);
        uint8_t mask[4] = {};
        if (c.maskDepth == 8)
            mask[0] = static_cast<uint8_t>(c.maskValue);
        else if (c.maskDepth == 16) {
            const uint16_t v = static_cast<uint16_t>(c.maskValue);
            std::memcpy(mask, &v, 2);
        } else if (c.maskDepth == 32) {
            std::memcpy(mask, &c.maskValue, 4);
        }
        uint8_t out = 7;
        imageExtractPlaneFromRGBFloatWithMask(img, &out, 8, 0, mask, c.maskDepth);
        // A selected pixel gets 255 from its value 1.0, and an unselected one keeps the preset 7.
        EXPECT_EQ(out, c.selected ? 255 : 7) << c.maskDepth << " " << c.maskValue;
        img.release();
    }
}

TEST(PlaneConversion, PaddedRowsKeepTheirPadding)
{
    image_template<float> img(3, 2, 3);
    for (size_t i = 0; i < img.storageCount(); ++i)
        img.data[i] = 1.0f;
    std::vector<uint8_t> plane(2 * 5, 0xEE);
    // This overload also takes mask row bytes. With rows 5 bytes apart and 3 pixels wide, the last
    // two bytes of each row keep 0xEE.
    imageExtractPlaneFromRGBFloatWithMask(img, plane.data(), 5, 8, 0, nullptr, 0, 8);
    const std::vector<uint8_t> expected = {255, 255, 255, 0xEE, 0xEE, 255, 255, 255, 0xEE, 0xEE};
    EXPECT_EQ(plane, expected);
    img.release();
}

TEST(PlaneConversion, PremultiplyToWhite)
{
    image_template<float> img(3, 1, 4);
    const float values[] = {0.2f, 0.4f, 0.6f, 0.0f,  0.2f, 0.4f, 0.6f, 2.0f,  0.0f, 0.5f, 1.0f, 0.5f};
    std::memcpy(img.data, values, sizeof(values));
    imagePremultiplyAlphaToWhite(img);
    // Alpha 0 gives white. Alpha 0.5 blends each channel as c*a + (1 - a), so 0.5 becomes 0.75.
    // Alpha 2 leaves the colour as alpha 1 would.
    const float expected[] = {1.0f, 1.0f, 1.0f, 0.0f,  0.2f, 0.4f, 0.6f, 2.0f,  0.5f, 0.75f, 1.0f, 0.5f};
    for (int i = 0; i < 12; ++i)
        EXPECT_FLOAT_EQ(img.data[i], expected[i]) << i;

    image_template<float> rgb(1, 1, 3);
    rgb.data[0] = 0.3f;
    imagePremultiplyAlphaToWhite(rgb);  // fewer than 4 channels: unchanged
    EXPECT_FLOAT_EQ(rgb.data[0], 0.3f);
    img.release();
    rgb.release();
}
