/*
 * Keeps three record tables, "lt", "ps" and "ic", each loaded from and saved to its own file in
 * the online cache folder. LoadCache reads all three and rebuilds an n×n×n lookup table in luts
 * from each lt record. Save loads the files first if that has not happened, so that entries found
 * only on disk are merged in rather than lost, and the destructor writes back the non-empty tables
 * of a loaded cache. A file holds a little-endian u32 entry count, then for each entry a u32 key
 * or a 256-byte scrambled string key, a four-byte tag, a u32 size and the scrambled record bytes.
 * Reading stops at the first malformed entry and keeps the ones before it, and writing goes
 * through a temporary file renamed over the old one.
 */
#include "online/Cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>

#include "platform/folders.h"

// Fixed constants of the file format: files written with other values cannot
// be read back. They only keep the records from being plain text.
const char* const kRecordSeed = "Velkmask";
const char* const kStringSeed = "Norvaultkeys";

namespace {

constexpr uint64_t kStartA = 0x2545F4914F6CDD1DULL;
constexpr uint64_t kStartB = 0x1F83D9ABFB41BD6BULL;
constexpr uint64_t kLow63 = 0x7FFFFFFFFFFFFFFFULL;
constexpr int kSeedRotation = 7;
constexpr int kShift1 = 13;
constexpr int kShift2 = 7;
constexpr int kShift3 = 17;
constexpr uint8_t kOffsetStep = 0x3b;
constexpr char kRecordTag[4] = {'E', 't', 'S', 'M'};
constexpr size_t kStringField = 256;
constexpr size_t kLutMinimumRecord = 1000;
constexpr size_t kLutSizeOffset = 12;
constexpr size_t kLutDataOffset = 88;

uint64_t rotateLeft(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// A failed stream reports position -1, which gives 0 here, so every size check below fails after a
// read error.
size_t remaining(std::istream& in, size_t length)
{
    const std::streamoff at = in.tellg();
    if (at < 0 || static_cast<size_t>(at) > length)
        return 0;
    return length - static_cast<size_t>(at);
}

// Little-endian regardless of the host, matching writeU32.
bool readU32(std::istream& in, uint32_t& value)
{
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4))
        return false;
    value = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    return true;
}

void writeU32(std::ostream& out, uint32_t value)
{
    const unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    out.write(reinterpret_cast<const char*>(b), 4);
}

// A record already in memory is newer than the file's: loading only fills in
// what memory lacks, so a save that loads first keeps what it was given.
void addRecord(std::unordered_map<int, MemoryStruct>& map, int key, MemoryStruct record)
{
    map.try_emplace(key, std::move(record));
}

void addRecord(std::unordered_map<std::string, MemoryStruct>& map, const std::string& key, MemoryStruct record)
{
    map.try_emplace(key, std::move(record));
}

// Loading stops at the first entry it cannot take back (an empty record or
// key, a size the u32 field cannot hold), losing every entry written after
// it; such entries are therefore not written at all.
bool recordLoadsBack(const MemoryStruct& record) { return !record.empty() && record.size <= UINT32_MAX; }

// A key whose first byte is zero would read back as empty and end the load.
bool keyLoadsBack(const std::string& key) { return !key.empty() && key[0] != '\0'; }

}  // namespace

// XORs each of length bytes of source with a key byte fixed by seedText and the position, writing
// to destination; the two may be the same buffer, as the loading paths use it. Because the stream
// depends only on seed and position, applying it twice with the same seed restores the input,
// which is why loading and saving both call it.
void unpackModel(const unsigned char* source, unsigned char* destination, size_t length, std::string seedText)
{
    uint64_t a = kStartA;
    uint64_t b = kStartB;
    for (size_t i = 0; i < seedText.size(); ++i) {
        // Seed characters are taken as signed; the first, fourth, seventh and so on feed a, and
        // the others feed b.
        const int64_t c = static_cast<signed char>(seedText[i]);
        if (i % 3 == 0)
            a = rotateLeft(a, kSeedRotation) + static_cast<uint64_t>(c);
        else
            b = rotateLeft(b, kSeedRotation) + static_cast<uint64_t>(c);
        a &= kLow63;
        b &= kLow63;
    }
    // The offset starts at the low byte of a and advances by a fixed step with 8-bit wraparound; b
    // is stepped by shifts and XORs, and its low byte plus the offset gives each key byte.
    uint8_t offset = static_cast<uint8_t>(a);
    for (size_t k = 0; k < length; ++k) {
        offset = static_cast<uint8_t>(offset + kOffsetStep);
        b ^= b << kShift1;
        b ^= b >> kShift2;
        destination[k] = static_cast<unsigned char>(source[k] ^ static_cast<uint8_t>(static_cast<uint8_t>(b) + offset));
        b ^= b << kShift3;
    }
}

