// The Photoshop-compatible filter entry: selector dispatch, globals, the
// parameter block and the scripting keys 'SenF', 'IsHB', 'IsMB'.
#pragma once

#include <cstdint>

#include "host/filter_globals.h"
#include "host/velk_plugin.h"

extern "C" VELK_EXPORT void PluginMain(int16_t selector, void* record, intptr_t* data, int16_t* result);

void InitGlobals(char* globals);
void DoStart(Globals* globals);
filterhost::OSErr ReadScriptParams(Globals* globals);
filterhost::OSErr WriteScriptParams(Globals* globals);

// Parameter block access through the host's handle procedures. Create makes a
// block with the defaults when the host holds none (or one too small to read);
// false when the host has no memory.
bool CreateParameterBlock(filterhost::FilterRecord* record);
bool ReadParameterBlock(filterhost::FilterRecord* record, parameter_block::Values& values);
bool WriteParameterBlock(filterhost::FilterRecord* record, const parameter_block::Values& values);
