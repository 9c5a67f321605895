#include "host/layer_io.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "host/filter_utils.h"
#include "host/plane_conversion.h"
#include "ailayers/AILayers.h"
#include "retouch/PhotoCreator.h"

using namespace filterhost;

namespace {

// The run's globals, through which the engine's progress reaches the host.
Globals* gbl = nullptr;

PhotoEngine* createProductEngine() { return new PhotoCreator(false); }
FilterEngineFactory engineFactory = createProductEngine;

// Largest layer the filter takes on: keeps every byte count of a plane and of
// the float image far inside size_t and the host's 32-bit buffer sizes.
constexpr size_t kMaxPixels = size_t(1) << 28;

void setResult(Globals* globals, OSErr error)
{
    if (globals->result)
        *globals->result = error;
}

bool isSupportedMode(int16_t mode)
{
    return mode == kModeGray8 || mode == kModeRGB8 || mode == kModeGray16 || mode == kModeRGB16 ||
           mode == kModeRGB32;
}

// The colour planes of a document in `mode`: three in the RGB modes, one in
// the grey ones. The planes a host moves after them are the layer's
// transparency and the document's extra channels.
int colourPlanesOf(int16_t mode)
{
    return mode == kModeGray8 || mode == kModeGray16 ? 1 : 3;
}

bool isPlaneByPlaneHost(FourCC signature)
{
    return signature == kPlaneByPlaneHostSig || signature == __builtin_bswap32(kPlaneByPlaneHostSig);
}

void filterProgress(void* engine, float value)
{
    if (!gbl || !gbl->filterRecord)
        return;
    FilterRecord* record = gbl->filterRecord;
    if (record->progressProc)
        record->progressProc(static_cast<int32_t>(value), 100);
    if (record->abortProc && record->abortProc() && engine)
        static_cast<PhotoEngine*>(engine)->exitState = 3;
}

// A host buffer of `bytes`, kept in `slot` so the start selector releases it.
char* newHostBuffer(Globals* globals, BufferID** slot, size_t bytes)
{
    if (!globals->bufferSuite || bytes > std::numeric_limits<uint32_t>::max())
        return nullptr;
    return globals->bufferSuite->newBuffer(static_cast<uint32_t>(bytes), slot);
}

void releaseHostBuffer(Globals* globals, BufferID** slot)
{
    if (*slot && globals->bufferSuite)
        globals->bufferSuite->dispose(slot);
    *slot = nullptr;
}

// Releases a host buffer slot when the scope ends, also when a step throws
// (an unsupported image mode, or the engine's window).
class HostBufferRelease {
public:
    HostBufferRelease(Globals* globals, BufferID** slot) : globals_(globals), slot_(slot) {}
    ~HostBufferRelease() { releaseHostBuffer(globals_, slot_); }
    HostBufferRelease(const HostBufferRelease&) = delete;
    HostBufferRelease& operator=(const HostBufferRelease&) = delete;

private:
    Globals* globals_;
    BufferID** slot_;
};

// Moves the channel's bounds between the host and `buffer` (rows of the
// bounds' width, tightly packed) through a port call. A host may move a part
// at a time, from the top left corner of what was asked, and tells which part
// in the rectangle: the rest is asked for until all of it has moved. A call
// that fails, or that tells of a part outside what was asked, fails the move.
template <typename PortCall>
bool movePieces(const ReadChannelDesc* channel, char* buffer, PortCall call)
{
    const Rect32 whole = channel->bounds;
    const int32_t depth = channel->depth;
    const size_t rowBytes = static_cast<size_t>(whole.right - whole.left) * static_cast<size_t>(depth / 8);
    std::vector<Rect32> pending{whole};
    while (!pending.empty()) {
        const Rect32 asked = pending.back();
        pending.pop_back();
        Rect32 moved = asked;
        char* at = buffer + static_cast<size_t>(asked.top - whole.top) * rowBytes +
                   static_cast<size_t>(asked.left - whole.left) * static_cast<size_t>(depth / 8);
        PixelMemoryDesc memory{at, (whole.right - whole.left) * depth, depth, 0, depth};
        if (call(&moved, &memory) != kNoErr)
            return false;
        if (moved.top != asked.top || moved.left != asked.left || moved.bottom <= moved.top ||
            moved.right <= moved.left || moved.bottom > asked.bottom || moved.right > asked.right)
            return false;
        if (moved.right < asked.right)
            pending.push_back(Rect32{asked.top, moved.right, moved.bottom, asked.right});
        if (moved.bottom < asked.bottom)
            pending.push_back(Rect32{moved.bottom, asked.left, asked.bottom, asked.right});
    }
    return true;
}

// The globals' settings that the editor window changes while it is shown.
struct GlobalSettings {
    float sensitivity;
    float secondValue;
    int32_t resolution;
    bool makeMask;