Lut lutFromRecord(const MemoryStruct& record)
{
    Lut lut;
    // An empty record, or one under 1000 bytes, returns the default-constructed Lut without
    // setting valid.
    if (record.empty() || record.size < kLutMinimumRecord)
        return lut;
    const auto* bytes = reinterpret_cast<const unsigned char*>(record.data.get());
    int32_t n;
    // The edge length is a 32-bit int at byte 12, read in host byte order.
    std::memcpy(&n, bytes + kLutSizeOffset, sizeof(n));
    if (n < 1 || n > kMaxLutSize)
        return lut;
    // Computed in 64 bits: n = 33 gives 35937 entries, which need 3*35937 + 88 = 107899 record
    // bytes and fill 143748 floats.
    const uint64_t count = uint64_t(n) * uint64_t(n) * uint64_t(n);
    if (3 * count + kLutDataOffset > record.size)
        return lut;
    lut.size = n;
    lut.entries.resize(count * 4);
    const unsigned char* in = bytes + kLutDataOffset;
    // Each entry is three bytes scaled to 0..1, with a fourth value fixed at 1.
    for (uint64_t i = 0; i < count; ++i, in += 3) {
        lut.entries[i * 4 + 0] = in[0] / 255.0f;
        lut.entries[i * 4 + 1] = in[1] / 255.0f;
        lut.entries[i * 4 + 2] = in[2] / 255.0f;
        lut.entries[i * 4 + 3] = 1.0f;
    }
    lut.valid = true;
    return lut;
}

template <size_t N>
std::string ReadFixedSizedStringEnc(std::istream& in)
{
    unsigned char field[N];
    // A short read gives an empty string, which Load takes as the end of the table.
    if (!in.read(reinterpret_cast<char*>(field), N))
        return {};
    unpackModel(field, field, N, kStringSeed);
    size_t length = 0;
    while (length < N && field[length] != 0)
        ++length;
    return std::string(reinterpret_cast<const char*>(field), length);
}

template <size_t N>
void WriteFixedSizedStringEnc(std::ostream& out, const std::string& text)
{
    unsigned char field[N] = {};
    // At most N-1 bytes are copied, so the field always keeps a terminating zero; a longer key
    // loads back cut to its first 255 bytes.
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
    unpackModel(field, field, N, kStringSeed);
    out.write(reinterpret_cast<const char*>(field), N);
}

template std::string ReadFixedSizedStringEnc<kStringField>(std::istream&);
template void WriteFixedSizedStringEnc<kStringField>(std::ostream&, const std::string&);

Cache::~Cache()
{
    // Only a loaded cache is written back. Each table is saved in its own try block, so a failing
    // save neither stops the others nor lets an exception leave the destructor.
    if (!loaded)
        return;
    luts.clear();
    try {
        if (!ltRecords.empty())
            Save(ltRecords, "lt");
    } catch (const std::exception&) {
    }
    try {
        if (!psRecords.empty())
            Save(psRecords, "ps");
    } catch (const std::exception&) {
    }
    try {
        if (!icRecords.empty())
            Save(icRecords, "ic");
    } catch (const std::exception&) {
    }
}

bool Cache::CacheFolderExist()
{
    // The folder is looked up again on every call and kept in folderPath for GetFileName; an empty
    // path means there is no cache.
    folderPath = folders::onlineCacheFolder();
    return !folderPath.empty();
}

std::string Cache::GetFileName(std::string name)
{
    // For name "lt" this gives the folder path followed by "/cachelt".
    return folderPath + "/" + "cache" + name;
}

void Cache::LoadCache()
{
    Load(ltRecords, "lt");
    // A record that fails lutFromRecord's checks still gets an entry in luts, one whose valid flag
    // was never set.
    for (const auto& [key, record] : ltRecords)
        luts[key] = lutFromRecord(record);
    Load(psRecords, "ps");
    Load(icRecords, "ic");
    // Set after the loads, so a Save from here on does not load again.
    loaded = true;
}

