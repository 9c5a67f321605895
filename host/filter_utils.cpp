/*
 * Thin wrappers over the host's procedure tables; each one does nothing, or returns null or zero,
 * when the table, the procedure or the handle is missing. AllocateGlobals keeps one handle in the
 * host's data slot: the first call creates, locks and initialises it, and later calls only lock it
 * again.
 */
#include "host/filter_utils.h"

namespace filterhost {

Handle HostNewHandle(const HandleProcs* procs, int32_t size)
{
    return procs && procs->newHandle && size >= 0 ? procs->newHandle(size) : nullptr;
}

void HostDisposeHandle(const HandleProcs* procs, Handle h)
{
    if (procs && procs->disposeHandle && h)
        procs->disposeHandle(h);
}

int32_t HostGetHandleSize(const HandleProcs* procs, Handle h)
{
    return procs && procs->getSize && h ? procs->getSize(h) : 0;
}

char* HostLockHandle(const HandleProcs* procs, Handle h)
{
    return procs && procs->lock && h ? procs->lock(h) : nullptr;
}

void HostUnlockHandle(const HandleProcs* procs, Handle h)
{
    if (procs && procs->unlock && h)
        procs->unlock(h);
}

char* AllocateGlobals(OSErr* result, FilterRecord* record, int32_t size, intptr_t* data, InitGlobalsProc init)
{
    if (!record || !data)
        return nullptr;
    Handle handle = reinterpret_cast<Handle>(*data);
    // An existing handle is locked again without calling init, so the settings stored in it carry
    // over between selector calls.
    if (handle)
        return HostLockHandle(record->handleProcs, handle);

    handle = HostNewHandle(record->handleProcs, size);
    if (!handle)
        return nullptr;
    char* globals = HostLockHandle(record->handleProcs, handle);
    // When the lock fails, the new handle is disposed and the slot stays empty, so the next call
    // tries creating again.
    if (!globals) {
        HostDisposeHandle(record->handleProcs, handle);
        return nullptr;
    }
    *data = reinterpret_cast<intptr_t>(handle);
    if (init)
        init(globals);
    return globals;
}

bool HostDescriptorAvailable(const DescriptorParameters* parameters)
{
    return parameters && parameters->readDescriptorProcs && parameters->writeDescriptorProcs;
}

bool HostPlayDialog(const DescriptorParameters* parameters, bool current)
{
    if (!parameters)
        return current;
    // With parameters present, only kPlayDialogDisplay gives true; both Silent and DontDisplay
    // give false, whatever `current` is.
    return parameters->playInfo == kPlayDialogDisplay;
}

OSErr HostCloseReader(const DescriptorParameters* parameters, DescriptorReader** reader)
{
    if (!parameters || !parameters->readDescriptorProcs || !reader || !*reader)
        return kNoErr;
    const OSErr error = parameters->readDescriptorProcs->closeReader(*reader);
    *reader = nullptr;
    return error;
}

OSErr HostCloseWriter(DescriptorParameters* parameters, DescriptorWriter** writer)
{
    if (!parameters || !parameters->writeDescriptorProcs || !writer || !*writer)
        return kNoErr;
    void* descriptor = nullptr;
    const OSErr error = parameters->writeDescriptorProcs->closeWriter(*writer, &descriptor);
    *writer = nullptr;
    // The host's descriptor is replaced even when closeWriter fails; it then holds whatever the
    // call left, null to start with.
    parameters->descriptor = descriptor;
    parameters->recordInfo = kPlayDialogDontDisplay;
    return error;
}

void PISetRect(Rect32* rect, int32_t top, int32_t left, int32_t bottom, int32_t right)
{
    if (!rect)
        return;
    rect->top = top;
    rect->left = left;
    rect->bottom = bottom;
    rect->right = right;
}

}  // namespace filterhost
