// EXIF blocks checked before FreeImage reads them. FreeImage's JPEG, WebP and
// PSD decoders read an EXIF block's first directory, and each directory's
// link to the next, without checking that they stay inside the block (a
// first directory announcing more entries than the block holds is read past
// its end), so a damaged or hostile block can crash the process. A file with
// such a block is decoded from a copy without it: the picture is still the
// photo, only the unreadable metadata is lost.
//
// The check asks no more than that: FreeImage itself passes over a value, a
// thumbnail or a further directory that lies past the block's end, which
// happens in real files (a thumbnail cut off at the segment's 64 KB), and
// such a block keeps what can be read of it.
#include <algorithm>
#include <cstring>
#include <set>

#include "engine/image_internal.h"

namespace image_files {

namespace {

constexpr uint16_t kExifDirectoryTag = 0x8769;
constexpr uint16_t kGpsDirectoryTag = 0x8825;
constexpr uint16_t kInteroperabilityDirectoryTag = 0xA005;
constexpr uint16_t kShortType = 3;
constexpr size_t kEntryBytes = 12;
// Far more than any camera writes (IFD0, IFD1, EXIF, GPS, interoperability);
// a longer chain is a forgery.
constexpr size_t kMostDirectories = 64;

class TiffWalk {
public:
    TiffWalk(const unsigned char* data, size_t size) : data(data), size(size) {}

    bool sound()
    {
        if (size < 8)
            return false;
        if (std::memcmp(data, "II*\0", 4) == 0)
            bigEndian = false;
        else if (std::memcmp(data, "MM\0*", 4) == 0)
            bigEndian = true;
        else
            return false;
        // The first directory is read wherever it starts (only one starting
        // past the block's end is passed over): it must lie inside. One
        // that holds nothing readable is lost with the block.
        const uint32_t first = read32(4);
        if (first + uint64_t(2) > size)
            return false;
        pending.push_back(first);
        while (!pending.empty()) {
            const uint64_t offset = pending.back();
            pending.pop_back();
            if (offset >= size || !visited.insert(offset).second)
                continue;  // past the block's end, or reached before: not read again
            if (visited.size() > kMostDirectories || !directorySound(offset))
                return false;
        }
        return true;
    }

private:
    uint16_t read16(uint64_t at) const
    {
        return bigEndian ? readBigEndian16(data + at) : readLittleEndian16(data + at);
    }
    uint32_t read32(uint64_t at) const
    {
        return bigEndian ? readBigEndian32(data + at) : readLittleEndian32(data + at);
    }

    // The directory starting at `offset` inside the block: its count, all its
    // entries and the link to the next directory lie inside too; the
    // directories it points to are queued.
    bool directorySound(uint64_t offset)
    {
        if (offset + 2 > size)
            return false;
        const uint64_t count = read16(offset);
        const uint64_t entries = offset + 2;
        const uint64_t link = entries + count * kEntryBytes;
        if (link + 4 > size)
            return false;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t at = entries + i * kEntryBytes;
            const uint16_t tag = read16(at);
            if (tag == kExifDirectoryTag || tag == kGpsDirectoryTag || tag == kInteroperabilityDirectoryTag)
                pending.push_back(read16(at + 2) == kShortType ? read16(at + 8) : read32(at + 8));
        }
        if (read32(link) != 0)
            pending.push_back(read32(link));
        return true;
    }

    const unsigned char* data;
    size_t size;
    bool bigEndian = false;
    std::vector<uint64_t> pending;
    std::set<uint64_t> visited;
};

}  // namespace

bool exifBlockIsSound(const unsigned char* data, size_t size)
{
    return TiffWalk(data, size).sound();
}