bool Cache::readFile(const std::string& name, std::string& bytes)
{
    if (!CacheFolderExist())
        return false;
    // O_NOFOLLOW refuses a symbolic link as the last path component, and the fstat check below
    // refuses anything that is not a regular file.
    const int fd = open(GetFileName(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    bytes.clear();
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    close(fd);
    // The loop ends on 0 at end of file or -1 on a read error; only a clean end counts as success.
    return n == 0;
}

void Cache::writeFile(const std::string& name, const std::string& bytes)
{
    const std::string target = GetFileName(name);
    // The temporary file is created beside the target, so the rename below replaces the target in
    // one step and a reader sees either the old file or the whole new one.
    std::string temporary = target + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // A zero result ends the loop as an error does, so it cannot spin.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == bytes.size() && fsync(fd) == 0;
    close(fd);
    // On any failure the temporary file is removed and the old file stays as it was.
    if (!ok || rename(temporary.c_str(), target.c_str()) != 0)
        unlink(temporary.c_str());
}

MemoryStruct Cache::LoadMemoryStruct(std::istream& in, size_t fileLength)
{
    if (remaining(in, fileLength) < 5)
        return {};
    char tag[4];
    if (!in.read(tag, 4) || std::memcmp(tag, kRecordTag, 4) != 0)
        return {};
    uint32_t size = 0;
    // The size is checked against the bytes left before anything is allocated, so a corrupt size
    // cannot ask for more memory than the file holds.
    if (remaining(in, fileLength) < 5 || !readU32(in, size) || remaining(in, fileLength) < size)
        return {};
    MemoryStruct record;
    // At least one byte is allocated, even for a size of 0.
    record.data.reset(new char[size ? size : 1]);
    record.size = size;
    if (!in.read(record.data.get(), size))
        return {};
    auto* bytes = reinterpret_cast<unsigned char*>(record.data.get());
    unpackModel(bytes, bytes, size, kRecordSeed);
    return record;
}

void Cache::Load(std::unordered_map<int, MemoryStruct>& map, std::string name)
{
    std::string bytes;
    if (!readFile(name, bytes))
        return;
    std::istringstream in(bytes);
    uint32_t count = 0;
    // The count bounds the loop; the checks on each entry still end it early at the first entry
    // that does not load.
    if (bytes.size() < 5 || !readU32(in, count))
        return;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t key = 0;
        // Each entry must have at least 5 bytes left before its key is read.
        if (remaining(in, bytes.size()) < 5 || !readU32(in, key))
            return;
        MemoryStruct record = LoadMemoryStruct(in, bytes.size());
        if (record.empty())
            return;
        addRecord(map, static_cast<int>(key), std::move(record));
    }
}

void Cache::Load(std::unordered_map<std::string, MemoryStruct>& map, std::string name)
{
    std::string bytes;
    if (!readFile(name, bytes))
        return;
    std::istringstream in(bytes);
    uint32_t count = 0;
    if (bytes.size() < 5 || !readU32(in, count))
        return;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string key = ReadFixedSizedStringEnc<kStringField>(in);
        if (key.empty())
            return;
        MemoryStruct record = LoadMemoryStruct(in, bytes.size());
        if (record.empty())
            return;
        addRecord(map, key, std::move(record));
    }
}

void Cache::SaveMemoryStruct(std::ostream& out, const MemoryStruct& record)
{
    out.write(kRecordTag, 4);
    writeU32(out, static_cast<uint32_t>(record.size));
    // The scrambled bytes go into a separate buffer, so the record in memory stays unchanged.
    std::vector<unsigned char> scrambled(record.size);
    if (record.size)
        unpackModel(reinterpret_cast<const unsigned char*>(record.data.get()), scrambled.data(), record.size,
                    kRecordSeed);
    out.write(reinterpret_cast<const char*>(scrambled.data()), static_cast<std::streamsize>(scrambled.size()));
}

void Cache::Save(const std::unordered_map<int, MemoryStruct>& map, std::string name)
{
    if (!CacheFolderExist())
        return;
    // Loading first merges in entries that exist only in the file; addRecord keeps in-memory
    // records, so when map is one of the member tables, its newer values win and the file-only
    // entries are written too.
    if (!loaded)
        LoadCache();
    // Entries are gathered first because the leading count must cover only the entries written,
    // after the ones that would not load back are skipped.
    std::ostringstream entries;
    uint32_t count = 0;
    for (const auto& [key, record] : map) {
        if (!recordLoadsBack(record))
            continue;
        writeU32(entries, static_cast<uint32_t>(key));
        SaveMemoryStruct(entries, record);
        ++count;
    }
    std::ostringstream out;
    writeU32(out, count);
    writeFile(name, out.str() + entries.str());
}

void Cache::Save(const std::unordered_map<std::string, MemoryStruct>& map, std::string name)
{
    if (!CacheFolderExist())
        return;
    if (!loaded)
        LoadCache();
    std::ostringstream entries;
    uint32_t count = 0;
    for (const auto& [key, record] : map) {
        if (!keyLoadsBack(key) || !recordLoadsBack(record))
            continue;
        WriteFixedSizedStringEnc<kStringField>(entries, key);
        SaveMemoryStruct(entries, record);
        ++count;
    }
    std::ostringstream out;
    writeU32(out, count);
    writeFile(name, out.str() + entries.str());
}

void Cache::InvalidateLutBrowseContents()
{
    // Loads the tables first if this cache has not been loaded yet.
    if (!loaded)
        LoadCache();
    browseContents.clear();
}
