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
#include "tests/support/temp_home.h"

namespace {

// A home of its own under $TMPDIR (the cache flushes every save, which a
// memory file system makes cheap), made once per process.
void setUpHome()
{
    static const bool ready = (velk_test::isolateHome(velk_test::makeTempDir("fuzz-cache")), true);
    (void)ready;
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

    auto copyOf = [](const std::unordered_map<int, MemoryStruct>& records) {
        std::unordered_map<int, MemoryStruct> copies;
        for (const auto& [key, record] : records) {
            MemoryStruct copy;
            copy.data.reset(new char[record.size]);
            std::memcpy(copy.data.get(), record.data.get(), record.size);
            copy.size = record.size;
            copies.emplace(key, std::move(copy));
        }
        return copies;
    };
    const std::unordered_map<int, MemoryStruct> lt = copyOf(first->ltRecords), ps = copyOf(first->psRecords);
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
