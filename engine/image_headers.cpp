// Image file headers read without decoding: the size a file declares and a
// JPEG's marker segments.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/image_internal.h"

namespace image_files {

namespace {

// The GIF decoder allocates the first frame at its own size, found after the
// colour table and any extension blocks.
bool gifDeclaredSize(HeaderReader& in, DeclaredSize& size)
{
    unsigned char b[9];
    if (!in.read(10, b, 1))
        return false;
    uint64_t at = 13 + ((b[0] & 0x80) ? 3u * (2u << (b[0] & 7)) : 0u);
    while (in.read(at, b, 1)) {
        if (b[0] == 0x2C) {
            if (!in.read(at + 5, b, 4))
                return false;
            size = {readLittleEndian16(b), readLittleEndian16(b + 2)};
            return true;
        }
        if (b[0] != 0x21)
            return false;
        at += 2;  // introducer and label, then data blocks up to an empty one
        while (in.read(at, b, 1) && b[0] != 0)
            at += 1 + b[0];
        at += 1;
    }
    return false;
}

// IFF: the BMHD chunk of a FORM ILBM/PBM holds the picture's width and height.
bool iffDeclaredSize(HeaderReader& in, DeclaredSize& size)
{
    unsigned char b[8];
    for (uint64_t at = 12; in.read(at, b, 8);) {
        const uint32_t length = readBigEndian32(b + 4);
        if (std::memcmp(b, "BMHD", 4) == 0) {
            if (!in.read(at + 8, b, 4))
                return false;
            size = {readBigEndian16(b), readBigEndian16(b + 2)};
            return true;
        }
        at += 8 + uint64_t(length) + (length & 1);
    }
    return false;
}

// The frame header (SOF0 to SOF15 but DHT, JPG and DAC): length, precision,
// height, width, components. FreeImage reads any colour JPEG as 24-bit RGB
// when it is not asked for CMYK.
bool jpegDeclaredSize(HeaderReader& in, DeclaredSize& size)
{
    bool found = false;
    forEachJpegSegment(in, [&](unsigned marker, uint64_t at, unsigned length) {
        if (marker < 0xC0 || marker > 0xCF || marker == 0xC4 || marker == 0xC8 || marker == 0xCC)
            return true;
        unsigned char b[5];
        found = length >= 8 && in.read(at + 5, b, 5);
        if (found)
            size = {readBigEndian16(b + 2), readBigEndian16(b), b[4] == 1 ? 8u : 24u, (marker & 3) == 2};
        return false;
    });
    return found;
}

}  // namespace

// False when the header cannot be read; the decoder then rejects the file itself.
bool declaredSize(FREE_IMAGE_FORMAT format, const std::string& filePath, DeclaredSize& size)
{
    HeaderReader in(filePath);
    unsigned char b[20];
    switch (format) {
    case FIF_GIF:
        return gifDeclaredSize(in, size);
    case FIF_SGI:  // magic, storage, bytes per channel, dimension, x size, y size
        if (!in.read(0, b, 10))
            return false;
        size = {readBigEndian16(b + 6), readBigEndian16(b + 8)};
        return true;
    case FIF_DDS:  // "DDS ", header size, flags, height, width
        if (!in.read(0, b, 20))
            return false;
        size = {readLittleEndian32(b + 16), readLittleEndian32(b + 12)};
        return true;
    case FIF_IFF:
        return iffDeclaredSize(in, size);
    case FIF_JPEG:
        return jpegDeclaredSize(in, size);
    default:
        return false;
    }
}

unsigned gifFrameCount(const std::string& filePath)
{
    // Read straight through, skipping the data by the stream's own buffer: an
    // animation of a hundred megabytes is a million data blocks.
    std::ifstream in(filePath, std::ios::binary);
    unsigned char b[10];
    auto read = [&](size_t count) {
        return static_cast<bool>(in.read(reinterpret_cast<char*>(b), static_cast<std::streamsize>(count)));
    };
    auto skipTable = [&](unsigned flags) {
        if (flags & 0x80)
            in.ignore(3 * (2 << (flags & 7)));
    };
    // The screen descriptor, whose flags say whether a colour table follows.
    if (!read(6) || !read(7))
        return 0;
    skipTable(b[4]);
    // Then pictures (a descriptor, its own colour table, the code size, then
    // data blocks up to an empty one) and extensions (a label, then data
    // blocks), up to the trailer.
    unsigned frames = 0;
    while (read(1) && b[0] != 0x3B) {
        if (b[0] == 0x2C) {
            if (!read(9))
                break;
            ++frames;
            skipTable(b[8]);
        } else if (b[0] != 0x21) {
            break;
        }
        if (!read(1))  // the code size or the label
            break;
        while (read(1) && b[0] != 0)
            in.ignore(b[0]);
    }
    return frames;
}

unsigned webpFrameCount(const std::string& filePath)
{
    // RIFF, its size, WEBP, then chunks (a tag, a size, the data padded to
    // an even length); an animation's frames are its ANMF chunks.
    HeaderReader in(filePath);
    unsigned char b[8];
    if (!in.read(0, b, 4) || std::memcmp(b, "RIFF", 4) != 0)
        return 0;
    unsigned frames = 0;
    for (uint64_t at = 12; in.read(at, b, 8);) {
        const uint32_t length = readLittleEndian32(b + 4);
        if (std::memcmp(b, "ANMF", 4) == 0)
            ++frames;
        at += 8 + uint64_t(length) + (length & 1);
    }
    return frames;
}

namespace {

// Moves `at` to the next 0xFF byte before `end`; false when there is none.
bool skipToNextFF(HeaderReader& in, uint64_t end, uint64_t& at)
{
    unsigned char chunk[4096];
    while (at < end) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, end - at));
        if (!in.read(at, chunk, count))
            return false;
        if (const void* found = std::memchr(chunk, 0xFF, count)) {
            at += static_cast<uint64_t>(static_cast<const unsigned char*>(found) - chunk);
            return true;
        }
        at += count;
    }
    return false;
}

}  // namespace

