// Helpers over the filter host's procedures: globals in the host's data slot,
// handles, descriptor availability and the dialog request, closing readers and
// writers, rectangles.
#pragma once

#include <cstdint>

#include "host/filter_host.h"

namespace filterhost {

using InitGlobalsProc = void (*)(char* globals);

// Returns the globals kept in the host's data slot, creating them (size bytes,
// initialised by `init`) on the first call. Null when the host has no memory.
char* AllocateGlobals(OSErr* result, FilterRecord* record, int32_t size, intptr_t* data, InitGlobalsProc init);

Handle HostNewHandle(const HandleProcs* procs, int32_t size);
void HostDisposeHandle(const HandleProcs* procs, Handle h);
int32_t HostGetHandleSize(const HandleProcs* procs, Handle h);
char* HostLockHandle(const HandleProcs* procs, Handle h);
void HostUnlockHandle(const HandleProcs* procs, Handle h);

// Whether the host offers scripting parameters (reader and writer procedures).
bool HostDescriptorAvailable(const DescriptorParameters* parameters);
// Whether the host asks for the dialog to be shown; `current` when the host
// offers no scripting parameters (an interactive run keeps its own choice).
bool HostPlayDialog(const DescriptorParameters* parameters, bool current);
// Closes the reader and clears it; returns the close error.
OSErr HostCloseReader(const DescriptorParameters* parameters, DescriptorReader** reader);
// Closes the writer into the host's descriptor and asks the host to record it.
OSErr HostCloseWriter(DescriptorParameters* parameters, DescriptorWriter** writer);

void PISetRect(Rect32* rect, int32_t top, int32_t left, int32_t bottom, int32_t right);

}  // namespace filterhost
