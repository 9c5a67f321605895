/*
 * Stands in for a filter host: it holds the parameter record, fake document planes and host
 * callback tables, and drives the plug-in's PluginMain through its selectors. The callbacks are
 * plain functions in callback tables, so they reach the one live host through the file-level
 * `current` pointer, which the constructor sets and the destructor clears. During a run the
 * plug-in asks for rectangles of one plane at a time through advance, which serves padded copies
 * and writes the previous output rectangle back before serving again, and once more after the
 * start selector returns. Counters of live handles, locks, buffers and calls let tests find leaks,
 * and options make chosen calls fail.
 */
#include "tests/host/fake_filter_host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "host/filter_entry.h"

using namespace filterhost;

struct filterhost::HandleBlock {
    // The whole handle content, zero-filled when it is made.
    std::vector<char> bytes;
};
struct filterhost::DescriptorReader {
    // Index of the next script entry to hand out; getKey reads it and each get* call moves it on.
    size_t next = 0;
};
struct filterhost::DescriptorWriter {
    int unused = 0;
};

namespace fakehost {

// Channel port for one plane; the flags affect only what canRead and canWrite report, not the
// pixel calls.
struct FakeHost::Port {
    Plane* plane;
    bool readable = true;
    bool writable = true;
};

namespace {
// The one host under test, used by every callback; only one may exist at a time.
FakeHost* current = nullptr;

// Bytes per sample: 1 for depth 8, 2 for 16, 4 for 32.
size_t bytesPer(int depth) { return static_cast<size_t>(depth) / 8; }
}  // namespace

// Host procedures; plain functions reach the host under test through `current`.
struct HostCallbacks {
    static Handle newHandle(int32_t size)
    {
        // Each new handle and each disposal update liveHandles, so a test can check that every
        // handle the plug-in made was freed.
        auto* h = new HandleBlock;
        h->bytes.assign(static_cast<size_t>(size), 0);
        ++current->liveHandles;
        return h;
    }
    static void disposeHandle(Handle h)
    {
        --current->liveHandles;
        delete h;
    }
    static int32_t getSize(Handle h) { return static_cast<int32_t>(h->bytes.size()); }
    static char* lock(Handle h)
    {
        // Locks and unlocks are only counted, so a nonzero lockedHandles at the end shows an
        // unbalanced pair.
        ++current->lockedHandles;
        return h->bytes.data();
    }
    static void unlock(Handle) { --current->lockedHandles; }

    // A port call moves at most a tile from the rectangle's top left corner
    // and tells the rectangle it moved; false for the call set to fail.
    static bool portCall(Rect32* rect)
    {
        const FakeHostOptions& o = current->options;
        // The count is compared before it is raised, so every call, the failing one included,
        // moves the count on, and only the call whose count equals failPortCall fails.
        if (current->portCalls++ == o.failPortCall)
            return false;
        if (o.portTile > 0) {
            // With a tile of 32, a request with left 0 and right 100 comes back with right 32,
            // telling the plug-in to ask again for the rest.
            rect->right = std::min(rect->right, rect->left + o.portTile);
            rect->bottom = std::min(rect->bottom, rect->top + o.portTile);
        }
        return true;
    }
    static OSErr readPixels(ChannelPort* port, int32_t level, Rect32* rect, PixelMemoryDesc* dst)
    {
        auto* p = reinterpret_cast<FakeHost::Port*>(port);
        if (!portCall(rect))
            return kGenericErr;
        // Copies even when the level is not zero, but then answers with an error.
        copyRect(*p->plane, *rect, static_cast<uint8_t*>(dst->data), dst->rowBits / 8, true);
        return level == 0 ? kNoErr : kGenericErr;
    }
    static OSErr writePixels(ChannelPort* port, Rect32* rect, const PixelMemoryDesc* src)
    {
        auto* p = reinterpret_cast<FakeHost::Port*>(port);
        if (!portCall(rect))
            return kGenericErr;
        copyRect(*p->plane, *rect, static_cast<uint8_t*>(src->data), src->rowBits / 8, false);
        return kNoErr;
    }
    static OSErr canRead(ChannelPort* port, bool* ok)
    {
        *ok = reinterpret_cast<FakeHost::Port*>(port)->readable;
        return kNoErr;
    }
    static OSErr canWrite(ChannelPort* port, bool* ok)
    {
        *ok = reinterpret_cast<FakeHost::Port*>(port)->writable;
        return kNoErr;
    }

