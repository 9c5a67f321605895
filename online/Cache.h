// On-disk store of the online client: keyed byte records (colour look-up
// tables "lt", and the record sets "ps" and "ic") in three files of the
// per-user online cache folder.
//
// Record bodies and string keys are scrambled with a keystream built from
// fixed seeds. That is obfuscation, not encryption: anyone with this program
// can read the files back. Never store a secret (login, password,
// subscription key) in this cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

// One record's bytes, owned.
struct MemoryStruct {
    std::unique_ptr<char[]> data;
    size_t size = 0;

    bool empty() const { return !data || size == 0; }
};

// Colour look-up table built from an "lt" record: N^3 entries of
// {red, green, blue, 1.0}.
struct Lut {
    bool valid = false;
    int size = 0;
    std::vector<float> entries;
};

// Largest look-up table side accepted from a record.
constexpr int kMaxLutSize = 256;

// The format's keystream; applying it twice with the same seed text gives the
// original. source and destination may be the same buffer.
void unpackModel(const unsigned char* source, unsigned char* destination, size_t length, std::string seedText);

// Seed texts of record bodies and of string fields.
extern const char* const kRecordSeed;
extern const char* const kStringSeed;

// Table from an unscrambled "lt" record; invalid unless the record holds a
// side N of 1..256 at offset 12 and 3*N^3 colour bytes from offset 88.
Lut lutFromRecord(const MemoryStruct& record);

class Cache {
public:
    Cache() = default;
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    std::string folderPath;
    std::unordered_map<int, Lut> luts;
    std::unordered_map<int, MemoryStruct> ltRecords;
    std::unordered_map<int, MemoryStruct> psRecords;
    std::unordered_map<std::string, MemoryStruct> icRecords;
    std::unordered_map<std::string, std::string> browseContents;
    bool loaded = false;

    // Sets folderPath to the private online cache folder, creating it; false
    // when no safe folder can be had.
    bool CacheFolderExist();
    // folder + "/" + "cache" + name.
    std::string GetFileName(std::string name);

    void LoadCache();
    void Load(std::unordered_map<int, MemoryStruct>& map, std::string name);
    void Load(std::unordered_map<std::string, MemoryStruct>& map, std::string name);
    // Record at the stream's position; empty on any failure. fileLength is the
    // stream's total length.
    MemoryStruct LoadMemoryStruct(std::istream& in, size_t fileLength);

    // Writes the map into its file: a temporary file, then renamed. An entry
    // a load could not take back (empty record or key) is left out, so that
    // it cannot end the next load before the entries after it.
    void Save(const std::unordered_map<int, MemoryStruct>& map, std::string name);
    void Save(const std::unordered_map<std::string, MemoryStruct>& map, std::string name);
    void SaveMemoryStruct(std::ostream& out, const MemoryStruct& record);

    void InvalidateLutBrowseContents();

private:
    bool readFile(const std::string& name, std::string& bytes);
    void writeFile(const std::string& name, const std::string& bytes);
};

// 256-byte scrambled string field: the key's bytes (at most 255), zeros after.
template <size_t N>
std::string ReadFixedSizedStringEnc(std::istream& in);
template <size_t N>
void WriteFixedSizedStringEnc(std::ostream& out, const std::string& text);
