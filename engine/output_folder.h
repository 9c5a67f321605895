// The folder a result is written into, opened by descriptor, so that what is
// checked is what is written into.
#pragma once

#include <string>

// Opens the folder at `path` (empty: the working folder) as an O_PATH
// descriptor for the *at calls. With `create`, missing folders along the path
// are made with mode 0777 (less the umask). The existing part of the path is
// followed as the caller named it, links included; a folder made here, and
// the last folder when `noLinkAtLast`, is opened without following a link,
// since another user who may write the folder above could plant one there.
// -1 on failure, with `reason` saying why in the system's words ("it is a
// symbolic link" for a refused link).
int openOutputFolder(const std::string& path, bool create, bool noLinkAtLast, std::string& reason);

// Like openOutputFolder with create, closing the folder again; false with the
// reason on failure.
bool makeOutputFolder(const std::string& path, bool noLinkAtLast, std::string& reason);
