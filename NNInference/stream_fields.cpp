#include "NNInference/stream_fields.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace stream_fields {

bool tryReadWord(std::istream& stream, uint32_t& value)
{
    unsigned char bytes[4];
    if (!stream.read(reinterpret_cast<char*>(bytes), 4))
        return false;
    value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return true;
}

namespace {

uint32_t readWord(std::istream& stream)
{
    uint32_t word = 0;
    if (!tryReadWord(stream, word))
        throw std::runtime_error("Model truncated inside layer record");
    return word;
}

}  // namespace

int32_t readInt(std::istream& stream) { return int32_t(readWord(stream)); }

float readFloat(std::istream& stream)
{
    const uint32_t word = readWord(stream);
    float value;
    std::memcpy(&value, &word, sizeof(value));
    return value;
}

uint32_t readCode(std::istream& stream) { return readWord(stream); }

int32_t readAtLeast(std::istream& stream, int32_t minimum, const char* field)
{
    const int32_t value = readInt(stream);
    if (value < minimum)
        throw std::runtime_error(std::string("Invalid ") + field + " " + std::to_string(value) +
                                 " in layer record");
    return value;
}

int64_t product(std::initializer_list<int32_t> factors)
{
    // Every factor is at most INT32_MAX, and the result is capped before it can overflow.
    int64_t result = 1;
    for (int32_t factor : factors) {
        if (factor < 0)
            return -1;
        if (factor != 0 && result > INT64_MAX / 4 / factor)
            return INT64_MAX / 4;
        result *= factor;
    }
    return result;
}

int64_t bytesLeft(std::istream& stream)
{
    const std::istream::pos_type here = stream.tellg();
    if (here == std::istream::pos_type(-1))
        return -1;
    stream.seekg(0, std::ios::end);
    const std::istream::pos_type end = stream.tellg();
    stream.seekg(here);
    if (end == std::istream::pos_type(-1) || !stream)
        return -1;
    return int64_t(end - here);
}

void readFloats(std::istream& stream, int64_t count, std::vector<float>& values)
{
    if (count < 0 || count > INT32_MAX)
        throw std::runtime_error("Invalid array size " + std::to_string(count) + " in layer record");
    const int64_t left = bytesLeft(stream);
    if (left >= 0 && count * 4 > left)
        throw std::runtime_error("Array of " + std::to_string(count) +
                                 " values is larger than the rest of the model");
    values.clear();
    // Grown chunk by chunk, so a stream that cannot tell its size still never
    // makes us allocate far beyond the bytes it really holds.
    constexpr int64_t kChunk = 1 << 16;
    for (int64_t done = 0; done < count;) {
        const int64_t n = std::min(kChunk, count - done);
        values.resize(size_t(done + n));
        for (int64_t i = 0; i < n; ++i) {
            const float value = readFloat(stream);
            // A weight or bias is never infinite or not a number; one that is
            // comes from a damaged file, and the kernels, built for finite
            // math only, would turn it into a silently wrong result.
            if (!std::isfinite(value))
                throw std::runtime_error("Value " + std::to_string(done + i) + " of an array of " +
                                         std::to_string(count) + " is not a finite number");
            values[size_t(done + i)] = value;
        }
        done += n;
    }
}

}  // namespace stream_fields
