// The product's two networks as committed in resources/, run by the engine on
// PoCL, against the reference output the model tool stored beside each one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ailayers/AILayers.h"
#include "tests/support/temp_home.h"

namespace {

// Holds one .ref file: the input image to feed the network, and the output size and values the
// network must reproduce.
struct Reference {
    image_template<float> input;
    int outWidth = 0, outHeight = 0, outChannels = 0;
    std::vector<float> output;
};

// Reads, in order, the four bytes VREF, an int32 version that must be 1, three int32 input sizes
// followed by that many floats, three int32 output sizes followed by theirs, and nothing after.
// Values are copied in host byte order. take refuses any read past the end, so a short file
// returns false, and a longer one fails the final position check.
bool readReference(const std::string& bytes, Reference& ref)
{
    size_t pos = 0;
    auto take = [&](void* out, size_t n) {
        if (pos + n > bytes.size())
            return false;
        std::memcpy(out, bytes.data() + pos, n);
        pos += n;
        return true;
    };
    char magic[4];
    int32_t version = 0, size[3];
    if (!take(magic, 4) || std::memcmp(magic, "VREF", 4) != 0 || !take(&version, 4) || version != 1)
        return false;
    if (!take(size, sizeof(size)) || !ref.input.allocate(size[0], size[1], size[2]) ||
        !take(ref.input.data, ref.input.valueCount() * sizeof(float)))
        return false;
    if (!take(size, sizeof(size)))
        return false;
    ref.outWidth = size[0];
    ref.outHeight = size[1];
    ref.outChannels = size[2];
    // The first factor is widened to size_t, so the product is computed in size_t and not in int.
    ref.output.resize(static_cast<size_t>(size[0]) * size[1] * size[2]);
    return take(ref.output.data(), ref.output.size() * sizeof(float)) && pos == bytes.size();
}

}  // namespace

TEST(ProductNetworks, MatchTheModelToolsReference)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "PoCL's own threads are not instrumented";
#endif
    for (const std::string name : {"Velk", "regression_facesize"}) {
        SCOPED_TRACE(name);
        const std::string model = velk_test::readFile(velk_test::sourceDir() + "/resources/" + name + ".cnn");
        Reference ref;
        ASSERT_FALSE(model.empty());
        ASSERT_TRUE(readReference(velk_test::readFile(velk_test::sourceDir() + "/resources/" + name + ".ref"), ref));

        AILayers front(0, name, ModelSystemOpenCL);
        ASSERT_TRUE(front.loadModel(model.data(), static_cast<unsigned>(model.size()), "", ""))
            << front.getErrorText(0);
        const image_template<float> out = front.predictImageFloat(ref.input, false, true);
        ASSERT_NE(out.data, nullptr) << front.getErrorText(0);
        ASSERT_EQ(out.width, ref.outWidth);
        ASSERT_EQ(out.height, ref.outHeight);
        ASSERT_EQ(out.channels, ref.outChannels);
        // worst is the largest absolute difference over all output values, and it must stay below
        // 1e-4.
        float worst = 0.0f;
        for (size_t i = 0; i < ref.output.size(); ++i)
            worst = std::max(worst, std::fabs(out.data[i] - ref.output[i]));
        EXPECT_LT(worst, 1e-4f);
        ref.input.release();
    }
}