uint64_t forEachJpegSegment(HeaderReader& in, const JpegSegmentVisit& visit)
{
    unsigned char b[4];
    if (!in.read(0, b, 2) || b[0] != 0xFF || b[1] != 0xD8)
        return 0;
    // Marker segments up to the first scan: 0xFF, the marker, then a length
    // that counts itself. Like libjpeg, stray bytes between segments (and
    // 0xFF 0x00) are passed over to the next 0xFF: a segment found only past
    // them is still one the decoder reads.
    const uint64_t end = in.size();
    for (uint64_t at = 2; in.read(at, b, 2);) {
        if (b[0] != 0xFF) {
            if (!skipToNextFF(in, end, at))
                return 0;
            continue;
        }
        const unsigned marker = b[1];
        if (marker == 0xFF) {  // fill byte
            at += 1;
            continue;
        }
        if (marker == 0x00) {
            at += 2;
            continue;
        }
        if (marker == 0xDA)
            return at;
        if (marker == 0xD9)
            return 0;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (!in.read(at + 2, b, 2))
            return 0;
        const unsigned length = readBigEndian16(b);
        if (length < 2 || !visit(marker, at, length))
            return 0;
        at += 2 + uint64_t(length);
    }
    return 0;
}

namespace {

// A file's bytes read front to back through a window of them.
class ForwardBytes {
public:
    explicit ForwardBytes(HeaderReader& in) : in(in), end(in.size()), window(size_t(1) << 18) {}

    // The byte at `offset`, or -1 past the end.
    int at(uint64_t offset)
    {
        return inWindow(offset) ? window[static_cast<size_t>(offset - start)] : -1;
    }

    // The offset of the next 0xFF byte from `offset` on, or the end.
    uint64_t nextFF(uint64_t offset)
    {
        while (inWindow(offset)) {
            const unsigned char* from = window.data() + (offset - start);
            const size_t left = filled - static_cast<size_t>(offset - start);
            if (const void* found = std::memchr(from, 0xFF, left))
                return offset + static_cast<uint64_t>(static_cast<const unsigned char*>(found) - from);
            offset += left;
        }
        return end;
    }

private:
    bool inWindow(uint64_t offset)
    {
        if (offset >= start && offset - start < filled)
            return true;
        filled = 0;
        if (offset >= end)
            return false;
        const size_t count = static_cast<size_t>(std::min<uint64_t>(window.size(), end - offset));
        if (!in.read(offset, window.data(), count))
            return false;
        start = offset;
        filled = count;
        return true;
    }

