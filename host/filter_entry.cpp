/*
 * Serves the host's filter entry point: PluginMain checks its arguments, gets the Globals block
 * through AllocateGlobals and dispatches on the selector, and it turns any exception into
 * kGenericErr. InitGlobals receives only raw storage, so PluginMain passes it the record and
 * result slot through a thread-local that is set just before the allocation. Settings persist
 * between invocations in a parameter block handle of fixed size, read and written field by field
 * at fixed offsets. The start selector merges scripting-descriptor values into the globals, runs
 * UpdateLayers on the document's channels, then stores the settings back and disposes the host
 * buffers. The finish selector records the stored settings into a descriptor.
 */
#include "host/filter_entry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "host/filter_utils.h"
#include "host/layer_io.h"

using namespace filterhost;

namespace {

// The call being served, for InitGlobals, which receives only the storage.
struct CurrentCall {
    FilterRecord* record = nullptr;
    OSErr* result = nullptr;
};
// Thread-local, so calls served on different threads each see their own record; it is valid only
// inside the PluginMain call that set it.
thread_local CurrentCall currentCall;

bool isPlaneByPlaneHost(FourCC signature)
{
    // Accepts the signature in either byte order, so a host that stores the code swapped is still
    // recognised as plane-by-plane.
    return signature == kPlaneByPlaneHostSig || signature == __builtin_bswap32(kPlaneByPlaneHostSig);
}

void setResult(Globals* globals, OSErr error)
{
    // Does nothing for null globals or an unset result slot; a later error overwrites an earlier
    // one.
    if (globals && globals->result)
        *globals->result = error;
}

template <typename T>
T loadField(const char* block, int offset)
{
    T value;
    // Copies bytes instead of casting a pointer, so a field at an offset that is not aligned for T
    // is still read correctly; values stay in native byte order.
    std::memcpy(&value, block + offset, sizeof(T));
    return value;
}

template <typename T>
void storeField(char* block, int offset, T value)
{
    std::memcpy(block + offset, &value, sizeof(T));
}

void encodeBlock(char* block, const parameter_block::Values& v)
{
    using namespace parameter_block;
    // Zeroing first leaves every byte outside the fields at 0; each flag is stored as a single
    // byte of 0 or 1.
    std::memset(block, 0, kSize);
    storeField<float>(block, kSensitivity, v.sensitivity);
    storeField<float>(block, kSecondValue, v.secondValue);
    storeField<int32_t>(block, kResolution, v.resolution);
    storeField<int32_t>(block, kSkinType, v.skinType);
    block[kMakeMask] = v.makeMask ? 1 : 0;
    block[kAutoMask] = v.autoMask ? 1 : 0;
    block[kShowDialog] = v.showDialog ? 1 : 0;
}

void decodeBlock(const char* block, parameter_block::Values& v)
{
    using namespace parameter_block;
    v.sensitivity = loadField<float>(block, kSensitivity);
    v.secondValue = loadField<float>(block, kSecondValue);
    v.resolution = loadField<int32_t>(block, kResolution);
    v.skinType = loadField<int32_t>(block, kSkinType);
    v.makeMask = block[kMakeMask] != 0;
    // Any nonzero byte reads as true, so a flag byte of 2 decodes as set.
    v.autoMask = block[kAutoMask] != 0;
    v.showDialog = block[kShowDialog] != 0;
}

bool setShowDialog(FilterRecord* record, bool show)
{
    parameter_block::Values values;
    // The comma operator sets showDialog only after a successful read and yields the write's
    // result; a failed read writes nothing and returns false.
    return ReadParameterBlock(record, values) && ((values.showDialog = show), WriteParameterBlock(record, values));
}

// Writes the run's settings back into the parameter block, clears the dialog
// request and gives every host buffer back.
void finishStart(Globals* globals)
{
    FilterRecord* record = globals->filterRecord;
    parameter_block::Values written;
    ReadParameterBlock(record, written);
    written.showDialog = false;  // the dialog was shown once; a repeat runs silently
    written.sensitivity = globals->sensitivity;
    written.secondValue = globals->secondValue;
    written.makeMask = globals->makeMask;
    written.resolution = globals->resolution;
    written.autoMask = globals->autoMask;
    written.skinType = globals->skinType;
    WriteParameterBlock(record, written);

    // Binding the pointer by reference lets each slot be cleared, so a second call does not
    // dispose the same buffer again.
    for (BufferID*& buffer : globals->buffers) {
        if (buffer && globals->bufferSuite)
            globals->bufferSuite->dispose(&buffer);
        buffer = nullptr;
    }
}

// A new invocation (a repeated filter, an action recorded without a
// descriptor) starts from the settings the host stored with the filter after
// its last run. A block of garbage gives the nearest settings there are.
void takeStoredSettings(Globals* globals, FilterRecord* record)
{
    parameter_block::Values stored;
    if (!ReadParameterBlock(record, stored))
        return;
    // Checking for NaN first matters because clamp passes NaN through unchanged; a stored 1.7
    // becomes 1.0 and -0.2 becomes 0.0.
    if (!std::isnan(stored.sensitivity))
        globals->sensitivity = std::clamp(stored.sensitivity, 0.0f, 1.0f);
    if (!std::isnan(stored.secondValue))
        globals->secondValue = std::clamp(stored.secondValue, 0.0f, 1.0f);
    // Resolution is held to -1..3, so a stored 9 becomes 3 and -5 becomes -1; the skin type and
    // both flags are taken as stored.
    globals->resolution = std::clamp(stored.resolution, -1, 3);
    globals->skinType = stored.skinType;
    globals->makeMask = stored.makeMask;
    globals->autoMask = stored.autoMask;
}

template <typename Suite>
const Suite* acquire(const FilterRecord* record, const char* name, int32_t version)
{
    // A missing broker, a missing acquire function or a nonzero status all give null, which the
    // callers report as kMissingSuiteErr.
    if (!record->sSPBasic || !record->sSPBasic->acquireSuite)
        return nullptr;
    const void* suite = nullptr;
    if (record->sSPBasic->acquireSuite(name, version, &suite) != 0)
        return nullptr;
    return static_cast<const Suite*>(suite);
}

}  // namespace

