// The string hash of the LLVM C++ library (its CityHash64 of the bytes), for
// the compiled-program cache's file names. This file alone is compiled with
// clang against libc++ (see NNInference/CMakeLists.txt); it uses nothing of
// libc++ but header code, so the object links into the rest of the build.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

static_assert(sizeof(size_t) == 8, "the file names use the 64-bit hash");

extern "C" uint64_t velk_libcxx_string_hash(const char* data, size_t size)
{
    return std::hash<std::string_view>{}(std::string_view(data, size));
}