    HeaderReader& in;
    uint64_t end;
    std::vector<unsigned char> window;
    uint64_t start = 0;
    size_t filled = 0;
};

// Whether a JPEG holds only scans and what they need (Huffman and
// quantisation tables, restart intervals, line counts) from its first scan
// (the 0xFF of its header at `at`) up to its end of picture or the file's
// end. libjpeg finds a marker in the scans' coded data wherever 0xFF is
// followed by a byte other than 0 (a stuffed 0xFF), a fill 0xFF or a
// restart marker, and reads every segment it finds.
bool onlyScansFollow(HeaderReader& in, uint64_t at)
{
    ForwardBytes bytes(in);
    for (uint64_t next = at;;) {
        const uint64_t mark = bytes.nextFF(next);
        const int marker = bytes.at(mark + 1);
        if (marker < 0 || marker == 0xD9)
            return true;
        if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7)) {
            next = mark + 2;
        } else if (marker == 0xFF) {
            next = mark + 1;
        } else if (marker == 0xDA || marker == 0xC4 || marker == 0xDB || marker == 0xDD || marker == 0xDC) {
            const int high = bytes.at(mark + 2);
            const int low = bytes.at(mark + 3);
            if (high < 0 || low < 0)
                return true;
            next = mark + 2 + unsigned((high << 8) | low);
        } else {
            return false;
        }
    }
}

// The most blocks libjpeg takes in one unit of a scan over several
// components; a progressive JPEG may hold more in a frame whose scans each
// take one component.
constexpr unsigned kMostBlocksInScanUnit = 10;

}  // namespace

bool jpegHeaderInOneScan(HeaderReader& in, std::vector<unsigned char>& stream)
{
    stream.clear();
    std::vector<unsigned char> header{0xFF, 0xD8};
    std::vector<unsigned char> components;  // the frame's component identifiers
    bool framed = false;
    bool readable = true;
    const uint64_t firstScan = forEachJpegSegment(in, [&](unsigned marker, uint64_t at, unsigned length) {
        const size_t begin = header.size();
        header.resize(begin + 2 + length);
        unsigned char* segment = header.data() + begin;
        readable = in.read(at, segment, 2 + length);
        if (!readable || marker < 0xC0 || marker > 0xCF || marker == 0xC4 || marker == 0xC8 || marker == 0xCC)
            return readable;
        // The frame header: length, precision, height, width, components,
        // then for each its identifier, sampling factors and table.
        const unsigned count = length >= 8 ? segment[9] : 0;
        readable = !framed && marker == 0xC2 && count >= 1 && count <= 4 && length == 8 + 3 * count;
        unsigned blocks = 0;
        for (unsigned c = 0; readable && c < count; ++c) {
            components.push_back(segment[10 + 3 * c]);
            blocks += (segment[11 + 3 * c] >> 4) * (segment[11 + 3 * c] & 15);
        }
        readable = readable && (count == 1 || blocks <= kMostBlocksInScanUnit);
        segment[1] = 0xC0;  // baseline sequential
        framed = true;
        return readable;
    });
    if (!readable || !framed || firstScan == 0 || !onlyScansFollow(in, firstScan))
        return false;
    // Huffman tables 0 for the DC and the AC coefficients, which the scan
    // header names: each a single code of one bit (the counts of codes by
    // length, then the symbol 0). No coded data follows the scan header.
    header.insert(header.end(), {0xFF, 0xC4, 0, 2 + 2 * (1 + 16 + 1)});
    for (const unsigned char tableClass : {0x00, 0x10}) {
        header.insert(header.end(), {tableClass, 1});
        header.insert(header.end(), 15 + 1, 0);
    }
    const auto count = static_cast<unsigned char>(components.size());
    const unsigned scanLength = 6 + 2 * count;
    header.insert(header.end(), {0xFF, 0xDA, 0, static_cast<unsigned char>(scanLength), count});
    for (const unsigned char id : components)
        header.insert(header.end(), {id, 0x00});
    header.insert(header.end(), {0, 63, 0, 0xFF, 0xD9});
    stream.swap(header);
    return true;
}