bool CreateParameterBlock(FilterRecord* record)
{
    if (record->parameters) {
        // A block of at least kSize is kept with its contents, so earlier settings survive; any
        // bytes past kSize are left untouched.
        if (HostGetHandleSize(record->handleProcs, record->parameters) >= parameter_block::kSize)
            return true;
        // Too small to hold our fields: start again from the defaults.
        HostDisposeHandle(record->handleProcs, record->parameters);
        record->parameters = nullptr;
    }
    Handle block = HostNewHandle(record->handleProcs, parameter_block::kSize);
    if (!block)
        return false;
    record->parameters = block;
    // A fresh block is filled with default-constructed Values; if it cannot be locked, false is
    // returned while the new handle stays in the record.
    return WriteParameterBlock(record, parameter_block::Values{});
}

bool ReadParameterBlock(FilterRecord* record, parameter_block::Values& values)
{
    // With no block or one shorter than kSize, false is returned and the caller's values are left
    // as they were.
    if (!record->parameters || HostGetHandleSize(record->handleProcs, record->parameters) < parameter_block::kSize)
        return false;
    char* block = HostLockHandle(record->handleProcs, record->parameters);
    if (!block)
        return false;
    decodeBlock(block, values);
    HostUnlockHandle(record->handleProcs, record->parameters);
    return true;
}

bool WriteParameterBlock(FilterRecord* record, const parameter_block::Values& values)
{
    if (!record->parameters || HostGetHandleSize(record->handleProcs, record->parameters) < parameter_block::kSize)
        return false;
    char* block = HostLockHandle(record->handleProcs, record->parameters);
    if (!block)
        return false;
    encodeBlock(block, values);
    HostUnlockHandle(record->handleProcs, record->parameters);
    return true;
}