namespace {

std::vector<ByteRange> unsoundJpegSegments(const std::string& filePath)
{
    std::vector<ByteRange> unsound;
    HeaderReader in(filePath);
    std::vector<unsigned char> segment;
    forEachJpegSegment(in, [&](unsigned marker, uint64_t at, unsigned length) {
        if (marker != 0xE1 || length < 2 + sizeof kExifSignature)
            return true;
        segment.resize(length - 2);
        if (!in.read(at + 4, segment.data(), segment.size()))
            return true;  // cut short: libjpeg stops there as well
        if (std::memcmp(segment.data(), kExifSignature, sizeof kExifSignature) == 0 &&
            !exifBlockIsSound(segment.data() + sizeof kExifSignature, segment.size() - sizeof kExifSignature))
            unsound.push_back({at, 2 + uint64_t(length)});
        return true;
    });
    return unsound;
}

// WebP: "RIFF", the size of what follows, "WEBP", then chunks of a four-byte
// name, a little-endian size and the data, padded to an even length. The
// decoder reads an "EXIF" chunk's block only when it starts with "Exif\0\0",
// as a JPEG's segment does; the container's own form, which libwebp,
// ImageMagick and exiftool write, holds the TIFF structure alone, and the
// decoder passed it over: the photo's EXIF was in no result.
struct WebpExifChunks {
    std::vector<ByteRange> unsound;  // whole chunks, to be cut
    std::vector<uint64_t> unmarked;  // offsets of sound chunks without the signature
    uint64_t extendedHeaderAt = 0;
};

WebpExifChunks webpExifChunks(const std::string& filePath)
{
    WebpExifChunks chunks;
    HeaderReader in(filePath);
    const uint64_t end = in.size();
    unsigned char b[8];
    std::vector<unsigned char> chunk;
    for (uint64_t at = 12; at + 8 <= end && in.read(at, b, 8);) {
        const uint64_t size = readLittleEndian32(b + 4);
        if (std::memcmp(b, "VP8X", 4) == 0)
            chunks.extendedHeaderAt = at;
        if (std::memcmp(b, "EXIF", 4) == 0 && size >= sizeof kExifSignature && at + 8 + size <= end) {
            chunk.resize(static_cast<size_t>(size));
            if (in.read(at + 8, chunk.data(), chunk.size())) {
                const bool marked = std::memcmp(chunk.data(), kExifSignature, sizeof kExifSignature) == 0;
                const size_t skip = marked ? sizeof kExifSignature : 0;
                const bool sound = exifBlockIsSound(chunk.data() + skip, chunk.size() - skip);
                if (marked && !sound)
                    chunks.unsound.push_back({at, std::min(8 + size + (size & 1), end - at)});
                else if (!marked && sound && size + sizeof kExifSignature <= kMostExifBlockBytes)
                    chunks.unmarked.push_back(at);
            }
        }
        at += 8 + size + (size & 1);
    }
    return chunks;
}

// PSD: a 26-byte header, the colour mode data and the image resources, each
// section after its big-endian length. A resource: "8BIM", its id, a name
// (a length byte and the characters, padded to an even count), the data's
// big-endian length and the data, padded to an even length. The decoder reads
// resource 1058 as an EXIF block (without the "Exif\0\0" signature), and
// stops the process on resource 1059 (the second EXIF copy) whatever it holds.
constexpr uint16_t kPsdExifResource = 1058;
constexpr uint16_t kPsdSecondExifResource = 1059;

std::vector<ByteRange> unreadablePsdResources(const std::string& filePath, uint64_t& sectionLengthAt)
{
    std::vector<ByteRange> unreadable;
    HeaderReader in(filePath);
    unsigned char b[8];
    sectionLengthAt = 0;
    if (!in.read(26, b, 4))
        return unreadable;
    sectionLengthAt = 26 + 4 + uint64_t(readBigEndian32(b));
    if (!in.read(sectionLengthAt, b, 4))
        return unreadable;
    const uint64_t end = sectionLengthAt + 4 + readBigEndian32(b);
    std::vector<unsigned char> data;
    for (uint64_t at = sectionLengthAt + 4; at + 8 <= end && in.read(at, b, 7);) {
        if (std::memcmp(b, "8BIM", 4) != 0)
            break;  // the decoder stops at a resource it does not know either
        const uint16_t id = readBigEndian16(b + 4);
        const uint64_t nameBytes = (uint64_t(b[6]) + 2) & ~uint64_t(1);
        if (!in.read(at + 6 + nameBytes, b, 4))
            break;
        const uint64_t size = readBigEndian32(b);
        const uint64_t dataAt = at + 6 + nameBytes + 4;
        const uint64_t next = dataAt + size + (size & 1);
        if (next > end)
            break;
        bool drop = id == kPsdSecondExifResource;
        if (id == kPsdExifResource) {
            data.resize(static_cast<size_t>(size));
            drop = !in.read(dataAt, data.data(), data.size()) || !exifBlockIsSound(data.data(), data.size());
        }
        if (drop)
            unreadable.push_back({at, next - at});
        at = next;
    }
    return unreadable;
}

uint64_t totalLength(const std::vector<ByteRange>& ranges)
{
    uint64_t total = 0;
    for (const ByteRange& range : ranges)
        total += range.length;
    return total;
}

}  // namespace

