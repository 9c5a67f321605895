// libFuzzer target over the settings store: whatever bytes the settings file
// (or the host's old defaults) holds, reads answer, writes keep the file a
// readable dictionary, and a value written reads back as written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/folders.h"
#include "platform/settings.h"
#include "tests/support/temp_home.h"

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A home of its own under $TMPDIR (the store flushes every write, which a
// memory file system makes cheap), made once per process.
void setUpHome()
{
    static const bool ready = [] {
        velk_test::isolateHome(velk_test::makeTempDir("fuzz-settings"));
        return folders::ensureUserFolder(folders::settingsFolder());
    }();
    if (!ready)
        __builtin_trap();
}

}  // namespace

// Input: one mode byte, then the file bytes. Mode bit 0: the bytes go to the
// host's old defaults instead (the settings file starts empty of entries);
// bit 1: the last up to 64 bytes are also written as a value and read back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUpHome();
    if (size < 1)
        return 0;
    const int mode = data[0];
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string value;
    if (mode & 2) {
        const size_t n = std::min<size_t>(64, bytes.size());
        value = bytes.substr(bytes.size() - n);
        bytes.resize(bytes.size() - n);
    }
    const std::string file = folders::settingsFile();
    const std::string old = folders::hostDefaultsFile();
    ::unlink(file.c_str());
    ::unlink(old.c_str());
    writeAll((mode & 1) ? old : file, bytes);

    const std::string section = settings::kProductSection;
    getFromReg(section, "faceSize", "1");
    getFromRegInt(section, "scaleFactor", 100, 5, 400);
    getFromRegInt("AILayers", "tilessplit", 0);
    getFromReg(section, "resolution", "0");
    // A file the store can read is rewritten by a write of a value it never
    // held; one it cannot read stays as it was.
    static unsigned long probes = 0;
    const std::string probe = "probe " + std::to_string(++probes);
    setToReg(section, "WIN_MAX", probe);
    const bool wasDictionary = (mode & 1) || readAll(file) != bytes;
    if (mode & 2) {
        // Only the text up to a zero byte can be a property-list string.
        const std::string stored = value.substr(0, value.find('\0'));
        setToReg(section, "fuzzValue", stored);
        const std::string back = getFromReg(section, "fuzzValue", "<default>");
        if (wasDictionary && back != stored) {
            std::fprintf(stderr, "value not read back: %zu bytes in, %zu out\n", stored.size(), back.size());
            __builtin_trap();
        }
    }
    if (wasDictionary && getFromReg(section, "WIN_MAX", "") != probe) {
        std::fprintf(stderr, "a write left the settings file unreadable\n");
        __builtin_trap();
    }
    if (!wasDictionary && readAll(file) != bytes) {
        std::fprintf(stderr, "an unreadable settings file was changed\n");
        __builtin_trap();
    }
    return 0;
}