void InitGlobals(char* storage)
{
    // The storage is reset to Globals{} before the defaults, so no field keeps the bytes it held
    // before.
    Globals* globals = reinterpret_cast<Globals*>(storage);
    FilterRecord* record = currentCall.record;
    *globals = Globals{};
    globals->result = currentCall.result;
    globals->filterRecord = record;
    // These defaults last only if no block can be read; takeStoredSettings replaces them below.
    globals->sensitivity = 1.0f;
    globals->secondValue = 0.0f;
    globals->skinType = 2;
    globals->makeMask = false;
    globals->resolution = 0;
    globals->autoMask = false;
    globals->documentDescriptor = record->documentInfo;

    // A missing suite sets kMissingSuiteErr but does not stop initialisation, so the parameter
    // block is still prepared.
    if (!isPlaneByPlaneHost(record->hostSig)) {
        globals->channelPortsSuite =
            acquire<ChannelPortsSuite>(record, kChannelPortsSuiteName, kChannelPortsSuiteVersion);
        if (!globals->channelPortsSuite)
            setResult(globals, kMissingSuiteErr);
        globals->bufferSuite = acquire<BufferSuite>(record, kBufferSuiteName, kBufferSuiteVersion);
        if (!globals->bufferSuite)
            setResult(globals, kMissingSuiteErr);
    }
    if (!CreateParameterBlock(record))
        setResult(globals, kMemFullErr);
    else
        takeStoredSettings(globals, record);
}

OSErr ReadScriptParams(Globals* globals)
{
    FilterRecord* record = globals->filterRecord;
    DescriptorParameters* parameters = record->descriptorParameters;
    OSErr error = kNoErr;

    if (HostDescriptorAvailable(parameters)) {
        // The zero entry ends the key list passed to openReader.
        const FourCC keys[] = {kKeySensitivity, kKeyResolution, kKeyMakeMask, 0};
        ReadDescriptorProcs* procs = parameters->readDescriptorProcs;
        DescriptorReader* reader = procs->openReader(parameters->descriptor, keys);
        bool known = true;
        // The loop ends when getKey reports no further key, at the first key it does not know, or
        // at the first getter error.
        while (reader && known && error == kNoErr) {
            FourCC key = 0;
            FourCC type = 0;
            int32_t flags = 0;
            if (!procs->getKey(reader, &key, &type, &flags))
                break;
            if (key == kKeyResolution) {
                int32_t value = 0;
                error = procs->getInteger(reader, &value);
                if (error == kNoErr)
                    globals->resolution = value;
            } else if (key == kKeyMakeMask) {
                bool value = false;
                error = procs->getBoolean(reader, &value);
                if (error == kNoErr)
                    globals->makeMask = value;
            } else if (key == kKeySensitivity) {
                double value = 0;
                error = procs->getFloat(reader, &value);
                // A value that is no number keeps the sensitivity: taken, it
                // would retouch nothing and be recorded back into the action.
                if (error == kNoErr && !std::isnan(value))
                    globals->sensitivity = value == 0.0 ? 0.01f : static_cast<float>(value / 100.0);
            } else {
                known = false;
            }
        }
        if (reader) {
            // The reader is closed whenever it was opened; the end-of-keys status is not an error,
            // and an earlier error takes precedence over the close status.
            const OSErr closeError = HostCloseReader(parameters, &reader);
            if (closeError != kNoErr && closeError != kReaderEndOfKeys && error == kNoErr)
                error = closeError;
        }
    }

    parameter_block::Values values;
    if (ReadParameterBlock(record, values)) {
        // The stored dialog request goes through HostPlayDialog together with the descriptor
        // parameters, and the result is written back for DoStart to read.
        values.showDialog = HostPlayDialog(parameters, values.showDialog);
        WriteParameterBlock(record, values);
    }
    return error;
}

OSErr WriteScriptParams(Globals* globals)
{
    FilterRecord* record = globals->filterRecord;
    DescriptorParameters* parameters = record->descriptorParameters;
    if (!HostDescriptorAvailable(parameters))
        return kNoErr;
    parameter_block::Values values;
    if (!ReadParameterBlock(record, values))
        return kNoErr;
    WriteDescriptorProcs* procs = parameters->writeDescriptorProcs;
    DescriptorWriter* writer = procs->openWriter();
    if (!writer)
        return kNoErr;
    procs->putBoolean(writer, kKeyMakeMask, values.makeMask);
    procs->putInteger(writer, kKeyResolution, values.resolution);
    // A sensitivity of exactly 0 is recorded as 100, as actions recorded by
    // earlier releases of the filter hold it.
    const double percent = values.sensitivity == 0.0f ? 100.0 : static_cast<double>(values.sensitivity) * 100.0;
    procs->putFloat(writer, kKeySensitivity, &percent);
    return HostCloseWriter(parameters, &writer);
}

