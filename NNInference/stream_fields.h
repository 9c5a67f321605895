// Reading the fields of a model stream: 32-bit little-endian words, with every
// short read and every impossible count turned into an exception that ends the
// load with a text.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace stream_fields {

// Reads one word into `value`; false (value untouched) when the stream ends first.
bool tryReadWord(std::istream& stream, uint32_t& value);

// The next word as i32, f32 or four-character code; throws std::runtime_error
// "Model truncated inside layer record" when the stream ends first.
int32_t readInt(std::istream& stream);
float readFloat(std::istream& stream);
uint32_t readCode(std::istream& stream);

// The next word, which must be at least `minimum`; throws with the field's name otherwise.
int32_t readAtLeast(std::istream& stream, int32_t minimum, const char* field);

// Reads `count` floats into `values`. The count (computed in 64 bits by the caller)
// must be non-negative and no larger than what the rest of the stream can hold;
// every value must be finite.
void readFloats(std::istream& stream, int64_t count, std::vector<float>& values);

// Product of layer sizes in 64 bits.
int64_t product(std::initializer_list<int32_t> factors);

// Bytes between the read position and the end, or -1 when the stream cannot tell.
int64_t bytesLeft(std::istream& stream);

}  // namespace stream_fields
