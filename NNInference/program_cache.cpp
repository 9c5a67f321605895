/*
 * Builds, writes and reads compiled-program cache files. keyFor fills a CacheKey from OpenCL
 * device and platform queries and a hash of the program text. encode puts the serialised key, the
 * payload size and a checksum over key and payload behind the magic and format version.
 * writeBinary stores those bytes through a temporary file and a rename. readBinary opens a file
 * without following links, checks its owner, mode and size, and lets verify match every header
 * field against the expected key before it copies the payload out.
 */
#include "NNInference/program_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" uint64_t velk_libcxx_string_hash(const char* data, size_t size);

namespace program_cache {

namespace {

// File layout, integers little-endian:
//   0   8 bytes  magic "VLKCLBIN"
//   8   u32      format version
//   12  u32      key length K
//   16  K bytes  serialised key
//   16+K u64     payload size N
//   24+K u64     checksum: hash64 over the key bytes followed by the payload
//   32+K N bytes payload (the device binary)
constexpr char kMagic[8] = {'V', 'L', 'K', 'C', 'L', 'B', 'I', 'N'};
// Magic plus the two u32 fields; verify requires this many bytes before it reads the version at
// offset 8 and the key length at 12.
constexpr size_t kFixedHeader = 8 + 4 + 4;
// 65536 bytes; a longer serialised key skips the file read, and since `exists` then stays false
// readBinary reports Missing.
constexpr size_t kMaxKeyBytes = 64 * 1024;

// Low byte first: 0x01020304 is appended as 04 03 02 01, the little-endian layout above.
void putU32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

void putU64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

// Callers pass 4 or 8 and must have already checked that those bytes lie inside the buffer.
uint64_t getLE(const unsigned char* p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// Seeding the payload hash with the key hash equals hashing key and payload as one byte run, so an
// altered key fails the checksum even when the payload is intact.
uint64_t checksum(const std::string& key, const unsigned char* payload, size_t size)
{
    return hash64(payload, size, hash64(key.data(), key.size()));
}

// Asks first for the size, then for the text; any error or an empty value gives "".
std::string deviceString(cl_device_id device, cl_device_info what)
{
    size_t size = 0;
    if (clGetDeviceInfo(device, what, 0, nullptr, &size) != CL_SUCCESS || size == 0)
        return {};
    std::string value(size, '\0');
    if (clGetDeviceInfo(device, what, size, value.data(), nullptr) != CL_SUCCESS)
        return {};
    // The reported size counts the terminating NUL; cutting at the first NUL keeps it out of the
    // key text.
    value.resize(strnlen(value.c_str(), value.size()));
    return value;
}

std::string platformVersion(cl_device_id device)
{
    cl_platform_id platform = nullptr;
    if (clGetDeviceInfo(device, CL_DEVICE_PLATFORM, sizeof(platform), &platform, nullptr) != CL_SUCCESS)
        return {};
    size_t size = 0;
    if (clGetPlatformInfo(platform, CL_PLATFORM_VERSION, 0, nullptr, &size) != CL_SUCCESS || size == 0)
        return {};
    std::string value(size, '\0');
    if (clGetPlatformInfo(platform, CL_PLATFORM_VERSION, size, value.data(), nullptr) != CL_SUCCESS)
        return {};
    value.resize(strnlen(value.c_str(), value.size()));
    return value;
}

// read may return fewer bytes than asked; EINTR retries, while an error or end of file before
// `size` bytes gives false.
bool readAll(int fd, unsigned char* out, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool writeAll(int fd, const char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Whether a cache file's owner and mode are those its origin allows.
bool ownedAsAllowed(const struct stat& st, Origin origin)
{
    // A user-cache file must belong to the effective user; a bundle file may also belong to uid 0
    // but must not be writable by group or others.
    if (origin == Origin::UserCache)
        return st.st_uid == ::geteuid();
    return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The whole file when it is a regular file owned as `origin` allows, within
// the size cap; false otherwise (also for a symbolic link at the path).
bool readRegularFile(const std::string& path, Origin origin, std::vector<unsigned char>& bytes, bool& exists)
{
    exists = true;
    // O_NOFOLLOW fails on a symbolic link and O_NONBLOCK keeps a FIFO from blocking the open. Only
    // ENOENT counts as absent; any other open failure leaves `exists` true, so readBinary reports
    // Rejected rather than Missing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        exists = errno != ENOENT;
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ownedAsAllowed(st, origin) &&
              st.st_size >= 0 && size_t(st.st_size) <= kMaxFileBytes;
    if (ok) {
        bytes.resize(size_t(st.st_size));
        ok = readAll(fd, bytes.data(), bytes.size());
    }
    ::close(fd);
    return ok;
}

bool verify(const std::vector<unsigned char>& file, const std::string& key, size_t& payloadOffset,
            size_t& payloadSize)
{
    // Each test reads only bytes that earlier tests proved present, and subtracting on the left
    // cannot wrap. A 100-byte key needs at least 16 + 100 + 16 = 132 bytes.
    if (file.size() < kFixedHeader || std::memcmp(file.data(), kMagic, sizeof(kMagic)) != 0)
        return false;
    if (getLE(file.data() + 8, 4) != kFormatVersion)
        return false;
    const uint64_t keyLength = getLE(file.data() + 12, 4);
    if (keyLength != key.size() || file.size() - kFixedHeader < keyLength + 16)
        return false;
    if (std::memcmp(file.data() + kFixedHeader, key.data(), key.size()) != 0)
        return false;
    const size_t sizesAt = kFixedHeader + key.size();
    const uint64_t size = getLE(file.data() + sizesAt, 8);
    const uint64_t sum = getLE(file.data() + sizesAt + 8, 8);
    payloadOffset = sizesAt + 16;
    // The payload must be non-empty and fill the rest of the file exactly. With a 100-byte key it
    // starts at 132, so a 1132-byte file must declare 1000.
    if (size == 0 || size != file.size() - payloadOffset)
        return false;
    payloadSize = size_t(size);
    return checksum(key, file.data() + payloadOffset, payloadSize) == sum;
}

}  // namespace

// An empty input returns the seed unchanged.
uint64_t hash64(const void* data, size_t size, uint64_t seed)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint64_t h = seed;
    for (size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

uint64_t fileNameHash(const std::string& text)
{
    return velk_libcxx_string_hash(text.data(), text.size());
}

// Each byte outside 0-9, A-Z and a-z is replaced, so "GPU (R) 1" becomes "GPU__R__1".
std::string fileSafeDeviceName(const std::string& name)
{
    std::string safe = name;
    for (char& c : safe) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum)
            c = '_';
    }
    return safe;
}

std::string cacheFileName(const std::string& deviceName, const std::string& programText)
{
    return "ailayers_" + fileSafeDeviceName(deviceName) + "_" + std::to_string(fileNameHash(programText)) + ".tmp";
}

std::string CacheKey::serialise() const
{
    char hash[17];
    std::snprintf(hash, sizeof(hash), "%016llx", static_cast<unsigned long long>(textHash));
    return "platform=" + platformVersion + "\ndevice=" + deviceName + "\ndriver=" + driverVersion +
           "\noptions=" + buildOptions + "\ntext=" + hash + "\n";
}

std::string deviceName(cl_device_id device)
{
    return deviceString(device, CL_DEVICE_NAME);
}

CacheKey keyFor(cl_device_id device, const std::string& programText, const std::string& buildOptions)
{
    CacheKey key;
    key.platformVersion = platformVersion(device);
    key.deviceName = deviceName(device);
    key.driverVersion = deviceString(device, CL_DRIVER_VERSION);
    key.buildOptions = buildOptions;
    key.textHash = fileNameHash(programText);
    return key;
}

// The checksum covers the serialised key text, the same bytes verify compares, so a reader
// recomputes it from its own expected key.
std::string encode(const CacheKey& key, const std::vector<unsigned char>& payload)
{
    const std::string keyText = key.serialise();
    std::string out(kMagic, sizeof(kMagic));
    putU32(out, kFormatVersion);
    putU32(out, uint32_t(keyText.size()));
    out += keyText;
    putU64(out, payload.size());
    putU64(out, checksum(keyText, payload.data(), payload.size()));
    out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return out;
}

ReadResult readBinary(const std::string& path, const CacheKey& key, std::vector<unsigned char>& payload,
                      Origin origin)
{
    payload.clear();
    std::vector<unsigned char> file;
    bool exists = false;
    const std::string keyText = key.serialise();
    size_t offset = 0, size = 0;
    if (keyText.size() <= kMaxKeyBytes && readRegularFile(path, origin, file, exists) && verify(file, keyText, offset, size)) {
        payload.assign(file.begin() + std::ptrdiff_t(offset), file.begin() + std::ptrdiff_t(offset + size));
        return ReadResult::Loaded;
    }
    // Only user-cache files are unlinked; a failing bundle file stays in place and is reported
    // Rejected on every read.
    if (!exists)
        return ReadResult::Missing;
    if (origin == Origin::UserCache)
        ::unlink(path.c_str());  // removes a planted link itself, never its target
    return ReadResult::Rejected;
}

bool writeBinary(const std::string& path, const CacheKey& key, const std::vector<unsigned char>& payload)
{
    if (payload.empty())
        return false;
    const std::string bytes = encode(key, payload);
    if (bytes.size() > kMaxFileBytes)
        return false;
    // mkostemp replaces the six X's with unique characters in the same folder, so the rename stays
    // within one file system.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0)
        return false;
    // The data is fsynced before the rename, and a close error also counts as failure. On any
    // failure the temporary file is unlinked and the file at `path` is left as it was.
    bool ok = writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

}  // namespace program_cache
