// A bound on what parsing a property list may cost, checked on the raw bytes
// before libplist sees them. libplist builds a node afresh for every
// reference of a binary list, so a list of a few hundred bytes whose arrays
// each name the next one ten times stands for 10^12 nodes, and it parses and
// frees nested containers by recursion, so a list nested some 100000 deep
// runs the stack out. The settings store reads its file on every setting.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plistlimits {

// Containers nested deeper than this are refused; a settings file holds one
// level, a host's old defaults a few more.
inline constexpr int kMaxDepth = 64;
// Nodes a parse may build, every reference of a binary list counted.
inline constexpr uint64_t kMaxNodes = 1u << 20;

// False when parsing the bytes (a binary or an XML property list) would nest
// containers deeper than kMaxDepth or, for a binary list, build more than
// kMaxNodes nodes, or when the binary list's object table cannot be walked
// (references out of range, a cycle): such a list is no settings file.
bool withinParseLimits(const char* bytes, size_t size);

}  // namespace plistlimits