bool withPlainBmpHeader(const std::string& filePath, std::vector<unsigned char>& copy)
{
    copy.clear();
    HeaderReader in(filePath);
    unsigned char b[34];
    if (!in.read(0, b, sizeof b))
        return true;
    constexpr uint32_t kFileHeader = 14;
    constexpr uint32_t kPlainHeader = 40;
    const uint32_t header = readLittleEndian32(b + 14);
    if (header != 108 && header != 124)
        return true;
    // The colour masks of BI_BITFIELDS (three) and BI_ALPHABITFIELDS (four)
    // come first after the plain part, where a plain header's masks follow it.
    const uint32_t compression = readLittleEndian32(b + 30);
    const uint32_t masks = compression == 3 ? 12 : compression == 6 ? 16 : 0;
    const uint32_t pixelsAt = readLittleEndian32(b + 10);
    const ByteRange later{kFileHeader + kPlainHeader + masks, header - kPlainHeader - masks};
    if (pixelsAt < kFileHeader + header)
        return true;
    if (!readWithout(filePath, {later}, copy) || copy.size() < kFileHeader + kPlainHeader)
        return false;
    putLittleEndian32(copy.data() + 2, static_cast<uint32_t>(copy.size()));
    putLittleEndian32(copy.data() + 10, pixelsAt - static_cast<uint32_t>(later.length));
    putLittleEndian32(copy.data() + 14, kPlainHeader);
    return true;
}

namespace {

// Where the end of line that ends the last row of an RLE8 BMP's picture
// (`bytes` from the pixels on, `height` rows) stands right before the end of
// the picture; npos when it does not. The stream is walked code by code:
// runs, absolute stretches padded to a whole word, moves and line ends.
size_t finalEndOfLine(const unsigned char* bytes, size_t size, int64_t height)
{
    int64_t row = 0;
    for (size_t at = 0; at + 1 < size;) {
        if (bytes[at] != 0) {  // a run: count, index
            at += 2;
            continue;
        }
        const unsigned code = bytes[at + 1];
        if (code == 1)  // end of the picture
            return std::string::npos;
        if (code == 0) {  // end of line
            if (++row == height)
                return at + 3 < size && bytes[at + 2] == 0 && bytes[at + 3] == 1 ? at : std::string::npos;
            at += 2;
        } else if (code == 2) {  // a move right and up
            if (at + 3 >= size)
                return std::string::npos;
            row += bytes[at + 3];
            at += 4;
        } else {  // absolute: `code` indices, padded to a whole word
            at += 2 + code + (code & 1);
        }
    }
    return std::string::npos;
}

}  // namespace

bool withRle8EndOfPicture(const std::string& filePath, std::vector<unsigned char>& copy)
{
    unsigned char b[34];
    if (copy.empty()) {
        HeaderReader in(filePath);
        if (!in.read(0, b, sizeof b))
            return true;
    } else if (copy.size() >= sizeof b) {
        std::memcpy(b, copy.data(), sizeof b);
    } else {
        return true;
    }
    const uint32_t header = readLittleEndian32(b + 14);
    const auto height = static_cast<int32_t>(readLittleEndian32(b + 22));
    constexpr uint32_t kRle8 = 1;
    if (header < 40 || readLittleEndian16(b + 28) != 8 || readLittleEndian32(b + 30) != kRle8 || height <= 0)
        return true;
    const bool readHere = copy.empty();
    if (readHere && !readWithout(filePath, {}, copy))
        return false;
    const uint32_t pixelsAt = readLittleEndian32(copy.data() + 10);
    const size_t endOfLine = pixelsAt < copy.size()
                                 ? finalEndOfLine(copy.data() + pixelsAt, copy.size() - pixelsAt, height)
                                 : std::string::npos;
    if (endOfLine != std::string::npos)
        copy[pixelsAt + endOfLine + 1] = 1;  // the end of the picture; the one after it is not read
    else if (readHere)
        copy.clear();
    return true;
}

bool jpegHasAdobeMarker(const std::string& filePath)
{
    HeaderReader in(filePath);
    bool found = false;
    // libjpeg takes an APP14 segment of at least 12 bytes after its length
    // whose data starts "Adobe".
    forEachJpegSegment(in, [&](unsigned marker, uint64_t at, unsigned length) {
        unsigned char b[5];
        found = marker == 0xEE && length >= 2 + 12 && in.read(at + 4, b, 5) && std::memcmp(b, "Adobe", 5) == 0;
        return !found;
    });
    return found;
}

}  // namespace image_files