    static GlobalSettings of(const Globals& globals)
    {
        return {globals.sensitivity, globals.secondValue, globals.resolution, globals.makeMask};
    }
    void restore(Globals& globals) const
    {
        globals.sensitivity = sensitivity;
        globals.secondValue = secondValue;
        globals.resolution = resolution;
        globals.makeMask = makeMask;
    }
};

struct RunGeometry {
    Rect32 rect{};
    int width = 0;
    int height = 0;
    int depth = 8;
    int selectionDepth = 8;
};

RunGeometry geometryOf(const FilterRecord* record, const ReadImageDocumentDesc* document,
                       const ReadChannelDesc* colour, const ReadChannelDesc* selection)
{
    RunGeometry g;
    if (colour)
        g.rect = colour->bounds;
    else if (document)
        g.rect = document->bounds;
    else
        g.rect = record->filterRect;
    if (selection)
        g.rect = selection->bounds;
    g.width = g.rect.right - g.rect.left;
    g.height = g.rect.bottom - g.rect.top;
    g.depth = colour ? colour->depth : (document ? document->depth : record->depth);
    g.selectionDepth = selection ? selection->depth : 8;
    return g;
}

bool sameRect(const Rect32& a, const Rect32& b)
{
    return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}

// The part of the run's rectangle that takes the result: the host's filter
// rectangle (the bounds of its selection, or the whole layer), which may be a
// part of the layer the run reads. A host that gives no filter rectangle
// leaves the whole run's rectangle.
RunGeometry writtenPart(const FilterRecord* record, const RunGeometry& g)
{
    const Rect32& f = record->filterRect;
    if (f.bottom <= f.top || f.right <= f.left)
        return g;
    RunGeometry part = g;
    part.rect = Rect32{std::max(g.rect.top, f.top), std::max(g.rect.left, f.left), std::min(g.rect.bottom, f.bottom),
                       std::min(g.rect.right, f.right)};
    part.width = part.rect.right - part.rect.left;
    part.height = part.rect.bottom - part.rect.top;
    return part;
}

// The pixels of `image` (which covers `whole`) inside `part`, in an image of their own.
image_template<float> cropped(const image_template<float>& image, const Rect32& whole, const Rect32& part)
{
    image_template<float> out(part.right - part.left, part.bottom - part.top, image.channels);
    if (!out.data)
        return out;
    const size_t rowValues = static_cast<size_t>(out.width) * static_cast<size_t>(image.channels);
    for (int y = 0; y < out.height; ++y) {
        const size_t from = (static_cast<size_t>(part.top - whole.top + y) * static_cast<size_t>(image.width) +
                             static_cast<size_t>(part.left - whole.left)) *
                            static_cast<size_t>(image.channels);
        std::memcpy(out.data + static_cast<size_t>(y) * rowValues, image.data + from, rowValues * sizeof(float));
    }
    return out;
}

// Whether a plane step served what was asked: data over the requested
// rectangle in rows long enough for it. A host that serves another rectangle
// or no data would have the run read or write past what it handed over.
bool servedAsAsked(const void* data, const Rect32& served, const Rect32& asked, int32_t rowBytes, const RunGeometry& g,
                   int depth)
{
    return data && sameRect(served, asked) && rowBytes >= 0 &&
           static_cast<size_t>(rowBytes) >= static_cast<size_t>(g.width) * static_cast<size_t>(depth / 8);
}

// Whether the channel ports can move the run's rows: a port call describes
// the buffer's row in bits by a 32-bit count, which a row of the colour or the
// selection channel must fit, or the host would be sent a wrapped row length
// and write its rows before or past the buffer.
bool rowsFitThePorts(const RunGeometry& g, bool colourByPorts, bool selectionByPorts)
{
    const int widest = std::max(colourByPorts ? g.depth : 0, selectionByPorts ? g.selectionDepth : 0);
    return static_cast<int64_t>(g.width) * widest <= std::numeric_limits<int32_t>::max();
}

size_t planeBytes(const RunGeometry& g, int depth)
{
    return static_cast<size_t>(g.width) * static_cast<size_t>(g.height) * static_cast<size_t>(depth / 8);
}

// Sets a host channel's bounds to the part a port call moves, and gives the
// host its own bounds back afterwards: the part read or written may be a part
// of the layer (a selection's bounds, the filter rectangle), and the host's
// next run must still see the whole of it.
class ChannelBounds {
public:
    ChannelBounds(ReadChannelDesc* channel, const Rect32& rect) : channel_(channel), hostBounds_(channel->bounds)
    {
        channel_->bounds = rect;
    }
    ~ChannelBounds() { channel_->bounds = hostBounds_; }
    ChannelBounds(const ChannelBounds&) = delete;
    ChannelBounds& operator=(const ChannelBounds&) = delete;

private:
    ReadChannelDesc* channel_;
    Rect32 hostBounds_;
};

// Reads the colour planes into `image`; returns the number of planes read, or
// -1 after a failed plane step (result already set).
int readPlanes(Globals* globals, ReadChannelDesc* colour, char* buffer, const RunGeometry& g,
               image_template<float>& image)
{
    FilterRecord* record = globals->filterRecord;
    const int colourPlanes = colourPlanesOf(record->imageMode);
    int planesRead = 0;
    if (!colour) {
        const int planes = std::min<int>(record->planes, colourPlanes);
        for (int p = 0; p < planes; ++p) {
            record->inLoPlane = record->inHiPlane = static_cast<int16_t>(p);
            record->inRect = g.rect;
            if (record->haveMask)
                record->maskRect = g.rect;
            if (!record->advanceState || record->advanceState() != kNoErr ||
                !servedAsAsked(record->inData, record->inRect, g.rect, record->inRowBytes, g, g.depth)) {
                setResult(globals, kGenericErr);
                return -1;
            }
            imageEmbedPlaneIntoRGBFloat(static_cast<const unsigned char*>(record->inData), image,
                                        record->inRowBytes, static_cast<unsigned>(g.depth), p);
            PISetRect(&record->inRect, 0, 0, 0, 0);
            PISetRect(&record->maskRect, 0, 0, 0, 0);
            ++planesRead;
        }
        record->inLoPlane = record->inHiPlane = -1;
        return planesRead;
    }
    const int rowBytes = g.depth * g.width / 8;
    for (ReadChannelDesc* channel = colour; channel && planesRead < colourPlanes; channel = channel->next) {
        const ChannelBounds bounds(channel, g.rect);
        ReadLayerData(globals, channel, buffer, false);
        if (*globals->result != kNoErr) {
            setResult(globals, kFilterBadParameters);
            return planesRead;
        }
        imageEmbedPlaneIntoRGBFloat(reinterpret_cast<const unsigned char*>(buffer), image, rowBytes,
                                    static_cast<unsigned>(g.depth), planesRead);
        ++planesRead;
    }
    return planesRead;
}

// Whether the run writes the engine's fourth channel into the layer's
// transparency: with "Make Mask", into the target layer's transparency channel
// (channel ports) or into the fourth plane (a host that has four planes).
bool writesTransparency(const Globals* globals, bool byChannels)
{
    if (!globals->makeMask)
        return false;
    if (byChannels)
        return globals->documentDescriptor && globals->documentDescriptor->targetTransparency;
    return globals->filterRecord->planes >= 4;
}

// Whether every channel a port call moves through the run's host buffer has
// the run's depth: the colour channels read and written, and the
// transparency written with "Make Mask". The buffer is made for that depth,
// and a port call gives the host the channel's own: a deeper channel among
// them had the host write its rows past the buffer.
bool channelsOfTheRunsDepth(const Globals* globals, const ReadChannelDesc* colour, int depth)
{
    int channels = 0;
    for (const ReadChannelDesc* channel = colour; channel && channels < 3; channel = channel->next, ++channels)
        if (channel->depth != depth)
            return false;
    return !colour || !writesTransparency(globals, true) ||
           globals->documentDescriptor->targetTransparency->depth == depth;
}

void writePlanesByPlane(Globals* globals, const image_template<float>& out, const RunGeometry& g)
{
    FilterRecord* record = globals->filterRecord;
    const int colourPlanes = std::min<int>(record->planes, 3);
    const int lastPlane = writesTransparency(globals, false) ? 3 : colourPlanes - 1;
    for (int p = 0; p <= lastPlane; ++p) {
        record->outLoPlane = record->outHiPlane = static_cast<int16_t>(p);
        record->outRect = g.rect;
        if (record->haveMask)
            record->maskRect = g.rect;
        if (!record->advanceState || record->advanceState() != kNoErr ||
            !servedAsAsked(record->outData, record->outRect, g.rect, record->outRowBytes, g, g.depth) ||
            (record->haveMask &&
             !servedAsAsked(record->maskData, record->maskRect, g.rect, record->maskRowBytes, g, g.depth))) {
            setResult(globals, kGenericErr);
            return;
        }
        const auto* mask = record->haveMask ? static_cast<const unsigned char*>(record->maskData) : nullptr;
        imageExtractPlaneFromRGBFloatWithMask(out, static_cast<unsigned char*>(record->outData),
                                              static_cast<size_t>(record->outRowBytes), g.depth, p, mask,
                                              static_cast<size_t>(record->maskRowBytes), g.depth);
        PISetRect(&record->outRect, 0, 0, 0, 0);
        PISetRect(&record->maskRect, 0, 0, 0, 0);
    }
    record->outLoPlane = record->outHiPlane = -1;
}

void writeChannel(Globals* globals, ReadChannelDesc* channel, const image_template<float>& out, int p,
                  char* buffer, const unsigned char* selectionBuffer, const RunGeometry& g)
{
    const ChannelBounds bounds(channel, g.rect);
    if (selectionBuffer) {
        // Unselected pixels keep the layer's current values.
        ReadLayerData(globals, channel, buffer, false);
        if (*globals->result != kNoErr)
            return;
    }
    imageExtractPlaneFromRGBFloatWithMask(out, reinterpret_cast<unsigned char*>(buffer), g.depth, p,
                                          selectionBuffer, g.selectionDepth);
    WriteLayerData(globals, channel, buffer);
}

// Whether the host lets every channel the write-back touches be written:
// asked before the first write, so that a refused channel does not leave the
// layer half changed.
bool channelsWritable(Globals* globals, ReadChannelDesc* colour)
{
    std::vector<ReadChannelDesc*> channels;
    for (ReadChannelDesc* channel = colour; channel && channels.size() < 3; channel = channel->next)
        channels.push_back(channel);
    if (writesTransparency(globals, true))
        channels.push_back(globals->documentDescriptor->targetTransparency);
    const ChannelPortsSuite* ports = globals->channelPortsSuite;
    for (ReadChannelDesc* channel : channels) {
        bool canWrite = false;
        if (!channel->writePort || ports->canWrite(channel->writePort, &canWrite) != kNoErr || !canWrite)
            return false;
    }
    return true;
}

void writeBack(Globals* globals, ReadChannelDesc* colour, ReadChannelDesc* selection, char* buffer,
               image_template<float>& out, const RunGeometry& g)
{
    if (colour && !channelsWritable(globals, colour)) {
        setResult(globals, kMissingSuiteErr);
        return;
    }
    BufferID* selectionSlot = nullptr;
    const HostBufferRelease releaseSelection(globals, &selectionSlot);
    unsigned char* selectionBuffer = nullptr;
    if (selection) {
        selectionBuffer = reinterpret_cast<unsigned char*>(
            newHostBuffer(globals, &selectionSlot, planeBytes(g, g.selectionDepth)));
        if (!selectionBuffer) {
            setResult(globals, kMemFullErr);
            return;
        }
        const ChannelBounds bounds(selection, g.rect);
        ReadLayerData(globals, selection, reinterpret_cast<char*>(selectionBuffer), false);
        if (*globals->result != kNoErr)
            return;
    }
    // The fourth channel is the engine's coverage (the retouched spots). It
    // shapes the colour only where it becomes the layer's transparency: the
    // uncovered pixels turn white under their cleared transparency. Otherwise
    // the layer takes the retouched colour as it is; composited, every pixel
    // the engine did not mark would turn white.
    const bool transparency = writesTransparency(globals, colour != nullptr);
    if (transparency)
        imagePremultiplyAlphaToWhite(out);

    if (!colour) {
        writePlanesByPlane(globals, out, g);
    } else {
        int p = 0;
        for (ReadChannelDesc* channel = colour; channel && p < 3 && *globals->result == kNoErr;
             channel = channel->next, ++p)
            writeChannel(globals, channel, out, p, buffer, selectionBuffer, g);
        if (*globals->result == kNoErr && transparency)
            writeChannel(globals, globals->documentDescriptor->targetTransparency, out, 3, buffer, selectionBuffer, g);
    }
}

}  // namespace

