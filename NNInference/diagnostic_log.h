// Diagnostic log of the inference library: timestamped lines appended to one
// file in the per-user log folder while a caller's logging switch is on.
#pragma once

#include <string>

// Appends "<Y>-<M>-<D> <h>:<m>:<s> <line>\n\n" (local time, no leading zeros) to
// `fileName` in the log folder. The file is opened and closed per call; a file
// that cannot be opened (no safe folder, a link planted at its path) drops the
// entry silently.
void addLineToTempLog(std::string fileName, std::string line);