void DoStart(Globals* globals)
{
    FilterRecord* record = globals->filterRecord;
    if (!CreateParameterBlock(record)) {
        setResult(globals, kMemFullErr);
        return;
    }
    ReadScriptParams(globals);
    // The document descriptor is read again because the host may pass new document info on each
    // call.
    globals->documentDescriptor = record->documentInfo;

    ReadImageDocumentDesc* document = globals->documentDescriptor;
    ReadChannelDesc* colour = nullptr;
    ReadChannelDesc* selection = nullptr;
    if (document) {
        // Composite channels are preferred, and alpha channels are used only when the target has
        // none.
        colour = document->targetCompositeChannels ? document->targetCompositeChannels : document->alphaChannels;
        selection = document->selection;
    }
    parameter_block::Values values;
    // This picks up the dialog flag that ReadScriptParams has just written.
    ReadParameterBlock(record, values);
    try {
        UpdateLayers(globals, colour, selection, &globals->buffers[0], values.showDialog);
    } catch (...) {
        // An unsupported image mode ends the run by an exception; PluginMain
        // turns it into the result, the block and buffers are settled here.
        finishStart(globals);
        throw;
    }
    finishStart(globals);
}

extern "C" void PluginMain(int16_t selector, void* recordPointer, intptr_t* data, int16_t* result)
{
    Globals* globals = nullptr;
    try {
        // The about selector returns before the record is examined, so it never touches globals or
        // the result.
        if (selector == kSelectorAbout)
            return;  // no about box; the suite broker of the about record is not needed later

        FilterRecord* record = static_cast<FilterRecord*>(recordPointer);
        if (!record || !data || !result)
            return;
        // This must come before AllocateGlobals, because InitGlobals reads the record and result
        // slot only from here.
        currentCall = {record, result};
        globals = reinterpret_cast<Globals*>(AllocateGlobals(result, record, sizeof(Globals), data, InitGlobals));
        if (!globals) {
            *result = kMemFullErr;
            return;
        }
        // A host passes a fresh result slot and may move its record between calls.
        globals->result = result;
        globals->filterRecord = record;

        // A suite the host could not give on an earlier call is asked for
        // again: one failed call must not fail every later one.
        if (!isPlaneByPlaneHost(record->hostSig)) {
            if (!globals->channelPortsSuite)
                globals->channelPortsSuite =
                    acquire<ChannelPortsSuite>(record, kChannelPortsSuiteName, kChannelPortsSuiteVersion);
            if (!globals->bufferSuite)
                globals->bufferSuite = acquire<BufferSuite>(record, kBufferSuiteName, kBufferSuiteVersion);
        }
        // The check runs after the retry, so only a suite still missing on this call fails it.
        if (!isPlaneByPlaneHost(record->hostSig) && (!globals->channelPortsSuite || !globals->bufferSuite)) {
            *result = kMissingSuiteErr;
        } else {
            switch (selector) {
            case kSelectorParameters:
                // The parameters selector sets the dialog request, so the next start shows the
                // dialog.
                if (!CreateParameterBlock(record))
                    *result = kMemFullErr;
                else
                    setShowDialog(record, true);
                break;
            case kSelectorPrepare:
                if (!CreateParameterBlock(record))
                    *result = kMemFullErr;
                break;
            case kSelectorStart:
                DoStart(globals);
                break;
            case kSelectorFinish:
                WriteScriptParams(globals);
                break;
            default:
                break;
            }
        }
        // The globals handle is unlocked after every selector, even after an error result, so the
        // host may move it between calls.
        if (*data)
            HostUnlockHandle(record->handleProcs, reinterpret_cast<Handle>(*data));
    } catch (...) {
        // Any exception, including one rethrown by DoStart, becomes kGenericErr.
        if (result)
            *result = kGenericErr;
        // A failed run still gives the globals handle back, or the host could
        // never move or free it.
        FilterRecord* record = static_cast<FilterRecord*>(recordPointer);
        if (record && data && *data) {
            try {
                HostUnlockHandle(record->handleProcs, reinterpret_cast<Handle>(*data));
            } catch (...) {
            }
        }
    }
}
