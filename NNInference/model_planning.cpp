// Image planning of a loaded model: the size of every layer output, the checks
// that keep every kernel inside its buffers, the compiled program, and the
// device buffers with the sharing plan.
#include <algorithm>
#include <set>
#include <string>

#include "NNInference/NNModel.h"
#include "NNInference/diagnostic_log.h"
#include "NNInference/error_reporting.h"

namespace {

bool isCode(const NNLayer& layer, std::initializer_list<uint32_t> codes)
{
    return std::find(codes.begin(), codes.end(), layer.type) != codes.end();
}

// How many connected inputs a layer of this type takes: {fewest, most}.
std::pair<int, int> inputCountRange(const NNLayer& layer)
{
    if (layer.type == nnCode("inpu"))
        return {0, 0};
    if (isCode(layer, {nnCode("add "), nnCode("subt"), nnCode("mult"), nnCode("Mix2"), nnCode("mmul")}))
        return {2, 2};
    if (layer.type == nnCode("mix3"))
        return {3, 3};
    if (layer.type == nnCode("conc"))
        return {2, 3};
    return {1, 1};
}

std::string layerName(int index, const NNLayer& layer)
{
    return "Layer " + std::to_string(index) + " (" + printableOperationName(layer.type) + ")";
}

size_t elementCount(const NNLayer& layer)
{
    return size_t(std::max(layer.outputWidth, 0)) * size_t(std::max(layer.outputHeight, 0)) *
           size_t(std::max(layer.outputChannels, 0));
}

}  // namespace

void NNModel::setInputsSizes(std::vector<image_sizes> sizes)
{
    if (sizes.size() == 1 && inputCount >= 2)
        inputSizes.assign(size_t(inputCount), sizes[0]);
    else
        inputSizes = std::move(sizes);
}

std::string NNModel::graphProblem() const
{
    bool inputsDone = false;
    for (size_t i = 0; i < layers.size(); ++i) {
        const NNLayer& layer = *layers[i];
        const int connected = layer.connectedInputCount();
        for (int s = 0; s < kLayerInputSlots; ++s) {
            if (layer.inputs[s] >= int(i) || layer.inputs[s] < -1)
                return layerName(int(i), layer) + " reads a layer that does not come before it";
            if (s >= connected && layer.inputs[s] != -1)
                return layerName(int(i), layer) + " has a gap between its inputs";
        }
        const auto [fewest, most] = inputCountRange(layer);
        if (connected < fewest || connected > most)
            return layerName(int(i), layer) + " has " + std::to_string(connected) + " inputs";
        if (layer.type == nnCode("inpu")) {
            if (inputsDone)
                return layerName(int(i), layer) + ": input layers must come first";
        } else {
            inputsDone = true;
        }
    }
    for (int output : outputs) {
        if (output < 0 || output >= int(layers.size()))
            return "Model output " + std::to_string(output) + " names no layer";
    }
    return "";
}

std::string NNModel::shapeProblem(int index) const
{
    const NNLayer& layer = *layers[size_t(index)];
    if (layer.type == nnCode("inpu"))
        return "";
    const NNLayer& in = *layers[size_t(layer.inputs[0])];
    const auto sameSize = [&](int slot) {
        const NNLayer& other = *layers[size_t(layer.inputs[slot])];
        return other.outputWidth == in.outputWidth && other.outputHeight == in.outputHeight;
    };
    const auto input = [&](int slot) -> const NNLayer& { return *layers[size_t(layer.inputs[slot])]; };
    const std::string name = layerName(index, layer);
    if (elementCount(layer) == 0)
        return name + " has an empty output";
    switch (layer.type) {
    case nnCode("add "):
    case nnCode("subt"):
        if (!sameSize(1) || input(1).outputChannels != in.outputChannels)
            return name + ": its inputs differ in size";
        break;
    case nnCode("mult"):
        if (!sameSize(1))
            return name + ": its inputs differ in size";
        break;
    case nnCode("Mix2"):
    case nnCode("mix3"):
        for (int s = 0; s < layer.connectedInputCount(); ++s) {
            if (!sameSize(s) || input(s).outputChannels < 3)
                return name + ": its inputs must be colour images of one size";
        }
        break;
    case nnCode("conc"):
        for (int s = 1; s < layer.connectedInputCount(); ++s) {
            if (!sameSize(s))
                return name + ": its inputs differ in size";
        }
        break;
    case nnCode("spli"):
        if (int64_t(layer.channelOffset) + layer.outputChannels > in.outputChannels)
            return name + ": the channels taken lie outside its input";
        break;
    case nnCode("dens"):
        if (int64_t(layer.inputChannels[0]) != int64_t(elementCount(in)))
            return name + ": its weights expect " + std::to_string(layer.inputChannels[0]) + " inputs, not " +
                   std::to_string(elementCount(in));
        break;
    case nnCode("grpn"):
        if (layer.outputChannels != in.outputChannels || layer.weightCount != in.outputChannels)
            return name + ": its parameters do not match the input channels";
        break;
    default:
        break;
    }
    return "";
}

