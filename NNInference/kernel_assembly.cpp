// Program assembly of a model: the layers' kernel texts with their values in the
// macro names, joined behind kernel_activations into one program (a text that
// another layer already brought in only once), obtained from the
// compiled-program cache or built, and every layer's kernels created from it.
#include <string>
#include <unordered_map>
#include <vector>

#include "NNInference/NNLayer.h"
#include "NNInference/NNModel.h"
#include "NNInference/diagnostic_log.h"
#include "NNInference/error_reporting.h"
#include "NNInference/kernel_program.h"
#include "NNInference/kernel_texts.h"
#include "NNInference/program_cache.h"
#include "platform/folders.h"
#include "platform/resources.h"

namespace {

bool hasNoKernel(const NNLayer& layer)
{
    return layer.type == nnCode("none") || layer.type == nnCode("inpu");
}

// Input channels a kernel may keep one private float each of. Far above it a
// work item's private arrays overflow the device's stack and the process dies
// (PoCL does at 65536); the networks here use at most 64 channels.
constexpr int kMaxPrivateChannels = 4096;

// Whether the layer's kernel holds a private array as long as its input channels:
// the point-wise and separable convolutions and the recursive blurs.
bool keepsChannelsPrivate(const NNLayer& layer)
{
    switch (layer.type) {
    case nnCode("co2d"):
        return layer.filterWidth == 1 && layer.filterHeight == 1;
    case nnCode("sepa"):
    case nnCode("IIRB"):
    case nnCode("SBlu"):
        return true;
    default:
        return false;
    }
}

// Why the layer's planned values would make one of its kernels read or write
// outside its buffers (or divide by zero); empty when they are sound.
std::string boundsProblem(const NNLayer& layer)
{
    const int channels = layer.inputChannels[0];
    if (layer.strides < 1 || layer.dilation < 1)
        return "stride and dilation must be at least 1";
    if (keepsChannelsPrivate(layer) && channels > kMaxPrivateChannels)
        return "more than " + std::to_string(kMaxPrivateChannels) +
               " input channels, which its kernel keeps in private memory";
    switch (layer.type) {
    case nnCode("sepa"):
        if (channels > 1024 && channels % 4 != 0)
            return "more than 1024 input channels that are not a multiple of 4";
        break;
    case nnCode("grpn"):
        if (layer.groups < 1 || channels % layer.groups != 0)
            return "group count " + std::to_string(layer.groups) + " does not divide " + std::to_string(channels) +
                   " channels";
        if (layer.outputChannels != channels)
            return "output channels differ from the input channels";
        break;
    case nnCode("spli"):
        if (layer.channelOffset < 0 || layer.channelOffset + layer.outputChannels > channels)
            return "channels " + std::to_string(layer.channelOffset) + " to " +
                   std::to_string(layer.channelOffset + layer.outputChannels) + " lie outside " +
                   std::to_string(channels) + " input channels";
        break;
    case nnCode("mult"):
        if (layer.inputChannels[1] < 1)
            return "second input has no channels";
        break;
    case nnCode("add "):
    case nnCode("subt"):
        if (layer.inputChannels[1] != channels)
            return "inputs have different channel counts";
        break;
    case nnCode("Satu"):
    case nnCode("SBlu"):
    case nnCode("IIRB"):
        if (channels < 3 && layer.type != nnCode("IIRB"))
            return "needs three colour channels";
        break;
    case nnCode("Mix2"):
        if (channels < 3 || layer.inputChannels[1] < 3)
            return "needs three colour channels in both inputs";
        break;
    case nnCode("mix3"):
        if (channels < 3 || layer.inputChannels[1] < 3 || layer.inputChannels[2] < 3)
            return "needs three colour channels in all three inputs";
        break;
    default:
        break;
    }
    return {};
}

kernel_program::Reports modelReports(const NNModel& model)
{
    kernel_program::Reports reports;
    auto callback = model.errorCallback;
    reports.error = [callback](const std::string& text) {
        if (callback)
            callback(text);
    };
    if (!model.logFile.empty()) {
        const std::string file = model.logFile;
        reports.log = [file](const std::string& line) { addLineToTempLog(file, line); };
    }
    return reports;
}

}  // namespace

std::string NNLayer::getActivationFunctionName()
{
    std::string name;
    if (kernel_program::activationFunctionName(activation, name))
        return name;
    errorCallback("No activation functions found!\n");
    return ::getOperationName(activation);
}

bool NNLayer::loadKernelFromString(const std::string& text, const std::string& name, cl_context, cl_device_id,
                                   int localX, int localY)
{
    if (localX > 0)
        localSizeX = localX;
    if (localY > 0)
        localSizeY = localY;
    source += text;
    source += "\n";
    replaceAll(source, "KERNEL_NAME", name);
    return true;
}

