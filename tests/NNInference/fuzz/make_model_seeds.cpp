// Writes the seed corpus of the model stream fuzzer: small valid models of every
// payload family in several format versions.
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/model_writer.h"

namespace {

// Writes the writer's bytes to folder/name in binary mode; the stream closes at the end of the
// statement.
void save(const std::string& folder, const std::string& name, const ModelWriter& writer)
{
    std::ofstream(folder + "/" + name, std::ios::binary) << writer.bytes();
}

}  // namespace

int main(int argc, char** argv)
{
    // Exactly one argument, the output folder, is taken; otherwise the usage line is printed and 2
    // returned.
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_model_seeds <folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    // One file of the same layer chain per format version, named by its version.
    for (int version : {0, 1, 2, 3, 4, 5}) {
        ModelWriter writer(version);
        writer.addInput(4);
        ModelConvolution conv;
        conv.inputChannels = 4;
        conv.outputChannels = 2;
        conv.activation = "relu";
        writer.addConvolution(0, conv);
        // The depthwise and separable layers copy the plain convolution's fields and change only
        // the type.
        ModelConvolution dw = conv;
        dw.type = "depw";
        writer.addConvolution(0, dw);
        ModelConvolution sep = conv;
        sep.type = "sepa";
        writer.addConvolution(0, sep);
        writer.addPooling("maxp", 1, 2, 2);
        writer.addLayer("add ", {1, 2});
        // Only version 5 files get an explicit output list.
        if (version >= 5)
            writer.outputs = {5};
        save(folder, "convolutions_v" + std::to_string(version), writer);
    }
    // A second, version 5 file holds one layer of each of the other families.
    ModelWriter other(5);
    other.addInput(8);
    other.addSplit(0, 2, 6);
    other.addDense(1, 4, 3);
    other.addGroupNorm(0, 2, ModelWriter::pattern(8), ModelWriter::pattern(8));
    other.addFloats("SBlu", {0}, {2.0f, 0.5f});
    other.addFloats("Mix2", {0, 4}, {1, 2, 3, 4, 5, 6});
    other.addFloats("mix3", {0, 4, 5}, {1, 2, 3, 4, 5, 6});
    other.addFloats("Clip", {6}, {0.0f, 1.0f});
    other.addFloats("AX+B", {7}, {2.0f, 1.0f});
    other.addInts("SwNL", {8}, {1});
    other.addInts("Tile", {2}, {4, 4, 3});
    other.addInts("tpos", {10}, {1});
    other.addLayer("conc", {0, 4});
    save(folder, "families_v5", other);
    return 0;
}