// Returns false after reporting through errorCallback; on success images holds one NNImage per
// layer, in layer order, sized to that layer's output.
bool NNModel::planImageSizes(cl_context context, int inputChannelCount)
{
    // 1. A fresh start: no images, no counters carried over from an earlier plan,
    // the graph as the stream gave it.
    for (NNImage* image : images)
        delete image;
    images.clear();
    // A previous plan's foldConcatenations rewired readers' inputs; undoing it first lets
    // graphProblem and the size pass see the concatenation layers again.
    unfoldConcatenations();
    for (NNLayer* layer : layers) {
        // These counters are summed by manageColocations; left over from a previous plan, they
        // would make buffers look busy or free when they are not.
        layer->useCount = 0;
        layer->readsDone = 0;
        layer->colocationIndex = -1;
        layer->isOutput = false;
        // Group-norm buffers depend on sizes that may change, so they are released here and made
        // again by createGroupNormBuffers.
        for (cl_mem* buffer : {&layer->groupNormPartialSumsBuffer, &layer->groupNormChannelSumsBuffer}) {
            if (*buffer)
                NN_CHECK_CL(clReleaseMemObject(*buffer), "NNModel", "");
            *buffer = nullptr;
        }
    }
    // Checked before any size is computed, so the size pass can index layers through every
    // connected slot without further checks.
    const std::string graph = graphProblem();
    if (!graph.empty()) {
        errorCallback(graph);
        return false;
    }

    // 2. Sizes in stream order.
    size_t inputIndex = 0;
    for (size_t i = 0; i < layers.size(); ++i) {
        NNLayer& layer = *layers[i];
        NNLayer* inputLayers[kLayerInputSlots] = {};
        for (int s = 0; s < kLayerInputSlots; ++s) {
            if (layer.inputs[s] >= 0) {
                inputLayers[s] = layers[size_t(layer.inputs[s])];
                // useCount ends as the number of slots that read the layer, which
                // manageColocations compares with the reads it has counted.
                inputLayers[s]->useCount += 1;
            }
        }
        // The layer's own rule is tried first; when it gives no size, applyOwnSizeRule computes
        // one, and only that fallback's failure stops planning.
        if (!layer.calculateOutputSize(inputLayers) && !applyOwnSizeRule(int(i), inputIndex, inputChannelCount))
            return false;
        // Checked layer by layer, so a later layer's rule never builds on a size already found
        // wrong.
        const std::string shape = shapeProblem(int(i));
        if (!shape.empty()) {
            errorCallback(shape);
            return false;
        }
        if (layer.type == nnCode("grpn") && !createGroupNormBuffers(layer, context))
            return false;
        // Images are pushed in layer order, so images[i] always belongs to layers[i].
        images.push_back(new NNImage(layer.outputWidth, layer.outputHeight, layer.outputChannels));
    }
    return true;
}

