// libFuzzer target over the online cache files read at start: any bytes in
// the three files load without a fault, and what loaded is saved and loads
// back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "online/Cache.h"

namespace {

void setUpHome()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Under $TMPDIR: the store flushes every write, which a memory file system makes cheap.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_cache.XXXXXX";
    char* folder = ::mkdtemp(pattern.data());
    if (!folder)
        __builtin_trap();
    ::setenv("HOME", folder, 1);
    ::setenv("XDG_CACHE_HOME", (std::string(folder) + "/cache").c_str(), 1);
}

template <typename Map>
bool sameRecords(const Map& a, const Map& b)
{
    if (a.size() != b.size())
        return false;
    for (const auto& [key, record] : a) {
        const auto it = b.find(key);
        if (it == b.end() || it->second.size != record.size ||
            std::memcmp(it->second.data.get(), record.data.get(), record.size) != 0)
            return false;
    }
    return true;
}

}  // namespace

// Input: the three files one after the other, cut at the first two "|||".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUpHome();
    const std::string all(reinterpret_cast<const char*>(data), size);
    std::string parts[3];
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t cut = i < 2 ? all.find("|||", at) : std::string::npos;
        parts[i] = all.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
        at = cut == std::string::npos ? all.size() : cut + 3;
    }
    const char* names[3] = {"lt", "ps", "ic"};
    {
        Cache probe;
        if (!probe.CacheFolderExist())
            __builtin_trap();
        for (int i = 0; i < 3; ++i)
            std::ofstream(probe.GetFileName(names[i]), std::ios::binary | std::ios::trunc) << parts[i];
    }

    auto first = std::make_unique<Cache>();
    first->LoadCache();
    for (const auto& [key, lut] : first->luts)
        if (lut.valid && lut.entries.size() != size_t(lut.size) * lut.size * lut.size * 4)
            __builtin_trap();
    // Keys of 256 bytes (no zero in the field) are written back cut to 255.
    bool longKey = false;
    for (const auto& [key, record] : first->icRecords)
        longKey |= key.size() > 255;

    std::unordered_map<int, MemoryStruct> lt, ps;
    for (const auto& [key, record] : first->ltRecords) {
        MemoryStruct copy;
        copy.data.reset(new char[record.size]);
        std::memcpy(copy.data.get(), record.data.get(), record.size);
        copy.size = record.size;
        lt.emplace(key, std::move(copy));
    }
    for (const auto& [key, record] : first->psRecords) {
        MemoryStruct copy;
        copy.data.reset(new char[record.size]);
        std::memcpy(copy.data.get(), record.data.get(), record.size);
        copy.size = record.size;
        ps.emplace(key, std::move(copy));
    }
    const size_t icCount = first->icRecords.size();
    first.reset();  // saves what it loaded

    Cache second;
    second.LoadCache();
    if (!sameRecords(lt, second.ltRecords) || !sameRecords(ps, second.psRecords) ||
        (!longKey && second.icRecords.size() != icCount)) {
        std::fprintf(stderr, "records changed on a save and load\n");
        __builtin_trap();
    }
    second.loaded = false;  // nothing new to save
    return 0;
}