bool withoutUnsoundExif(FREE_IMAGE_FORMAT format, const std::string& filePath, std::vector<unsigned char>& repaired)
{
    repaired.clear();
    if (format == FIF_JPEG) {
        const std::vector<ByteRange> unsound = unsoundJpegSegments(filePath);
        return unsound.empty() || readWithout(filePath, unsound, repaired);
    }
    if (format == FIF_PSD) {
        uint64_t sectionLengthAt = 0;
        const std::vector<ByteRange> unreadable = unreadablePsdResources(filePath, sectionLengthAt);
        if (unreadable.empty())
            return true;
        if (!readWithout(filePath, unreadable, repaired) || repaired.size() < sectionLengthAt + 4)
            return false;
        const uint32_t length = readBigEndian32(repaired.data() + sectionLengthAt);
        putBigEndian32(repaired.data() + sectionLengthAt, static_cast<uint32_t>(length - totalLength(unreadable)));
        return true;
    }
    if (format != FIF_WEBP)
        return true;
    const WebpExifChunks chunks = webpExifChunks(filePath);
    if (chunks.unsound.empty() && chunks.unmarked.empty())
        return true;
    std::vector<unsigned char> kept;
    if (!readWithout(filePath, chunks.unsound, kept) || kept.size() < 12)
        return false;
    // The unmarked chunks get the signature, at their offsets in the copy
    // (after the cuts before them); an even 6 bytes keep the padding.
    repaired.reserve(kept.size() + chunks.unmarked.size() * sizeof kExifSignature);
    size_t copied = 0;
    for (const uint64_t offset : chunks.unmarked) {
        uint64_t cutBefore = 0;
        for (const ByteRange& range : chunks.unsound)
            if (range.offset < offset)
                cutBefore += range.length;
        const size_t at = static_cast<size_t>(offset - cutBefore);
        repaired.insert(repaired.end(), kept.begin() + static_cast<std::ptrdiff_t>(copied),
                        kept.begin() + static_cast<std::ptrdiff_t>(at + 8));
        putLittleEndian32(repaired.data() + repaired.size() - 4,
                          readLittleEndian32(kept.data() + at + 4) + static_cast<uint32_t>(sizeof kExifSignature));
        repaired.insert(repaired.end(), std::begin(kExifSignature), std::end(kExifSignature));
        copied = at + 8;
    }
    repaired.insert(repaired.end(), kept.begin() + static_cast<std::ptrdiff_t>(copied), kept.end());
    // The container's size and the extended header's EXIF flag follow the
    // chunks that are left (the header comes before any EXIF chunk).
    putLittleEndian32(repaired.data() + 4, static_cast<uint32_t>(repaired.size() - 8));
    if (chunks.unmarked.empty() && chunks.extendedHeaderAt != 0 && chunks.extendedHeaderAt + 8 < repaired.size())
        repaired[chunks.extendedHeaderAt + 8] &= static_cast<unsigned char>(~0x08u);
    return true;
}

bool readWithout(const std::string& filePath, const std::vector<ByteRange>& cut, std::vector<unsigned char>& out)
{
    HeaderReader in(filePath);
    const uint64_t size = in.size();
    out.clear();
    out.reserve(static_cast<size_t>(size));
    uint64_t at = 0;
    auto copyUpTo = [&](uint64_t end) {
        if (end <= at)
            return true;
        const size_t kept = out.size();
        out.resize(kept + static_cast<size_t>(end - at));
        return in.read(at, out.data() + kept, static_cast<size_t>(end - at));
    };
    for (const ByteRange& range : cut) {
        if (!copyUpTo(std::min(range.offset, size)))
            return false;
        at = std::max(at, std::min(range.offset + range.length, size));
    }
    return copyUpTo(size) && !out.empty();
}

}  // namespace image_files