// An input layer takes inputSizes[inputIndex] and moves inputIndex on; any other layer starts from
// its first input's width and height, divided by the stride, and its type then decides channels
// and scale.
bool NNModel::applyOwnSizeRule(int i, size_t& inputIndex, int inputChannelCount)
{
    NNLayer& layer = *layers[size_t(i)];
    if (layer.type == nnCode("inpu")) {
        if (inputIndex >= inputSizes.size()) {
            errorCallback("No input size given for input layer " + std::to_string(i));
            return false;
        }
        // Zero channels in the model means the caller's inputChannelCount is used.
        if (layer.outputChannels == 0)
            layer.outputChannels = inputChannelCount;
        layer.inputChannels[0] = layer.outputChannels;
        layer.inputWidth = layer.outputWidth = inputSizes[inputIndex].width;
        layer.inputHeight = layer.outputHeight = inputSizes[inputIndex].height;
        ++inputIndex;
        return true;
    }
    if (layer.inputs[0] < 0) {
        errorCallback("Input not connected for layer " + std::to_string(i));
        return false;
    }
    const NNLayer& in = *layers[size_t(layer.inputs[0])];
    int32_t width = in.outputWidth;
    int32_t height = in.outputHeight;
    layer.inputWidth = width;
    layer.inputHeight = height;
    // A recorded channel count that differs from the input's is always reported; only the three
    // types listed below stop here, and the rest continue with the input's actual count written
    // just after.
    if (layer.inputChannels[0] != 0 && layer.inputChannels[0] != in.outputChannels) {
        errorCallback(std::to_string(i) + ": " + printableOperationName(layer.type) +
                      " Convolution channels mismatch!!!\n");
        // Weights made for other channels would be read past their end.
        if (isCode(layer, {nnCode("co2d"), nnCode("depw"), nnCode("sepa")}))
            return false;
    }
    layer.inputChannels[0] = in.outputChannels;
    // The second input's channels, or 0 when slot 1 is empty.
    layer.inputChannels[1] = layer.inputs[1] >= 0 ? layers[size_t(layer.inputs[1])]->outputChannels : 0;
    // Integer division rounds down: a width of 15 with stride 2 gives 7.
    if (layer.strides > 0) {
        width /= layer.strides;
        height /= layer.strides;
    }
    switch (layer.type) {
    // These types keep the outputChannels they were loaded with.
    case nnCode("co2d"):
    case nnCode("sepa"):
    case nnCode("spli"):
    case nnCode("grpn"):
        break;
    case nnCode("depw"):
    case nnCode("maxp"):
    case nnCode("avg2"):
    case nnCode("elu "):
    case nnCode("relu"):
    case nnCode("lre1"):
    case nnCode("lre3"):
    case nnCode("Satu"):
    case nnCode("mult"):
    case nnCode("SBlu"):
    case nnCode("IIRB"):
        layer.outputChannels = layer.inputChannels[0];
        break;
    case nnCode("ups2"):
    case nnCode("upsb"):
        // Doubling comes after the stride division, so width 15 with stride 2 ends at 14.
        width *= 2;
        height *= 2;
        layer.outputChannels = layer.inputChannels[0];
        break;
    case nnCode("gavg"):
    case nnCode("gmax"):
        width = 1;
        height = 1;
        layer.outputChannels = layer.inputChannels[0];
        break;
    default:
        // A class rule that failed: its own report has been made; a layer of
        // unknown size must not run.
        errorCallback("NNModel Unknown layer in calculateImageSizes");
        return false;
    }
    layer.outputWidth = width;
    layer.outputHeight = height;
    return true;
}

// One partial sum per output channel and input column (width at least 1), and one total per
// channel: 32 channels over width 64 give 2048 and 32 floats, as zeroed host vectors and device
// buffers of the same counts.
bool NNModel::createGroupNormBuffers(NNLayer& layer, cl_context context)
{
    const size_t partialCount = size_t(layer.outputChannels) * size_t(std::max(layer.inputWidth, 1));
    const size_t channelCount = size_t(layer.outputChannels);
    layer.groupNormPartialSums.assign(partialCount, 0.0f);
    layer.groupNormChannelSums.assign(channelCount, 0.0f);
    cl_int status = CL_SUCCESS;
    layer.groupNormPartialSumsBuffer =
        clCreateBuffer(context, CL_MEM_READ_WRITE, partialCount * sizeof(float), nullptr, &status);
    bool ok = NN_CHECK_CL(status, "NNModel", "");
    layer.groupNormChannelSumsBuffer =
        clCreateBuffer(context, CL_MEM_READ_WRITE, channelCount * sizeof(float), nullptr, &status);
    // The new check is evaluated before `&& ok`, so the second status is still checked when the
    // first buffer failed.
    ok = NN_CHECK_CL(status, "NNModel", "") && ok;
    return ok;
}

