#include "platform/plist_limits.h"

#include <cstring>
#include <unordered_map>

namespace plistlimits {
namespace {

constexpr char kBinaryMagic[] = "bplist00";  // what libplist takes for a binary list
constexpr size_t kBinaryHeader = 8;
constexpr size_t kBinaryTrailer = 32;

uint64_t bigEndian(const unsigned char* p, size_t length)
{
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Walks a binary list's object graph from its top object the way libplist
// parses it, counting every node it would build (an array's or a set's
// elements, a dictionary's keys and values, each once per reference).
class BinaryWalk {
public:
    BinaryWalk(const unsigned char* bytes, size_t size) : bytes(bytes), size(size) {}

    bool withinLimits()
    {
        if (size < kBinaryHeader + kBinaryTrailer)
            return false;
        const unsigned char* trailer = bytes + size - kBinaryTrailer;
        offsetSize = trailer[6];
        refSize = trailer[7];
        objects = bigEndian(trailer + 8, 8);
        const uint64_t top = bigEndian(trailer + 16, 8);
        table = bigEndian(trailer + 24, 8);
        const uint64_t end = size - kBinaryTrailer;
        if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || objects == 0 || top >= objects ||
            table < kBinaryHeader || table > end || objects > (end - table) / offsetSize)
            return false;
        uint64_t nodes = 0;
        return visit(top, 1, nodes);
    }

private:
    static constexpr uint64_t kOnPath = ~uint64_t(0);

    // Number of elements and position of the first reference of the
    // container at `at`; false for a leaf or a damaged count.
    bool container(size_t at, unsigned& type, uint64_t& count, size_t& refs) const
    {
        const unsigned marker = bytes[at];
        type = marker >> 4;
        if (type != 0xA && type != 0xB && type != 0xC && type != 0xD)
            return false;
        count = marker & 0x0F;
        refs = at + 1;
        if (count == 0x0F) {  // the count follows as an integer object
            if (refs >= table || (bytes[refs] >> 4) != 0x1 || (bytes[refs] & 0x0F) > 3)
                return false;
            const size_t length = size_t(1) << (bytes[refs] & 0x0F);
            if (refs + 1 + length > table)
                return false;
            count = bigEndian(bytes + refs + 1, length);
            refs += 1 + length;
        }
        return true;
    }

    bool visit(uint64_t object, int depth, uint64_t& nodes)
    {
        if (depth > kMaxDepth)
            return false;
        const auto known = counted.find(object);
        if (known != counted.end()) {
            nodes = known->second;
            return nodes != kOnPath;  // on the path: a cycle
        }
        const uint64_t at = bigEndian(bytes + table + object * offsetSize, offsetSize);
        if (at < kBinaryHeader || at >= table)
            return false;
        nodes = 1;
        unsigned type = 0;
        uint64_t count = 0;
        size_t refs = 0;
        if (container(size_t(at), type, count, refs)) {
            const uint64_t references = type == 0xD ? 2 * count : count;
            if (count > table || references > (table - refs) / refSize)
                return false;
            counted[object] = kOnPath;
            for (uint64_t i = 0; i < references; ++i) {
                const uint64_t child = bigEndian(bytes + refs + i * refSize, refSize);
                uint64_t childNodes = 0;
                if (child >= objects || !visit(child, depth + 1, childNodes))
                    return false;
                nodes += childNodes;
                if (nodes > kMaxNodes)
                    return false;
            }
        }
        counted[object] = nodes;
        return true;
    }

    const unsigned char* bytes;
    size_t size;
    unsigned offsetSize = 0, refSize = 0;
    uint64_t objects = 0, table = 0;
    // Nodes under each object walked so far; kOnPath while it is walked.
    std::unordered_map<uint64_t, uint64_t> counted;
};

bool startsWith(const char* at, const char* end, const char* text)
{
    const size_t length = std::strlen(text);
    return size_t(end - at) >= length && std::memcmp(at, text, length) == 0;
}

// Position just past `closing` after `at`, or end when there is none.
const char* skipPast(const char* at, const char* end, const char* closing)
{
    const size_t length = std::strlen(closing);
    for (; size_t(end - at) >= length; ++at)
        if (std::memcmp(at, closing, length) == 0)
            return at + length;
    return end;
}

// Element nesting of an XML list: every start tag that does not close
// itself opens a level, every end tag closes one. Comments, processing
// instructions, CDATA and the document type open none. A list nested
// kMaxDepth containers deep has its leaves and the plist element on top.
bool xmlWithinLimits(const char* at, const char* end)
{
    int depth = 0;
    while ((at = static_cast<const char*>(std::memchr(at, '<', size_t(end - at))))) {
        if (startsWith(at, end, "<!--")) {
            at = skipPast(at, end, "-->");
        } else if (startsWith(at, end, "<![CDATA[")) {
            at = skipPast(at, end, "]]>");
        } else if (startsWith(at, end, "<?")) {
            at = skipPast(at, end, "?>");
        } else {
            const char* close = static_cast<const char*>(std::memchr(at, '>', size_t(end - at)));
            if (!close)
                return true;  // cut short: libplist refuses it
            if (at[1] == '/')
                --depth;
            else if (at[1] != '!' && close[-1] != '/' && ++depth > kMaxDepth + 2)
                return false;
            at = close + 1;
        }
    }
    return true;
}

}  // namespace

bool withinParseLimits(const char* bytes, size_t size)
{
    if (size >= kBinaryHeader && std::memcmp(bytes, kBinaryMagic, kBinaryHeader) == 0)
        return BinaryWalk(reinterpret_cast<const unsigned char*>(bytes), size).withinLimits();
    return xmlWithinLimits(bytes, bytes + size);
}

}  // namespace plistlimits