    // Copies between a plane and a buffer of `rowBytes` per row over `rect`.
    static void copyRect(Plane& plane, const Rect32& rect, uint8_t* buffer, size_t rowBytes, bool toBuffer)
    {
        // Plane rows are packed at the image width, while buffer rows are `rowBytes` apart and
        // start at the rectangle's top; at depth 16 a rectangle from x 3 to 7 copies 8 bytes per
        // row.
        const size_t value = bytesPer(plane.depth);
        const size_t width = static_cast<size_t>(current->options.width);
        const size_t span = static_cast<size_t>(rect.right - rect.left) * value;
        for (int y = rect.top; y < rect.bottom; ++y) {
            uint8_t* planeRow = plane.bytes.data() + (static_cast<size_t>(y) * width + rect.left) * value;
            uint8_t* bufferRow = buffer + static_cast<size_t>(y - rect.top) * rowBytes;
            if (toBuffer)
                std::memcpy(bufferRow, planeRow, span);
            else
                std::memcpy(planeRow, bufferRow, span);
        }
    }

    static char* newBuffer(uint32_t size, BufferID** id)
    {
        // A zero-byte request still allocates one byte, so a successful call always returns a
        // distinct non-null pointer, which also serves as the buffer's id.
        char* p = static_cast<char*>(std::malloc(size ? size : 1));
        if (p)
            ++current->liveBuffers;
        *id = reinterpret_cast<BufferID*>(p);
        return p;
    }
    static void disposeBuffer(BufferID** id)
    {
        // Tolerates a null id and clears the caller's id, so disposing twice frees only once.
        if (*id) {
            std::free(*id);
            --current->liveBuffers;
        }
        *id = nullptr;
    }

    static int32_t acquireSuite(const char* name, int32_t version, const void** suite)
    {
        // Function-local statics, so the suite pointers handed out stay valid for the whole run.
        static const ChannelPortsSuite ports{readPixels, writePixels, canRead, canWrite};
        static const BufferSuite buffers{newBuffer, disposeBuffer};
        // With suites switched off, every request fails, and the plug-in must get by without ports
        // or buffers.
        if (!current->suitesOffered)
            return -1;
        // Both the name and the version must match; any other pair is refused with -1.
        if (std::strcmp(name, kChannelPortsSuiteName) == 0 && version == kChannelPortsSuiteVersion) {
            *suite = &ports;
            return 0;
        }
        if (std::strcmp(name, kBufferSuiteName) == 0 && version == kBufferSuiteVersion) {
            *suite = &buffers;
            return 0;
        }
        return -1;
    }
    static int32_t releaseSuite(const char*, int32_t) { return 0; }

    static DescriptorReader* openReader(void*, const FourCC*) { return new DescriptorReader; }
    static OSErr closeReader(DescriptorReader* reader)
    {
        // If the plug-in closes before it has read every scripted key, the close reports
        // kReaderEndOfKeys instead of success.
        const bool keysLeft = reader->next < current->options.script.size();
        delete reader;
        return keysLeft ? kReaderEndOfKeys : kNoErr;
    }
    static bool getKey(DescriptorReader* reader, FourCC* key, FourCC* type, int32_t* flags)
    {
        const auto& script = current->options.script;
        // Does not move past the key; the get* call that follows does, so calling getKey twice in
        // a row returns the same key.
        if (reader->next >= script.size())
            return false;
        *key = script[reader->next].key;
        *type = script[reader->next].type;
        *flags = 0;
        return true;
    }
    // Hands out the current scripted value and moves to the next entry; integers truncate it and
    // booleans treat any nonzero value as true.
    static double take(DescriptorReader* reader) { return current->options.script[reader->next++].value; }
    static OSErr getFloat(DescriptorReader* reader, double* value)
    {
        *value = take(reader);
        return kNoErr;
    }
    static OSErr getInteger(DescriptorReader* reader, int32_t* value)
    {
        *value = static_cast<int32_t>(take(reader));
        return kNoErr;
    }
    static OSErr getBoolean(DescriptorReader* reader, bool* value)
    {
        *value = take(reader) != 0;
        return kNoErr;
    }