void setFilterEngineFactory(FilterEngineFactory factory)
{
    engineFactory = factory ? factory : createProductEngine;
}

void ReadLayerData(Globals* globals, ReadChannelDesc* channel, char* buffer, bool /*scaled*/)
{
    // A channel without a read port, or one the host answers "cannot read"
    // for, is a failed read: returning quietly would leave the buffer's old or
    // uninitialised bytes to be taken for the layer or the selection.
    const ChannelPortsSuite* ports = globals->channelPortsSuite;
    bool canRead = false;
    if (!channel || !channel->port || !ports || ports->canRead(channel->port, &canRead) != kNoErr || !canRead) {
        setResult(globals, kMissingSuiteErr);
        return;
    }
    if (!buffer)
        return;
    const bool read = movePieces(channel, buffer, [&](Rect32* rect, PixelMemoryDesc* memory) {
        return ports->readPixelsFromLevel(channel->port, 0, rect, memory);
    });
    if (!read)
        setResult(globals, kMissingSuiteErr);
}

void WriteLayerData(Globals* globals, ReadChannelDesc* channel, char* buffer)
{
    // A channel without a write port is one the host does not let be
    // written: returning quietly would end the run as a success with the
    // channel unchanged.
    const ChannelPortsSuite* ports = globals->channelPortsSuite;
    if (!channel || !channel->writePort || !ports) {
        setResult(globals, kMissingSuiteErr);
        return;
    }
    if (!buffer)
        return;
    bool canWrite = false;
    if (ports->canWrite(channel->writePort, &canWrite) != kNoErr) {
        setResult(globals, kMissingSuiteErr);
        return;
    }
    // A layer the host keeps from being written must not end the run as a success.
    if (!canWrite) {
        setResult(globals, kMissingSuiteErr);
        return;
    }
    const bool written = movePieces(channel, buffer, [&](Rect32* rect, PixelMemoryDesc* memory) {
        return ports->writePixelsToBaseLevel(channel->writePort, rect, memory);
    });
    if (!written)
        setResult(globals, kMissingSuiteErr);
}

