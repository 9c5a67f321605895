// The online cache's file format, in the per-user cache folder of this test
// process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>

#include "online/Cache.h"
#include "tests/support/temp_home.h"

namespace {

// Copies the bytes into a fresh heap buffer owned by the record, so a test can hand it to the
// cache; an empty string gives a zero-length buffer with size 0.
MemoryStruct record(const std::string& bytes)
{
    MemoryStruct r;
    r.data.reset(new char[bytes.size()]);
    std::memcpy(r.data.get(), bytes.data(), bytes.size());
    r.size = bytes.size();
    return r;
}

// Starts a test with no cache files (tests may share one process).
void removeCacheFiles()
{
    // The cache only gives the folder and file names here. ASSERT_TRUE in a void helper returns
    // from the helper alone, so a failed check leaves the calling test running with any old files.
    // unlink's error for an absent file is ignored.
    Cache cache;
    ASSERT_TRUE(cache.CacheFolderExist());
    for (const char* name : {"lt", "ps", "ic"})
        unlink(cache.GetFileName(name).c_str());
}

// Reads a record back as a string, zero bytes included, so it can be compared with the bytes it
// was made from.
std::string text(const MemoryStruct& r) { return std::string(r.data.get(), r.size); }

std::string u32(uint32_t v)
{
    // Little-endian four-byte form of v, as the tests write entry counts and keys into raw cache
    // files; u32(2) gives "\x02\0\0\0".
    return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
}

// "lt" record of a table of side n, `size` bytes long.
std::string lutRecord(int32_t n, size_t size)
{
    // The side n goes at offset 12 only when the record has room for it. Bytes from 88 on count up
    // modulo 251 (byte 88 holds 88), so the table's values can be checked. Bytes before 88 stay
    // zero.
    std::string bytes(size, '\0');
    if (size >= 16)
        std::memcpy(bytes.data() + 12, &n, sizeof(n));
    for (size_t i = 88; i < size; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

TEST(CacheScrambler, TwiceGivesTheOriginalAndSeedsDiffer)
{
    const std::string plain = "colour table bytes \x01\x02\xff and more";
    std::string once = plain;
    auto* p = reinterpret_cast<unsigned char*>(once.data());
    // Works in place (same input and output pointer). Applying it a second time with the same seed
    // restores the input, and a different seed gives a different output for the same input.
    unpackModel(p, p, once.size(), kRecordSeed);
    EXPECT_NE(once, plain);
    std::string other(plain.size(), '\0');
    unpackModel(reinterpret_cast<const unsigned char*>(plain.data()), reinterpret_cast<unsigned char*>(other.data()),
                plain.size(), kStringSeed);
    EXPECT_NE(other, once);
    unpackModel(p, p, once.size(), kRecordSeed);
    EXPECT_EQ(once, plain);
}

TEST(CacheFiles, SaveDestroyLoadRoundTrip)
{
    removeCacheFiles();
    const std::string table = lutRecord(2, 1000);
    const std::string longKey(300, 'k');
    {
        Cache cache;
        // After the nested scope the cache is destroyed and saves; the new Cache below reads those
        // files.
        cache.InvalidateLutBrowseContents();  // loads (nothing yet), so destruction saves
        cache.ltRecords[7] = record(table);
        cache.psRecords[-3] = record("preset");
        cache.psRecords[4] = record(std::string("\0zero\0", 6));
        cache.icRecords["icon/a.png"] = record("icon bytes");
        // A 300-byte key comes back cut to its first 255 bytes (checked below).
        cache.icRecords[longKey] = record("cut key");
    }
    Cache cache;
    ASSERT_TRUE(cache.CacheFolderExist());
    // The bodies are not stored as plain text.
    EXPECT_EQ(velk_test::readFile(cache.GetFileName("ps")).find("preset"), std::string::npos);
    cache.LoadCache();
    ASSERT_EQ(cache.ltRecords.size(), 1u);
    EXPECT_EQ(text(cache.ltRecords[7]), table);
    ASSERT_EQ(cache.psRecords.size(), 2u);
    EXPECT_EQ(text(cache.psRecords[-3]), "preset");
    EXPECT_EQ(text(cache.psRecords[4]), std::string("\0zero\0", 6));
    ASSERT_EQ(cache.icRecords.size(), 2u);
    EXPECT_EQ(text(cache.icRecords["icon/a.png"]), "icon bytes");
    // The long key is found only under its 255-byte prefix.
    EXPECT_EQ(text(cache.icRecords[longKey.substr(0, 255)]), "cut key");
    // The table is built from the "lt" record: side 2 gives 2*2*2 entries of 4 values, 32 in all.
    // Value 0 is byte 88 over 255, and value 3, the fourth of the first entry, is 1.0.
    ASSERT_TRUE(cache.luts[7].valid);
    EXPECT_EQ(cache.luts[7].size, 2);
    ASSERT_EQ(cache.luts[7].entries.size(), 32u);
    EXPECT_FLOAT_EQ(cache.luts[7].entries[0], 88.0f / 255.0f);
    EXPECT_FLOAT_EQ(cache.luts[7].entries[3], 1.0f);
    // Clearing loaded stops this cache's destructor from writing the files again.
    cache.loaded = false;  // nothing more to write
}

TEST(CacheFiles, SaveBeforeAnyLoadKeepsTheNewerRecords)
{
    removeCacheFiles();
    {
        Cache cache;
        cache.InvalidateLutBrowseContents();
        cache.psRecords[7] = record("old");
        cache.psRecords[8] = record("only in the file");
    }
    {
        // Save on a cache that never loaded merges with the file: key 7 takes the new body and key
        // 8 stays from the file.
        Cache cache;  // not loaded: the save loads the file first
        cache.psRecords[7] = record("new");
        cache.Save(cache.psRecords, "ps");
        // Keeps the destructor from saving a second time.
        cache.loaded = false;
    }
    Cache cache;
    cache.LoadCache();
    ASSERT_EQ(cache.psRecords.size(), 2u);
    EXPECT_EQ(text(cache.psRecords[7]), "new");
    EXPECT_EQ(text(cache.psRecords[8]), "only in the file");
    cache.loaded = false;
}

TEST(CacheFiles, EmptyRecordsAndKeysDoNotHideTheOtherEntries)
{
    removeCacheFiles();
    {
        Cache cache;
        cache.InvalidateLutBrowseContents();
        for (int key = 0; key < 8; ++key)
            cache.psRecords[key] = record(key == 3 ? "" : "record " + std::to_string(key));
        for (const std::string& key : {std::string("a"), std::string(), std::string("\0b", 2), std::string("c")})
            cache.icRecords[key] = record("icon " + key);
    }
    Cache cache;
    cache.LoadCache();
    EXPECT_EQ(cache.psRecords.size(), 7u);
    EXPECT_EQ(cache.psRecords.count(3), 0u);
    EXPECT_EQ(text(cache.psRecords[7]), "record 7");
    EXPECT_EQ(cache.icRecords.size(), 2u);
    EXPECT_EQ(text(cache.icRecords["c"]), "icon c");
    cache.loaded = false;
}

TEST(CacheFiles, DamagedFilesLoadWhatComesBeforeTheDamage)
{
    removeCacheFiles();
    Cache cache;
    ASSERT_TRUE(cache.CacheFolderExist());
    std::ostringstream good;
    cache.SaveMemoryStruct(good, record("first"));
    std::ostringstream bad;
    cache.SaveMemoryStruct(bad, record("second"));
    std::string badTag = bad.str();
    // Changes the first byte of the second record's serialized form, its tag, so reading stops at
    // that record.
    badTag[0] = 'X';

    // "ps": two entries, the second with a wrong tag.
    velk_test::writeFile(cache.GetFileName("ps"), u32(2) + u32(1) + good.str() + u32(2) + badTag);
    // "lt": the entry count alone.
    velk_test::writeFile(cache.GetFileName("lt"), u32(5));
    // "ic": a record size past the end of the file.
    std::ostringstream key;
    WriteFixedSizedStringEnc<256>(key, "name");
    // The entry claims 1000 bytes but only 5 follow, so no record is loaded.
    velk_test::writeFile(cache.GetFileName("ic"), u32(1) + key.str() + "EtSM" + u32(1000) + "short");

    cache.LoadCache();
    // Of the two "ps" entries, only the one before the bad tag is kept, under its key 1.
    ASSERT_EQ(cache.psRecords.size(), 1u);
    EXPECT_EQ(text(cache.psRecords[1]), "first");
    // An "lt" file whose count says 5 but holds no entries loads nothing.
    EXPECT_TRUE(cache.ltRecords.empty());
    EXPECT_TRUE(cache.icRecords.empty());
    cache.loaded = false;
}

TEST(CacheFiles, LinkInPlaceOfAFileIsNotFollowed)
{
    removeCacheFiles();
    Cache cache;
    ASSERT_TRUE(cache.CacheFolderExist());
    std::ostringstream one;
    cache.SaveMemoryStruct(one, record("elsewhere"));
    const std::string elsewhere = velk_test::makeTempDir("elsewhere") + "/file";
    // A valid "ps" file elsewhere with one entry (key 9). The symlink below is put where the cache
    // file should be.
    velk_test::writeFile(elsewhere, u32(1) + u32(9) + one.str());
    ASSERT_EQ(symlink(elsewhere.c_str(), cache.GetFileName("ps").c_str()), 0);
    cache.LoadCache();
    // Loading through the link would have given one record; the map stays empty.
    EXPECT_TRUE(cache.psRecords.empty());
    cache.loaded = false;
}

TEST(CacheLut, TableSizeLimits)
{
    struct Case {
        int32_t side;
        size_t recordSize;
        bool valid;
    };
    // The record must hold 88 header bytes plus 3 colour bytes per table cell. Side 10 needs
    // 3*10*10*10 + 88 = 3088 bytes. Sides of 0, -1 and 257 are refused whatever the size. Side
    // 1<<20 gives 3*2^60, which wraps when computed in 32 bits.
    const Case cases[] = {
        {1, 1000, true},
        {10, 3088, true},     // 3*10^3 + 88 bytes exactly
        {10, 3087, false},    // one colour byte short
        {2, 999, false},      // below the minimum record
        {0, 1000, false},
        {-1, 1000, false},
        {257, 1000, false},
        {1 << 20, 4096, false},  // 3*N^3 would wrap in 32 bits
    };
    for (const Case& c : cases) {
        const Lut lut = lutFromRecord(record(lutRecord(c.side, c.recordSize)));
        EXPECT_EQ(lut.valid, c.valid) << c.side << " " << c.recordSize;
        // A refused table has no entries; an accepted one has side^3 entries of 4 values.
        EXPECT_EQ(lut.entries.size(), c.valid ? size_t(c.side) * c.side * c.side * 4 : 0u);
    }
}

}  // namespace