    static DescriptorWriter* openWriter() { return new DescriptorWriter; }
    static OSErr closeWriter(DescriptorWriter* writer, void** descriptor)
    {
        // No descriptor is produced; what the plug-in wrote is kept only in `written`.
        delete writer;
        *descriptor = nullptr;
        return kNoErr;
    }
    static OSErr putFloat(DescriptorWriter*, FourCC key, const double* value)
    {
        // Every value is kept as a double in writing order, booleans as 1.0 or 0.0.
        current->written.emplace_back(key, *value);
        return kNoErr;
    }
    static OSErr putInteger(DescriptorWriter*, FourCC key, int32_t value)
    {
        current->written.emplace_back(key, value);
        return kNoErr;
    }
    static OSErr putBoolean(DescriptorWriter*, FourCC key, bool value)
    {
        current->written.emplace_back(key, value ? 1.0 : 0.0);
        return kNoErr;
    }

    static OSErr advanceState() { return current->advance(); }
    static void progress(int32_t, int32_t) { ++current->progressCalls; }
    static bool abort()
    {
        const int at = current->options.abortOnProgressCall;
        // A negative setting never aborts; with 2, aborting starts once the third progress call
        // has come.
        return at >= 0 && current->progressCalls > at;
    }
};

namespace {
// Tables handed to the plug-in through the record; each entry forwards to the static callbacks
// above.
HandleProcs handleProcs{HostCallbacks::newHandle, HostCallbacks::disposeHandle, HostCallbacks::getSize,
                        HostCallbacks::lock, HostCallbacks::unlock};
SPBasicSuite basicSuite{HostCallbacks::acquireSuite, HostCallbacks::releaseSuite};
ReadDescriptorProcs readProcs{HostCallbacks::openReader, HostCallbacks::closeReader, HostCallbacks::getKey,
                              HostCallbacks::getFloat,   HostCallbacks::getInteger,  HostCallbacks::getBoolean};
WriteDescriptorProcs writeProcs{HostCallbacks::openWriter, HostCallbacks::closeWriter, HostCallbacks::putFloat,
                                HostCallbacks::putInteger, HostCallbacks::putBoolean};
}  // namespace

FakeHost::FakeHost(const FakeHostOptions& opts) : suitesOffered(opts.offerSuites), options(opts)
{
    // The callbacks reach their host through `current`, so a second live host would take over the
    // first one's callbacks; construction refuses it.
    if (current)
        throw std::logic_error("one fake host at a time");
    current = this;
    // Every plane holds width times height samples at its own depth, zero-filled; the selection
    // may have a different depth from the colour planes.
    const size_t count = static_cast<size_t>(options.width) * options.height;
    colour.resize(3);
    for (Plane& plane : colour) {
        plane.depth = options.depth;
        plane.bytes.assign(count * bytesPer(options.depth), 0);
    }
    transparency.depth = options.depth;
    transparency.bytes.assign(count * bytesPer(options.depth), 0);
    selection.depth = options.selectionDepth;
    selection.bytes.assign(count * bytesPer(options.selectionDepth), 0);

    const Rect32 bounds{0, 0, options.height, options.width};
    record.hostSig = options.hostSig;
    record.handleProcs = &handleProcs;
    record.sSPBasic = &basicSuite;
    record.imageMode = options.imageMode;
    record.planes = options.withTransparency ? 4 : 3;
    record.depth = options.depth;
    const Rect32& part = options.filterRect;
    // A filter rectangle is used only when it has positive height and width; otherwise the filter
    // covers the whole image.
    record.filterRect = part.bottom > part.top && part.right > part.left ? part : bounds;
    // No plane is asked for until the plug-in sets these, so an advance before then serves no
    // input or output.
    record.inLoPlane = record.inHiPlane = record.outLoPlane = record.outHiPlane = -1;
    record.haveMask = options.withSelection;
    record.advanceState = HostCallbacks::advanceState;
    record.progressProc = HostCallbacks::progress;
    record.abortProc = HostCallbacks::abort;

    if (options.withDescriptor) {
        // The descriptor block is attached only when asked for; without it the record keeps
        // whatever descriptorParameters the record starts with.
        descriptor_.playInfo = options.playInfo;
        descriptor_.readDescriptorProcs = &readProcs;
        descriptor_.writeDescriptorProcs = &writeProcs;
        record.descriptorParameters = &descriptor_;
    }

    document_.depth = options.depth;
    document_.bounds = bounds;
    // The composite list is linked from the last plane back, so it reads red, green, blue from its
    // head.
    ReadChannelDesc* blue = makeChannel(&colour[2], nullptr);
    ReadChannelDesc* green = makeChannel(&colour[1], blue);
    document_.targetCompositeChannels = makeChannel(&colour[0], green);
    if (options.withTransparency)
        document_.targetTransparency = makeChannel(&transparency, nullptr);
    if (options.withSelection)
        document_.selection = makeChannel(&selection, nullptr);
    record.documentInfo = &document_;
}

FakeHost::~FakeHost()
{
    // The data and parameter handles are freed through disposeHandle, so liveHandles stays
    // balanced.
    if (data)
        HostCallbacks::disposeHandle(reinterpret_cast<Handle>(data));
    if (record.parameters)
        HostCallbacks::disposeHandle(record.parameters);
    for (Port* port : ports_)
        delete port;
    for (ReadChannelDesc* desc : descs_)
        delete desc;
    // Cleared last, so a new host can be built once this one is gone.
    current = nullptr;
}

ReadChannelDesc* FakeHost::makeChannel(Plane* plane, ReadChannelDesc* next)
{
    // The host owns every port and descriptor it makes and deletes them when destroyed; reading
    // and writing share one port.
    auto* port = new Port{plane};
    ports_.push_back(port);
    auto* desc = new ReadChannelDesc{};
    desc->next = next;
    desc->port = reinterpret_cast<ChannelPort*>(port);
    desc->writePort = desc->port;
    desc->bounds = Rect32{0, 0, options.height, options.width};
    desc->depth = plane->depth;
    descs_.push_back(desc);
    return desc;
}

void FakeHost::refuseReads(const Plane& plane)
{
    // Only changes what canRead reports for that plane; the pixel calls still copy.
    for (Port* port : ports_)
        if (port->plane == &plane)
            port->readable = false;
}

void FakeHost::refuseWrites(const Plane& plane)
{
    for (Port* port : ports_)
        if (port->plane == &plane)
            port->writable = false;
}

int16_t FakeHost::call(int16_t selector)
{
    int16_t result = 0;
    PluginMain(selector, &record, &data, &result);
    // Start ends without a further advance, so the last output rectangle the plug-in filled is
    // written back here.
    if (selector == kSelectorStart)
        flushOutput();
    return result;
}

int16_t FakeHost::runFilter(bool parametersSelector)
{
    // The parameters selector is optional; a nonzero result from it or from prepare ends the run
    // at once.
    if (parametersSelector)
        if (int16_t r = call(kSelectorParameters))
            return r;
    if (int16_t r = call(kSelectorPrepare))
        return r;
    const int16_t start = call(kSelectorStart);
    // Finish always follows start, even after a failing start, and start's result wins over
    // finish's.
    const int16_t finish = call(kSelectorFinish);
    return start ? start : finish;
}

void FakeHost::endInvocation()
{
    // Frees the plug-in's data handle between invocations, so the next one starts without it.
    if (data)
        HostCallbacks::disposeHandle(reinterpret_cast<Handle>(data));
    data = 0;
}

float FakeHost::valueAt(const Plane& plane, int x, int y) const
{
    // Samples are packed at the image width.
    const size_t i = static_cast<size_t>(y) * options.width + x;
    switch (plane.depth) {
    case 8:
        // At depth 16 the full scale is 32768, so 16384 reads as 0.5; other depths are read as raw
        // floats.
        return plane.bytes[i] / 255.0f;
    case 16: {
        uint16_t v;
        std::memcpy(&v, plane.bytes.data() + 2 * i, 2);
        return v / 32768.0f;
    }
    default: {
        float v;
        std::memcpy(&v, plane.bytes.data() + 4 * i, 4);
        return v;
    }
    }
}

void FakeHost::setValue(Plane& plane, int x, int y, float v)
{
    const size_t i = static_cast<size_t>(y) * options.width + x;
    if (plane.depth == 8) {
        // Rounds to the nearest step: 0.5 at depth 8 gives 127.5 + 0.5 and stores 128.
        plane.bytes[i] = static_cast<uint8_t>(v * 255.0f + 0.5f);
    } else if (plane.depth == 16) {
        const uint16_t q = static_cast<uint16_t>(v * 32768.0f + 0.5f);
        std::memcpy(plane.bytes.data() + 2 * i, &q, 2);
    } else {
        std::memcpy(plane.bytes.data() + 4 * i, &v, 4);
    }
}

// Plane-by-plane transfers: every advance first stores the previous output,
// then serves the requested input, output and mask rectangles in padded rows.
OSErr FakeHost::advance()
{
    // The previous output is written back while its buffer still exists; clearing the buffers
    // first would leave outData pointing at freed memory.
    flushOutput();
    transferBuffers_.clear();
    // The count moves on before the comparison, so each advance counts, failing or not.
    if (advanceCalls++ == options.failAdvanceCall)
        return kGenericErr;
    for (Rect32* rect : {&record.inRect, &record.outRect, &record.maskRect})
        if (rect->bottom > rect->top)
            rect->bottom = std::max(rect->top + 1, rect->bottom - options.shrinkAdvanceRows);
    auto planeFor = [&](int index) -> Plane* {
        // Indices 0 to 2 are colour planes, 3 is transparency, and any other index gets no data.
        if (index >= 0 && index < 3)
            return &colour[static_cast<size_t>(index)];
        return index == 3 ? &transparency : nullptr;
    };
    auto serve = [&](Plane& plane, const Rect32& rect, void*& dataOut, int32_t& rowBytesOut) {
        // Each row carries the configured padding, and the buffer has one spare byte, all filled
        // with 0xEE, so a plug-in that ignores the row stride or overruns reads visibly wrong
        // bytes.
        const size_t rowBytes = static_cast<size_t>(rect.right - rect.left) * bytesPer(plane.depth) +
                                static_cast<size_t>(options.rowPadding);
        transferBuffers_.emplace_back(rowBytes * static_cast<size_t>(rect.bottom - rect.top) + 1, 0xEE);
        HostCallbacks::copyRect(plane, rect, transferBuffers_.back().data(), rowBytes, true);
        dataOut = transferBuffers_.back().data();
        rowBytesOut = static_cast<int32_t>(rowBytes);
    };
    // Cleared first, so any rectangle not served this time leaves a null pointer.
    record.inData = record.outData = nullptr;
    record.maskData = nullptr;
    // Only the low plane index is served, one plane per request, and only for a rectangle with at
    // least one row.
    if (Plane* in = planeFor(record.inLoPlane); in && record.inRect.bottom > record.inRect.top)
        serve(*in, record.inRect, record.inData, record.inRowBytes);
    if (Plane* out = planeFor(record.outLoPlane); out && record.outRect.bottom > record.outRect.top) {
        serve(*out, record.outRect, record.outData, record.outRowBytes);
        // Remembered so the next advance, or the end of start, copies this output back into its
        // plane.
        pendingOutPlane_ = record.outLoPlane;
        pendingOutRect_ = record.outRect;
    }
    // The mask is served from the selection only when the record says there is one and the test
    // does not withhold it.
    if (record.haveMask && !options.withholdMask && record.maskRect.bottom > record.maskRect.top) {
        void* mask = nullptr;
        serve(selection, record.maskRect, mask, record.maskRowBytes);
        record.maskData = mask;
    }
    return kNoErr;
}

void FakeHost::flushOutput()
{
    // Nothing is written when no output is pending or the plug-in cleared the output pointer.
    if (pendingOutPlane_ < 0 || !record.outData)
        return;
    Plane& plane = pendingOutPlane_ < 3 ? colour[static_cast<size_t>(pendingOutPlane_)] : transparency;
    HostCallbacks::copyRect(plane, pendingOutRect_, static_cast<uint8_t*>(record.outData),
                            static_cast<size_t>(record.outRowBytes), false);
    // Marks the output as stored, so a later flush does not write it a second time.
    pendingOutPlane_ = -1;
}

}  // namespace fakehost
