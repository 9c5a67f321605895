/* The plug-in bundle's shared object: its exported functions come whole from
 * the host library, linked in around this file. */
#include "host/velk_plugin.h"
