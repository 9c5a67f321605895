// libFuzzer target over the settings JSON a host passes: any text is taken or
// refused with a code, the written form is always a JSON object that reads
// back to the same settings, and the C interface's copy stays in its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/PhotoEngine.h"
#include "host/velk_plugin.h"

namespace {

struct Snapshot {
    float alpha, secondAlpha;
    int scale;
    bool layer;
    bool operator==(const Snapshot& o) const
    {
        return std::memcmp(&alpha, &o.alpha, sizeof alpha) == 0 &&
               std::memcmp(&secondAlpha, &o.secondAlpha, sizeof secondAlpha) == 0 && scale == o.scale &&
               layer == o.layer;
    }
};

Snapshot snapshot(const PhotoEngine& e) { return {*e.alpha, *e.secondAlpha, *e.resolutionSelector, *e.maskFlag}; }

}  // namespace

// Input: one byte of buffer size for the C interface's copy, then the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static PhotoEngine* engine = new PhotoEngine;
    if (size < 1)
        return 0;
    const int bufferSize = data[0] % 80;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    const int code = setSettingsFromJson(engine, text.c_str());
    if (code != 0 && code != -1)
        __builtin_trap();
    const std::string written = engine->GetSettingsInJson();
    const nlohmann::json parsed = nlohmann::json::parse(written, nullptr, false);
    if (!parsed.is_object() || parsed.size() != 4) {
        std::fprintf(stderr, "written form is not the settings object: %s\n", written.c_str());
        __builtin_trap();
    }
    const Snapshot before = snapshot(*engine);
    if (engine->SetSettingsFromJson(written) != 0 || !(snapshot(*engine) == before)) {
        std::fprintf(stderr, "written form does not read back: %s\n", written.c_str());
        __builtin_trap();
    }

    // The copy into a host buffer: at most size - 1 bytes and a terminator.
    std::vector<char> buffer(static_cast<size_t>(bufferSize) + 1, '\x7f');
    getSettingsInJson(engine, buffer.data(), bufferSize);
    if (buffer[static_cast<size_t>(bufferSize)] != '\x7f')
        __builtin_trap();
    if (bufferSize > 0 && std::strncmp(buffer.data(), written.c_str(), static_cast<size_t>(bufferSize) - 1) != 0)
        __builtin_trap();
    return 0;
}
