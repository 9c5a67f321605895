// Compiled-program cache: one file per device name and program text in the
// per-user kernel cache folder, and the bundle's own files of the same form
// for the device it was built on. A cached binary is native code that the OpenCL
// runtime loads as it is, and a damaged one can crash the runtime, so every
// file carries its own header (magic, format version, the key it was built
// for, payload size and checksum) and is verified completely before its
// payload is handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <CL/cl.h>

namespace program_cache {

// Fixed 64-bit FNV-1a hash (the files' checksum): the same value in every
// build and on every run.
uint64_t hash64(const void* data, size_t size, uint64_t seed = 0xcbf29ce484222325ULL);
inline uint64_t hash64(const std::string& text) { return hash64(text.data(), text.size()); }

// The hash that names a program text's file: libc++'s std::hash of the text
// as a string (CityHash64), the same value in every build and on every run.
uint64_t fileNameHash(const std::string& text);

// The device name as it appears in a file name: every byte that is not an
// ASCII letter or digit becomes '_'.
std::string fileSafeDeviceName(const std::string& deviceName);
// "ailayers_" + file-safe device name + "_" + fileNameHash of the text in
// decimal + ".tmp".
std::string cacheFileName(const std::string& deviceName, const std::string& programText);

// What a cached binary was built for; a file whose key differs is not used.
struct CacheKey {
    std::string platformVersion;
    std::string deviceName;
    std::string driverVersion;
    std::string buildOptions;
    uint64_t textHash = 0;

    std::string serialise() const;
};
// The key of `programText` built with `buildOptions` for `device`.
CacheKey keyFor(cl_device_id device, const std::string& programText, const std::string& buildOptions);
std::string deviceName(cl_device_id device);

// The bundle's resource folder of programs built for the device it was made
// on, in the cache's own file names and format.
constexpr const char* kBundleFolderName = "programs";

// Largest cache file that is read at all.
constexpr size_t kMaxFileBytes = size_t(256) << 20;
constexpr uint32_t kFormatVersion = 1;

enum class ReadResult {
    Missing,   // no file
    Rejected,  // not a sound cache file for this key; a user cache file has been removed
    Loaded,    // payload holds the verified binary
};

// Where a cache file comes from, which says who may own it.
enum class Origin {
    UserCache,  // the user's cache folder: the file is this user's, and one that fails is removed
    Bundle,     // built into the bundle when it was made: owned by this user or the system
                // administrator, writable by nobody else, and never removed
};

// Reads and verifies `path`: opened without following links, a regular file
// owned as `origin` allows below kMaxFileBytes, whose header, key, size and
// checksum all match. A user cache file that fails is removed.
ReadResult readBinary(const std::string& path, const CacheKey& key, std::vector<unsigned char>& payload,
                      Origin origin = Origin::UserCache);

// Writes the file through a temporary file in the same folder (fsync, then
// rename over the old file). False when it cannot be written; nothing is left.
bool writeBinary(const std::string& path, const CacheKey& key, const std::vector<unsigned char>& payload);

// The bytes of a cache file (header and payload) as writeBinary stores them.
std::string encode(const CacheKey& key, const std::vector<unsigned char>& payload);

}  // namespace program_cache
