// A plug-in stand-in for the resource tests: a shared object that carries the
// platform code, so that its own file (not the test program) is the one whose
// bundle the resource functions find.
#include <cstring>

#include "platform/resources.h"

extern "C" __attribute__((visibility("default"))) long probeLoadResource(const char* name,
                                                                         const char* type,
                                                                         char* out, long capacity)
{
    const std::vector<unsigned char> bytes = loadResource(name, type);
    const long n = static_cast<long>(bytes.size());
    if (n > capacity)
        return -1;
    if (n > 0)
        std::memcpy(out, bytes.data(), bytes.size());
    return n;
}

extern "C" __attribute__((visibility("default"))) const char* probeExecPath()
{
    return getExecPath();
}

extern "C" __attribute__((visibility("default"))) const char* probeLibPath(const char* name,
                                                                           const char* type)
{
    return getLibPath(name, type);
}

// The pointer form: the length, or -1 when data and size were left alone.
extern "C" __attribute__((visibility("default"))) long probeLoadResourcePointer(
    const char* name, const char* type, char* out, long capacity)
{
    unsigned char untouched = 0;
    unsigned char* data = &untouched;
    size_t size = 12345;
    loadResource(name, type, data, size);
    if (data == &untouched && size == 12345)
        return -1;
    const long n = static_cast<long>(size);
    if (n <= capacity && n > 0)
        std::memcpy(out, data, size);
    delete[] data;
    return n <= capacity ? n : -2;
}
