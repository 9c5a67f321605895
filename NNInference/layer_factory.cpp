/*
 * Maps each four-character type code to the layer class that serves it and the number of kernels
 * that layer gets. createLayer scans the table in order, builds the first entry whose code matches
 * and stores that entry's kernel count on the new layer; an unknown code throws. knownLayerCodes
 * returns the codes in the same order, so a code listed twice would only ever be created by its
 * first entry.
 */
#include "NNInference/layer_factory.h"

#include <stdexcept>

#include "NNInference/NNLayer_Blur.h"
#include "NNInference/NNLayer_Combine.h"
#include "NNInference/NNLayer_Matrix.h"
#include "NNInference/NNLayer_Pointwise.h"
#include "NNInference/NNLayer_Shape.h"
#include "NNInference/NNLayer_Pooling.h"

namespace {

// One instantiation per class, so the table can hold plain function pointers that all share one
// signature.
template <class Layer>
std::unique_ptr<NNLayer> make(uint32_t code)
{
    return std::make_unique<Layer>(code);
}

struct FactoryEntry {
    uint32_t code;
    std::unique_ptr<NNLayer> (*create)(uint32_t);
    int32_t kernelCount;  // kernels the layer creates (group normalisation sets its six itself)
};

// Several codes share one class ("add " and "subt", "gavg" and "gmax", "SBlu" and "IIRB"); the
// code is passed to the constructor, and the two blur codes differ here only in kernel count.
const FactoryEntry kFactory[] = {
    {nnCode("inpu"), make<NNLayer>, 0},  // the input layer has no kernel
    {nnCode("co2d"), make<NNLayer>, 1},
    {nnCode("depw"), make<NNLayer>, 1},
    {nnCode("sepa"), make<NNLayer>, 1},
    {nnCode("maxp"), make<NNLayer>, 1},
    {nnCode("avg2"), make<NNLayer>, 1},
    {nnCode("grpn"), make<NNLayer>, 1},
    {nnCode("elu "), make<NNLayer>, 1},
    {nnCode("relu"), make<NNLayer>, 1},
    {nnCode("lre1"), make<NNLayer>, 1},
    {nnCode("lre3"), make<NNLayer>, 1},
    {nnCode("ups2"), make<NNLayer>, 1},
    {nnCode("upsb"), make<NNLayer>, 1},
    {nnCode("mult"), make<NNLayer>, 1},
    {nnCode("spli"), make<NNLayer>, 1},
    {nnCode("Satu"), make<NNLayer>, 1},
    {nnCode("AX+B"), make<NNLayer_LinearAXplusB>, 1},
    {nnCode("Tile"), make<NNLayer_Tile>, 1},
    {nnCode("Resh"), make<NNLayer_Reshape>, 1},
    {nnCode("tpos"), make<NNLayer_Transpose>, 1},
    {nnCode("mmul"), make<NNLayer_Matmul>, 1},
    {nnCode("Clip"), make<NNLayer_Clip>, 1},
    {nnCode("dens"), make<NNLayer_Dense>, 1},
    {nnCode("conc"), make<NNLayer_Concatenate>, 1},
    {nnCode("add "), make<NNLayer_Add>, 1},
    {nnCode("subt"), make<NNLayer_Add>, 1},
    {nnCode("gavg"), make<NNLayer_GlobalPooling>, 1},
    {nnCode("gmax"), make<NNLayer_GlobalPooling>, 1},
    {nnCode("Mix2"), make<NNLayer_Mix2>, 1},
    {nnCode("mix3"), make<NNLayer_Mix3>, 1},
    {nnCode("SBlu"), make<NNLayer_SwitchableBlur>, 8},
    {nnCode("IIRB"), make<NNLayer_SwitchableBlur>, 2},
    {nnCode("SwNL"), make<NNLayer_SwitchableNonLinear>, 3},
};

}  // namespace

std::unique_ptr<NNLayer> createLayer(uint32_t code)
{
    for (const FactoryEntry& entry : kFactory) {
        if (entry.code != code)
            continue;
        std::unique_ptr<NNLayer> layer = entry.create(code);
        // Set after construction, so it overrides whatever count the constructor left.
        layer->kernelCount = entry.kernelCount;
        return layer;
    }
    throw std::runtime_error("NNLayer creation error: " + printableOperationName(code));
}

std::vector<uint32_t> knownLayerCodes()
{
    std::vector<uint32_t> codes;
    for (const FactoryEntry& entry : kFactory)
        codes.push_back(entry.code);
    return codes;
}
