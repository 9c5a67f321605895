/*
 * Checks the layer factory against a table of four-character codes. Each listed code must give a
 * layer of exactly the listed dynamic class, with its kernel count, operation name and type word.
 * The table must be as long as knownLayerCodes(). Fresh layers must carry their initial field
 * values, and any other code must be refused with a runtime_error that names it in printable form.
 * nnCode packs the first character into the low byte, as the name checks at the end show.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <typeinfo>

#include "NNInference/NNLayer_Blur.h"
#include "NNInference/NNLayer_Combine.h"
#include "NNInference/NNLayer_Matrix.h"
#include "NNInference/NNLayer_Pointwise.h"
#include "NNInference/NNLayer_Pooling.h"
#include "NNInference/NNLayer_Shape.h"
#include "NNInference/layer_factory.h"

namespace {

// One row of the table: the code text, the exact dynamic class createLayer must return, and the
// kernelCount the layer carries right after creation.
struct FactoryCase {
    const char* code;
    const std::type_info& type;
    int kernelCount;
};

// Views the pointer as a pointer to a five-char array, so the call takes the same form as
// nnCode("Clip") with a literal; every code text passed here is four characters plus the
// terminator, so all five bytes exist.
uint32_t codeOf(const char* text) { return nnCode(*reinterpret_cast<const char(*)[5]>(text)); }

}  // namespace

TEST(LayerFactory, EveryCodeGivesItsClassAndKernelCount)
{
    // Plain layers come back as NNLayer itself; some codes share a class (add/subt, gavg/gmax,
    // SBlu/IIRB) and differ only in the type word checked below.
    const FactoryCase cases[] = {
        {"inpu", typeid(NNLayer), 0},
        {"co2d", typeid(NNLayer), 1},
        {"depw", typeid(NNLayer), 1},
        {"sepa", typeid(NNLayer), 1},
        {"maxp", typeid(NNLayer), 1},
        {"avg2", typeid(NNLayer), 1},
        {"grpn", typeid(NNLayer), 1},  // its six kernels are counted when they are created
        {"elu ", typeid(NNLayer), 1},
        {"relu", typeid(NNLayer), 1},
        {"lre1", typeid(NNLayer), 1},
        {"lre3", typeid(NNLayer), 1},
        {"ups2", typeid(NNLayer), 1},
        {"upsb", typeid(NNLayer), 1},
        {"mult", typeid(NNLayer), 1},
        {"spli", typeid(NNLayer), 1},
        {"Satu", typeid(NNLayer), 1},
        {"AX+B", typeid(NNLayer_LinearAXplusB), 1},
        {"Tile", typeid(NNLayer_Tile), 1},
        {"Resh", typeid(NNLayer_Reshape), 1},
        {"tpos", typeid(NNLayer_Transpose), 1},
        {"mmul", typeid(NNLayer_Matmul), 1},
        {"Clip", typeid(NNLayer_Clip), 1},
        {"dens", typeid(NNLayer_Dense), 1},
        {"conc", typeid(NNLayer_Concatenate), 1},
        {"add ", typeid(NNLayer_Add), 1},
        {"subt", typeid(NNLayer_Add), 1},
        {"gavg", typeid(NNLayer_GlobalPooling), 1},
        {"gmax", typeid(NNLayer_GlobalPooling), 1},
        {"Mix2", typeid(NNLayer_Mix2), 1},
        {"mix3", typeid(NNLayer_Mix3), 1},
        {"SBlu", typeid(NNLayer_SwitchableBlur), 8},
        {"IIRB", typeid(NNLayer_SwitchableBlur), 2},
        {"SwNL", typeid(NNLayer_SwitchableNonLinear), 3},
    };
    // Ties the table to the factory: a code added to knownLayerCodes() without a row here breaks
    // this count.
    ASSERT_EQ(knownLayerCodes().size(), std::size(cases));
    for (const FactoryCase& c : cases) {
        const std::unique_ptr<NNLayer> layer = createLayer(codeOf(c.code));
        // typeid on a reference to the polymorphic object reports its dynamic class, not the
        // static type of the unique_ptr.
        const NNLayer& ref = *layer;
        EXPECT_EQ(typeid(ref), c.type) << c.code;
        EXPECT_EQ(layer->kernelCount, c.kernelCount) << c.code;
        // The name keeps trailing blanks, as in "elu " and "add ".
        EXPECT_EQ(layer->getOperationName(), c.code);
        EXPECT_EQ(layer->type, codeOf(c.code));
    }
}

TEST(LayerFactory, FreshLayersCarryTheirInitialValues)
{
    const std::unique_ptr<NNLayer> clip = createLayer(nnCode("Clip"));
    const auto& asClip = dynamic_cast<const NNLayer_Clip&>(*clip);
    EXPECT_EQ(asClip.clipMin, 0.0f);
    EXPECT_EQ(asClip.clipMax, 1.0f);
    // The temporary unique_ptr lives to the end of the full expression, so the reference from
    // dynamic_cast stays valid while transposeMode is read.
    EXPECT_EQ(dynamic_cast<const NNLayer_Transpose&>(*createLayer(nnCode("tpos"))).transposeMode, 0);

    const std::unique_ptr<NNLayer> layer = createLayer(nnCode("co2d"));
    EXPECT_EQ(layer->activation, nnCode("line"));
    EXPECT_EQ(layer->strides, 1);
    EXPECT_EQ(layer->dilation, 1);
    EXPECT_EQ(layer->targetWidth, 1);
    // kernelDimensions stays unset until a load sets it; a loaded relu gets
    // kernelDimensionsPixels.
    EXPECT_EQ(layer->kernelDimensions, kernelDimensionsNotSet);
    EXPECT_EQ(layer->colocationIndex, -1);
    EXPECT_EQ(layer->medianCoef, 256);
    EXPECT_EQ(layer->localSizeX, 16);
    EXPECT_EQ(layer->localSizeY, 1);
    // Every input slot starts at -1, the value a loaded layer keeps in slots it does not use.
    for (int input : layer->inputs)
        EXPECT_EQ(input, -1);
    EXPECT_TRUE(layer->errorCallback);
}

TEST(LayerFactory, RefusesEveryOtherCodeWithItsName)
{
    struct Refused {
        uint32_t code;
        std::string text;
    };
    // Near misses such as RELU, differing only in case, and raw words: 0 gives an empty name, and
    // 0x01020341 read low byte first gives 'A' followed by three escaped bytes; for 0xFF00|'x' the
    // zero upper bytes end the name after "x\xFF".
    const Refused cases[] = {
        {nnCode("none"), "none"}, {nnCode("zero"), "zero"}, {nnCode("inve"), "inve"}, {nnCode("Bila"), "Bila"},
        {nnCode("IIRH"), "IIRH"}, {nnCode("IIRV"), "IIRV"}, {nnCode("Medi"), "Medi"}, {nnCode("RELU"), "RELU"},
        {0, ""}, {0x01020341u, "A\\x03\\x02\\x01"}, {0xFF00u | 'x', "x\\xFF"},
    };
    for (const Refused& c : cases) {
        // Any exception other than runtime_error escapes and fails the test; a layer that is
        // created is dropped at once.
        try {
            createLayer(c.code);
            ADD_FAILURE() << c.text << " was created";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "NNLayer creation error: " + c.text);
        }
    }
}

// getOperationName stops at the first zero byte, so a two-byte word gives two characters;
// printableOperationName writes a control character as \x with two uppercase hex digits, '\n'
// becoming \x0A.
TEST(LayerFactory, OperationNamesKeepBlanksAndStopAtZero)
{
    EXPECT_EQ(getOperationName(nnCode("add ")), "add ");
    EXPECT_EQ(getOperationName(0), "");
    EXPECT_EQ(getOperationName(uint32_t('a') | uint32_t('b') << 8), "ab");
    EXPECT_EQ(printableOperationName(uint32_t('a') | uint32_t('\n') << 8), "a\\x0A");
}