// allocated stays false unless every step succeeds and each owning buffer is created; on success
// allocatedWidth and allocatedHeight record the first input size planned for.
bool NNModel::calculateImageSizes(cl_context context, cl_device_id device, int inputChannelCount)
{
    allocated = false;
    if (!planImageSizes(context, inputChannelCount))
        return false;

    // Every buffer must fit the device's largest allocation (and the 32-bit size fields).
    cl_ulong largest = 0;
    // If the query fails, largest stays 0 and only the 32-bit limit applies.
    clGetDeviceInfo(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof(largest), &largest, nullptr);
    for (size_t i = 0; i < layers.size(); ++i) {
        const size_t count = elementCount(*layers[i]);
        // Byte sizes stay within INT32_MAX, so at most 536870911 floats; this also lets
        // manageColocations hold sizes in int32_t.
        if (count > size_t(INT32_MAX) / sizeof(float) || (largest && count * sizeof(float) > largest)) {
            errorCallback(layerName(int(i), *layers[i]) + ": output of " + std::to_string(count) +
                          " values is larger than the device can hold");
            return false;
        }
    }

    if (!compileKernels(context, device, paddingMode != 0)) {
        errorCallback("Error compiling kernels!");
        return false;
    }
    // Folding must come before colocation: it marks folded concatenations and zeroes their use
    // count, and manageColocations relies on both.
    foldConcatenations();
    manageColocations();

    // A CPU device computes in the host's memory: its buffers get pages of
    // their own (see NNImage::createBuffer).
    cl_device_type type = 0;
    const bool hostMemory = clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof(type), &type, nullptr) == CL_SUCCESS &&
                            (type & CL_DEVICE_TYPE_CPU) != 0;
    bool created = true;
    for (size_t i = 0; i < images.size(); ++i) {
        NNImage& image = *images[i];
        const NNLayer& layer = *layers[i];
        // The reader of a folded concatenation reads its parts directly, so the concatenation gets
        // no buffer.
        if (layer.foldedIntoReader) {
            image.deviceBuffer = nullptr;
        } else if (image.ownsBuffer) {
            // An owning image that already has a buffer keeps it.
            if (image.deviceBuffer)
                continue;
            if (!logFile.empty())
                addLineToTempLog(logFile, "Allocating CL:layer " + std::to_string(i) + ", image index " +
                                              std::to_string(layer.colocationIndex) + ", allocated size " +
                                              std::to_string(image.bufferSize) + ", current image size " +
                                              std::to_string(elementCount(layer)));
            // A failure does not stop the loop: each later owner still gets its buffer made, and
            // `created` keeps the failure.
            created = image.createBuffer(context, unsigned(image.bufferSize), hostMemory) && created;
        } else {
            // colocationIndex always names an earlier layer, whose deviceBuffer this loop has
            // already set, so sharing chains resolve in one pass.
            image.deviceBuffer = images[size_t(layer.colocationIndex)]->deviceBuffer;
        }
    }
    allocated = created;
    if (!allocated)
        return false;
    allocatedWidth = inputSizes.empty() ? 0 : inputSizes[0].width;
    allocatedHeight = inputSizes.empty() ? 0 : inputSizes[0].height;
    return true;
}

// When a reader that reads input parts has one input, and that input is a concatenation of two or
// three parts read by nothing else and not a model output, the reader is wired to the parts
// directly: reader {5} with layer 5 joining {2, 3} becomes {2, 3}, and layer 5 is left with no
// inputs.
void NNModel::foldConcatenations()
{
    for (NNLayer* reader : layers) {
        if (!reader->readsInputParts() || reader->connectedInputCount() != 1)
            continue;
        const int index = reader->inputs[0];
        NNLayer& concatenation = *layers[size_t(index)];
        const int parts = concatenation.connectedInputCount();
        // Outputs are searched in the list because their extra use is only added later, in
        // manageColocations.
        if (concatenation.type != nnCode("conc") || parts < 2 || parts > 3 || concatenation.useCount != 1 ||
            std::find(outputs.begin(), outputs.end(), index) != outputs.end())
            continue;
        for (int s = 0; s < parts; ++s) {
            reader->inputs[s] = concatenation.inputs[s];
            // The parts' useCount stays right: each read by the concatenation becomes one by the
            // reader.
            concatenation.inputs[s] = -1;
        }
        reader->foldedConcatenation = index;
        concatenation.foldedIntoReader = true;
        concatenation.useCount = 0;
    }
}

// Reverses foldConcatenations: the concatenation gets every slot back from its reader, and the
// reader reads the concatenation alone in slot 0, so reader {2, 3} with foldedConcatenation 5
// returns to {5}.
void NNModel::unfoldConcatenations()
{
    for (NNLayer* reader : layers) {
        if (reader->foldedConcatenation < 0)
            continue;
        NNLayer& concatenation = *layers[size_t(reader->foldedConcatenation)];
        for (int s = 0; s < kLayerInputSlots; ++s) {
            concatenation.inputs[s] = reader->inputs[s];
            reader->inputs[s] = -1;
        }
        reader->inputs[0] = reader->foldedConcatenation;
        reader->foldedConcatenation = -1;
        concatenation.foldedIntoReader = false;
    }
}

