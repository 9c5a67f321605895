// libFuzzer target over what a filter host hands the entry point: the
// scripting descriptor (keys, types and values in any order), the stored
// parameter block's bytes, the document's size, depth, mode and planes, and
// the selector sequence. Every run ends without a fault, with every host
// buffer and handle lock given back, and the block still holds 20 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/filter_entry.h"
#include "host/layer_io.h"
#include "retouch/PhotoCreator.h"
#include "tests/host/fake_filter_host.h"

using namespace filterhost;

namespace {

// An engine that hands back the photo with a fourth channel of 1, reporting
// progress on the way; the window answers as the input chose.
class EchoEngine : public PhotoEngine {
public:
    static inline int showAnswer = kExitApplied;
    void InitAILayers(ModelSystem) override {}
    bool LoadModelSystem(ModelSystem) override { return true; }
    bool LoadModel(ModelSystem, bool) override { return true; }
    bool LoadTexture(image_template<float>& image) override
    {
        imageHandler.image = image;
        return true;
    }
    int Show(bool, bool) override { return showAnswer; }
    bool GetOutputImage(image_template<float>& out, void (*progress)(void*, float), bool) override
    {
        progress(this, 50.0f);
        if (exitState == kExitCancelled)
            return false;
        const image_template<float>& in = imageHandler.image;
        if (!out.allocate(in.width, in.height, 4))
            return false;
        for (size_t i = 0; i < in.pixelCount(); ++i) {
            for (int c = 0; c < 3; ++c)
                out.data[4 * i + c] = in.data[3 * i + c] * (*alpha);
            out.data[4 * i + 3] = 1.0f;
        }
        return true;
    }
};

PhotoEngine* makeEngine() { return new EchoEngine; }

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    template <typename T>
    T value()
    {
        T v{};
        unsigned char bytes[sizeof(T)] = {};
        for (auto& b : bytes)
            b = byte();
        std::memcpy(&v, bytes, sizeof(T));
        return v;
    }
};

const FourCC kKeys[] = {kKeySensitivity, kKeyResolution, kKeyMakeMask, fourCC('Z', 'z', 'z', 'z')};
const FourCC kTypes[] = {kTypeFloat, kTypeInteger, kTypeBoolean};
const int16_t kModes[] = {kModeGray8, kModeRGB8, kModeGray16, kModeRGB16, kModeRGB32, 2, 7, 99};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setFilterEngineFactory(makeEngine);
    Reader in{data, size};
    fakehost::FakeHostOptions options;
    const uint8_t shape = in.byte();
    options.width = 1 + in.byte() % 9;
    options.height = 1 + in.byte() % 7;
    const int depths[] = {8, 16, 32};
    options.depth = depths[(shape >> 0) % 3];
    options.selectionDepth = depths[(shape >> 2) % 3];
    options.withSelection = shape & 0x10;
    options.withTransparency = shape & 0x20;
    options.offerSuites = !(shape & 0x40);
    // A plane-by-plane host's mask has the image's depth.
    if (shape & 0x80) {
        options.hostSig = kPlaneByPlaneHostSig;
        options.selectionDepth = options.depth;
    }
    const uint8_t more = in.byte();
    options.imageMode = kModes[more % 8];
    options.rowPadding = (more >> 3) % 4;
    options.withDescriptor = more & 0x20;
    options.playInfo = (more & 0x40) ? kPlayDialogDisplay : kPlayDialogDontDisplay;
    EchoEngine::showAnswer = in.byte() % 6;
    const int scriptLength = in.byte() % 6;
    for (int i = 0; i < scriptLength; ++i) {
        const uint8_t pick = in.byte();
        fakehost::ScriptValue entry{kKeys[pick % 4], kTypes[(pick >> 2) % 3], 0.0};
        const uint8_t form = pick >> 4;
        if (form < 8)
            entry.value = static_cast<double>(static_cast<int8_t>(in.byte()));
        else if (form < 12)
            entry.value = static_cast<double>(in.value<int32_t>());
        else
            entry.value = in.value<double>();
        // The fake host reads the resolution key as an int32: only values that fit.
        if (entry.key == kKeyResolution && !(entry.value >= -2147483648.0 && entry.value <= 2147483647.0))
            entry.value = 0;
        options.script.push_back(entry);
    }
    const uint8_t blockPlan = in.byte();
    unsigned char block[parameter_block::kSize];
    for (auto& b : block)
        b = in.byte();

    fakehost::FakeHost host(options);
    for (int y = 0; y < options.height; ++y)
        for (int x = 0; x < options.width; ++x) {
            for (auto& plane : host.colour)
                host.setValue(plane, x, y, in.byte() / 255.0f);
            host.setValue(host.transparency, x, y, in.byte() / 255.0f);
            if (options.withSelection)
                host.setValue(host.selection, x, y, in.byte() / 255.0f);
        }

    // A block the host stored from an earlier run (or a wrong size), then
    // the selectors in the order the input asks.
    if (blockPlan & 1) {
        const int32_t blockSize = (blockPlan & 2) ? parameter_block::kSize : (blockPlan >> 2) % 40;
        host.record.parameters = host.record.handleProcs->newHandle(blockSize);
        char* bytes = host.record.handleProcs->lock(host.record.parameters);
        if (blockSize > 0)
            std::memcpy(bytes, block, std::min<size_t>(sizeof block, static_cast<size_t>(blockSize)));
        host.record.handleProcs->unlock(host.record.parameters);
    }
    const int16_t selectors[] = {kSelectorParameters, kSelectorPrepare, kSelectorStart, kSelectorFinish,
                                 kSelectorAbout};
    const int calls = 1 + in.byte() % 6;
    for (int i = 0; i < calls; ++i)
        host.call(selectors[in.byte() % 5]);

    if (host.liveBuffers != 0 || host.lockedHandles != 0) {
        std::fprintf(stderr, "host buffers %d, handle locks %d left\n", host.liveBuffers, host.lockedHandles);
        __builtin_trap();
    }
    if (host.record.parameters &&
        host.record.handleProcs->getSize(host.record.parameters) < parameter_block::kSize &&
        host.data != 0) {
        // Any selector past the globals' creation makes a readable block.
        std::fprintf(stderr, "parameter block left too small\n");
        __builtin_trap();
    }
    return 0;
}
