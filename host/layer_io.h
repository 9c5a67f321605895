// The filter run behind the start selector: reads the target layer into a
// float image, lets the engine retouch it (optionally in the editor window)
// and writes the result back honouring the selection and the make-mask flag.
#pragma once

#include "host/filter_globals.h"
#include "platform/image_template.h"

class PhotoEngine;

void UpdateLayers(Globals* globals, filterhost::ReadChannelDesc* colour, filterhost::ReadChannelDesc* selection,
                  filterhost::BufferID** bufferSlot, bool showDialog);

void ReadLayerData(Globals* globals, filterhost::ReadChannelDesc* channel, char* buffer, bool scaled);
void WriteLayerData(Globals* globals, filterhost::ReadChannelDesc* channel, char* buffer);

// The engine the filter runs on; tests install a factory of their own.
using FilterEngineFactory = PhotoEngine* (*)();
void setFilterEngineFactory(FilterEngineFactory factory);