// Follows colocationIndex to the layer whose buffer is shared; it ends because each link names an
// earlier layer.
int NNModel::colocationRoot(int layer) const
{
    while (layers[size_t(layer)]->colocationIndex >= 0)
        layer = layers[size_t(layer)]->colocationIndex;
    return layer;
}

bool NNModel::manageColocations()
{
    // Added before the loop, so each output gets one use that no layer's read accounts for.
    for (int output : outputs) {
        layers[size_t(output)]->useCount += 1;
        layers[size_t(output)]->isOutput = true;
    }
    const int n = int(layers.size());
    for (int i = 0; i < n; ++i) {
        NNLayer& L = *layers[size_t(i)];
        NNImage& image = *images[size_t(i)];
        // Fits in int32_t because calculateImageSizes refused larger outputs.
        const int32_t size = int32_t(elementCount(L));
        const int f = L.inputs[0];
        int sizeRoot = -1;
        // A folded concatenation is never written and takes no buffer.
        if (L.foldedIntoReader) {
            image.ownsBuffer = false;
            continue;
        }
        // Input layers are uploaded before anything runs: they keep buffers of their own.
        const bool mayShare = L.type != nnCode("inpu");

        // Case A: write in place into the first input, of which L is the last reader.
        if (mayShare && f >= 0 && L.inPlace && layers[size_t(f)]->readsDone == layers[size_t(f)]->useCount - 1) {
            const int root = colocationRoot(f);
            layers[size_t(root)]->useCount += L.useCount;
            image.ownsBuffer = false;
            L.colocationIndex = root;
            images[size_t(root)]->bufferSize = std::max(images[size_t(root)]->bufferSize, size);
            sizeRoot = root;
        }
        // Case B: take over the first buffer whose reads are all done.
        for (int j = 0; mayShare && sizeRoot < 0 && j < i; ++j) {
            const NNLayer& candidate = *layers[size_t(j)];
            if (candidate.useCount != candidate.readsDone || candidate.foldedIntoReader)
                continue;
            bool dead = true;
            for (int k = j; k >= 0; k = layers[size_t(k)]->colocationIndex)
                dead = dead && layers[size_t(k)]->useCount <= layers[size_t(k)]->readsDone;
            // A layer that cannot write in place must not take the buffer its own first input
            // lives in, or it would overwrite what it reads.
            if (!dead || (!L.inPlace && f >= 0 && j == colocationRoot(f)))
                continue;
            layers[size_t(j)]->useCount += L.useCount;
            image.ownsBuffer = false;
            L.colocationIndex = j;
            // Every link of the chain grows to at least L's size, and sizeRoot ends as the last
            // link, the one without a colocationIndex.
            for (int k = j; k >= 0; k = layers[size_t(k)]->colocationIndex) {
                images[size_t(k)]->bufferSize = std::max(images[size_t(k)]->bufferSize, size);
                sizeRoot = k;
            }
        }
        // Case C: a buffer of its own.
        if (sizeRoot < 0) {
            image.ownsBuffer = true;
            image.bufferSize = size;
        }
        if (!logFile.empty()) {
            if (sizeRoot < 0)
                addLineToTempLog(logFile, "Alloc:layer " + std::to_string(i) + ", image index -1, current image size " +
                                              std::to_string(size));
            else
                addLineToTempLog(logFile, "Coloc:layer " + std::to_string(i) + ", image index " +
                                              std::to_string(L.colocationIndex) + ", buffer size " +
                                              std::to_string(images[size_t(L.colocationIndex)]->bufferSize) +
                                              ", current image size " + std::to_string(size) + " steal from " +
                                              std::to_string(sizeRoot));
        }
        // L's own reads are accounted after it chose its buffer.
        for (int s = 0; s < kLayerInputSlots; ++s) {
            // Counted on the root, where shared uses are summed; until this point L's inputs still
            // show an unfinished read, so Case B cannot give L a buffer it still reads.
            if (L.inputs[s] >= 0)
                layers[size_t(colocationRoot(L.inputs[s]))]->readsDone += 1;
        }
    }
    // Always returns true: every layer ends up sharing or owning a buffer.
    return true;
}
