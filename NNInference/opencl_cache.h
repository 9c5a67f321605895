// The OpenCL runtime's own kernel cache (PoCL keeps compiled kernels as shared
// objects there and loads them with dlopen). A damaged file in it crashes
// every later run inside that load, so the product keeps the cache in a
// folder of its own when the user has chosen none, and marks the time in which
// a process first uses a program: a run that finds the mark of a process that
// died there empties the folder before OpenCL starts.
#pragma once

#include <string>

namespace openclcache {

// Once per process, before the first OpenCL call: points POCL_CACHE_DIR at
// the product's folder "<cache>/Morvalinde/pocl" unless the user set it
// (at the fallback folder of platform/folders.h when another account left
// that one unusable or its file system is full), creates that folder and recovers it (and the
// compiled-program cache, whose binaries carry the runtime's kernel objects)
// after a crashed run. Kernel objects and program bitcode in the runtime's
// folder whose headers show them damaged are removed first. Returns why
// the runtime's cache folder cannot be had, in words, or "" when it can.
std::string prepare();

// Empties `runtimeFolder` and the files of `programFolder` when
// `runtimeFolder` holds the marker of a process that is gone and none of a
// live one (which may be building there). True when it emptied them.
bool recoverAfterCrash(const std::string& runtimeFolder, const std::string& programFolder);

// While one of these exists, this process's marker lies in the product's
// runtime cache folder (nothing when the user chose the folder). Held from
// building a program to the end of its first run.
class FirstUse {
public:
    FirstUse();
    ~FirstUse();
    FirstUse(const FirstUse&) = delete;
    FirstUse& operator=(const FirstUse&) = delete;
    // The marker of this process in `folder`, for tests: made with the first
    // token and removed with the last.
    static void useFolder(const std::string& folder);

private:
    bool counted = false;
};

}  // namespace openclcache