void UpdateLayers(Globals* globals, ReadChannelDesc* colour, ReadChannelDesc* selection, BufferID** bufferSlot,
                  bool showDialog)
{
    FilterRecord* record = globals->filterRecord;
    ReadImageDocumentDesc* document = globals->documentDescriptor;
    // Channel ports need both suites; an older host moves pixels plane by plane.
    if (isPlaneByPlaneHost(record->hostSig) || !globals->channelPortsSuite || !globals->bufferSuite) {
        colour = nullptr;
        selection = nullptr;
    }
    const RunGeometry g = geometryOf(record, document, colour, selection);
    if (g.width <= 0 || g.height <= 0 ||
        static_cast<size_t>(g.width) * static_cast<size_t>(g.height) > kMaxPixels ||
        (g.depth != 8 && g.depth != 16 && g.depth != 32) ||
        !rowsFitThePorts(g, colour != nullptr, selection != nullptr) ||
        !channelsOfTheRunsDepth(globals, colour, g.depth)) {
        setResult(globals, kFilterBadParameters);
        return;
    }
    const RunGeometry written = writtenPart(record, g);
    if (written.width <= 0 || written.height <= 0) {
        setResult(globals, kFilterBadParameters);
        return;
    }

    // 1. The engine and its networks; the engine and the host buffer go
    // whichever way the run ends.
    std::unique_ptr<PhotoEngine> engine(engineFactory());
    const HostBufferRelease releaseBuffer(globals, bufferSlot);
    engine->InitAILayers(ModelSystemOpenCL);
    if (!engine->LoadModelSystem(ModelSystemOpenCL) || !engine->LoadModel(ModelSystemOpenCL, false)) {
        setResult(globals, kFilterBadParameters);
        return;
    }

    // 2.-3. Buffers and the float image.
    char* buffer = nullptr;
    if (colour) {
        buffer = newHostBuffer(globals, bufferSlot, planeBytes(g, g.depth));
        if (!buffer) {
            setResult(globals, kMemFullErr);
            return;
        }
    }
    image_template<float> image(g.width, g.height, 3);
    if (!image.data) {
        setResult(globals, kMemFullErr);
        return;
    }

    // 4.-5. The layer's colour planes.
    if (record->imageMode > kModeRGB32 || !isSupportedMode(record->imageMode)) {
        image.release();
        throw std::runtime_error("Unsupported image mode.");
    }
    const int planesRead = readPlanes(globals, colour, buffer, g, image);
    if (planesRead < 3) {
        if (planesRead >= 0)
            setResult(globals, kFilterBadParameters);
        image.release();
        return;
    }

    // 6.-8. Hand the image and the globals' settings to the engine.
    if (showDialog && document) {
        bool profileError = false;
        std::string profileText;
        engine->imageHandler.LoadICCProfile(const_cast<unsigned char*>(document->iccProfileData),
                                            document->iccProfileSize, engine.get(), profileError, profileText);
        if (profileError)
            engine->RaiseError(profileText);
    }
    engine->sourceDepth = g.depth;
    if (!engine->LoadTexture(image)) {
        setResult(globals, kFilterBadParameters);
        return;
    }
    engine->AssignAlphaPointer(&globals->sensitivity);
    engine->SetResolution(globals->resolution);
    engine->SetMask(globals->makeMask);
    engine->AssignSecondAlphaPointer(&globals->secondValue);

    // 9.-11. The editor window when asked for, then the full-size run.
    unsigned state = 4;
    if (showDialog) {
        const GlobalSettings beforeDialog = GlobalSettings::of(*globals);
        state = static_cast<unsigned>(engine->Show(false, true));
        // A window that did not open (no display) closes as if cancelled;
        // the user cancelled nothing, and a host says nothing of a cancel.
        if (engine->windowUnavailable)
            state = kExitFatal;
        // The sliders write into the globals as they move. A window left
        // without Apply keeps the settings it started from, or the start
        // selector would store the moved ones and the next repeat of the
        // filter would run with what the user cancelled.
        if (state != 4)
            beforeDialog.restore(*globals);
    }
    image_template<float> out;
    // Whichever way the run ends, its output is freed and the host's progress
    // no longer reaches these globals.
    struct RunEnd {
        image_template<float>& out;
        ~RunEnd()
        {
            out.release();
            gbl = nullptr;
        }
    } runEnd{out};
    if (state == 4) {
        if (record->progressProc)
            record->progressProc(0, 100);
        gbl = globals;
        const bool masked = !(document && document->targetLayerMask);
        const bool produced = engine->GetOutputImage(out, filterProgress, masked);
        // A run stopped by the host's abort ends as cancelled, not as a failure.
        state = produced || engine->exitState == 3 ? engine->exitState.load() : 1u;
        gbl = nullptr;
        if (record->progressProc)
            record->progressProc(100, 100);
    }
    engine->ClearImageData();
    engine.reset();

    // 12.-14. Outcome and write-back.
    if (state == 2 || state == 3) {
        setResult(globals, kUserCanceledErr);
    } else if (state == 1 || !out.data || out.width < 1 || out.height < 1) {
        setResult(globals, kFilterBadParameters);
    } else if (state == 0 || state == 4) {
        if (!sameRect(written.rect, g.rect)) {
            image_template<float> part = cropped(out, g.rect, written.rect);
            out.release();
            out = part;
            if (!out.data) {
                setResult(globals, kMemFullErr);
                return;
            }
        }
        writeBack(globals, colour, selection, buffer, out, written);
    }
}