bool NNLayer::applyMacros(bool paddingMode, std::string& substituted)
{
    substituted.clear();
    if (hasNoKernel(*this))
        return true;
    if (source.empty()) {
        errorCallback("No kernel source for layer " + printableOperationName(type));
        return false;
    }
    const std::string problem = boundsProblem(*this);
    if (!problem.empty()) {
        errorCallback("Layer " + printableOperationName(type) + " refused: " + problem);
        return false;
    }
    kernel_program::MacroValues values;
    for (int i = 0; i < 3; ++i)
        values.inputChannels[i] = inputChannels[i];
    values.outputChannels = outputChannels;
    values.inputWidth = inputWidth;
    values.inputHeight = inputHeight;
    values.strides = strides;
    values.dilation = dilation;
    values.filterWidth = filterWidth;
    values.filterHeight = filterHeight;
    values.activation = getActivationFunctionName();
    values.medianCoef = medianCoef;
    substituted = kernel_program::specialise(source, values, paddingMode);
    return true;
}

bool NNLayer::createKernel(const std::string& name, cl_context, cl_device_id, cl_program program, int, int)
{
    // The previous plan's kernels belong to the program being replaced.
    for (cl_kernel& kernel : kernels) {
        if (kernel)
            NN_CHECK_CL(clReleaseKernel(kernel), "NNLayer", "");
        kernel = nullptr;
    }
    if (type == nnCode("grpn"))
        kernelCount = 6;
    const int count = std::min(kernelCount, kLayerMaxKernels);
    bool ok = true;
    for (int k = 0; k < count; ++k) {
        const std::string kernelName = kernelCount == 1 ? name : name + "_" + std::to_string(k);
        cl_int status = CL_SUCCESS;
        kernels[k] = clCreateKernel(program, kernelName.c_str(), &status);
        ok = NN_CHECK_CL(status, "NNLayer", "clCreateKernel " + kernelName) && ok;
    }
    return ok;
}

bool NNModel::compileKernels(cl_context context, cl_device_id device, bool paddingMode)
{
    if (int32_t(layers.size()) < layerCount) {
        errorCallback("CompileKernels Error: Not all layers loaded: " + std::to_string(layers.size()) + " of " +
                      std::to_string(layerCount) + "\n");
        return false;
    }
    if (layerCount < 1) {
        errorCallback("NNInference: No layers found!\n");
        return false;
    }
    // Layers whose substituted texts differ only in their kernel names share
    // the first such layer's kernel functions: PoCL compiles and links every
    // kernel function of a program on its own, which is most of a cold build.
    std::string programText = kernel_activations;
    std::unordered_map<std::string, size_t> firstLayerWithText;
    std::vector<size_t> functionsOf(layers.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        std::string text;
        if (!layers[i]->applyMacros(paddingMode, text))
            return false;
        functionsOf[i] = i;
        if (text.empty())
            continue;
        const std::string name = "kernel" + std::to_string(i);
        const auto [first, isNew] = firstLayerWithText.emplace(kernel_program::withoutKernelName(text, name), i);
        functionsOf[i] = first->second;
        if (isNew)
            programText += text;
    }
    if (!createProgram(programText, context, device)) {
        errorCallback("Error creating program\n");
        return false;
    }
    for (size_t i = 0; i < layers.size(); ++i) {
        if (hasNoKernel(*layers[i]))
            continue;
        if (!layers[i]->createKernel("kernel" + std::to_string(functionsOf[i]), context, device, program, 0, 0)) {
            errorCallback("Error creating kernel");
            return false;
        }
    }
    return true;
}

bool NNModel::createProgram(const std::string& programText, cl_context context, cl_device_id device)
{
    if (programText.empty())
        return true;
    const std::string cacheFolder = useProgramCache ? folders::kernelCacheFolder() : std::string();
    const std::string bundleFolder = useProgramCache ? getResourceFolder(program_cache::kBundleFolderName) : std::string();
    cl_program built = kernel_program::obtainProgram(context, device, programText, useProgramCache, cacheFolder,
                                                     bundleFolder, modelReports(*this));
    if (!built)
        return false;
    // Each size plan replaces the program; the previous one is not used again.
    if (program)
        NN_CHECK_CL(clReleaseProgram(program), "NNModel", "");
    program = built;
    return true;
}

bool NNModel::loadPrecompiledKernelFromFile(const std::string& path, cl_context context, cl_device_id device)
{
    // The file name carries the hash of the text the binary was built from; the
    // file's own key must match it and this device before the binary is used.
    const size_t underscore = path.rfind('_');
    const size_t suffix = path.rfind(".tmp");
    if (underscore == std::string::npos || suffix == std::string::npos || suffix <= underscore + 1)
        return false;
    program_cache::CacheKey key = program_cache::keyFor(device, "", kernel_program::kBuildOptions);
    try {
        key.textHash = std::stoull(path.substr(underscore + 1, suffix - underscore - 1));
    } catch (const std::exception&) {
        return false;
    }
    std::vector<unsigned char> binary;
    if (program_cache::readBinary(path, key, binary) != program_cache::ReadResult::Loaded)
        return false;
    cl_program loaded = kernel_program::createFromBinary(context, device, binary, modelReports(*this));
    if (!loaded)
        return false;
    if (program)
        NN_CHECK_CL(clReleaseProgram(program), "NNModel", "");
    program = loaded;
    return true;
}

bool NNModel::buildProgram(cl_device_id device)
{
    return program != nullptr && kernel_program::buildFromSource(program, device, modelReports(*this));
}
