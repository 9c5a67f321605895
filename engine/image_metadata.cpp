// The metadata and profile a saved file carries: the source's metadata with
// its orientation set to upright where the pixels were turned on decoding.
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/ImageHandler.h"
#include "engine/image_internal.h"

using namespace image_files;

bool image_files::readMainOrientation(FIBITMAP* bitmap, uint16_t& value)
{
    FITAG* tag = nullptr;
    if (!FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", &tag) || !tag)
        return false;
    if (FreeImage_GetTagType(tag) != FIDT_SHORT || FreeImage_GetTagCount(tag) < 1 || !FreeImage_GetTagValue(tag))
        return false;
    value = *static_cast<const uint16_t*>(FreeImage_GetTagValue(tag));
    return true;
}

namespace {

// The EXIF orientation (1 to 8), or 0 when the bitmap has none.
int mainOrientation(FIBITMAP* bitmap)
{
    uint16_t value = 0;
    return readMainOrientation(bitmap, value) && value >= 1 && value <= 8 ? value : 0;
}

bool setMainOrientation(FIBITMAP* bitmap, uint16_t value)
{
    FITAG* tag = nullptr;
    if (!FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", &tag) || !tag)
        return false;
    if (FreeImage_GetTagType(tag) != FIDT_SHORT || FreeImage_GetTagCount(tag) < 1)
        return false;
    FITAG* changed = FreeImage_CloneTag(tag);
    if (!changed)
        return false;
    bool ok = FreeImage_SetTagCount(changed, 1) && FreeImage_SetTagLength(changed, sizeof(value)) &&
              FreeImage_SetTagValue(changed, &value) &&
              FreeImage_SetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", changed);
    FreeImage_DeleteTag(changed);
    return ok;
}

// Replaces a metadata tag of the bitmap by a copy of `tag` holding `value`
// (of the tag's own length).
bool replaceTagValue(FIBITMAP* bitmap, FREE_IMAGE_MDMODEL model, const char* key, FITAG* tag, const void* value)
{
    FITAG* changed = FreeImage_CloneTag(tag);
    if (!changed)
        return false;
    const bool ok = FreeImage_SetTagValue(changed, value) && FreeImage_SetMetadata(model, bitmap, key, changed);
    FreeImage_DeleteTag(changed);
    return ok;
}

// The JPEG writer keeps only the raw EXIF block, so its Orientation entry is
// rewritten as well.
bool setRawOrientation(FIBITMAP* bitmap, uint16_t value)
{
    FITAG* tag = nullptr;
    if (!FreeImage_GetMetadata(FIMD_EXIF_RAW, bitmap, "ExifRaw", &tag) || !tag)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(FreeImage_GetTagValue(tag));
    const size_t length = FreeImage_GetTagLength(tag);
    if (!bytes || length == 0)
        return false;
    std::vector<unsigned char> block(bytes, bytes + length);
    if (!setRawExifOrientation(block.data(), block.size(), value))
        return false;
    return replaceTagValue(bitmap, FIMD_EXIF_RAW, "ExifRaw", tag, block.data());
}

// Adobe software writes the orientation into the XMP packet as well
// (tiff:Orientation, as an attribute or an element) and may read it from
// there. Its digit is rewritten in place, so the packet keeps its length.
bool setXmpOrientation(FIBITMAP* bitmap, char value)
{
    FITAG* tag = nullptr;
    if (!FreeImage_GetMetadata(FIMD_XMP, bitmap, "XMLPacket", &tag) || !tag)
        return false;
    const auto* text = static_cast<const char*>(FreeImage_GetTagValue(tag));
    const size_t length = FreeImage_GetTagLength(tag);
    if (!text || length == 0)
        return false;
    std::string packet(text, length);
    const std::string name = "tiff:Orientation";
    auto skipSpaces = [&](size_t at) {
        while (at < packet.size() && std::strchr(" \t\r\n", packet[at]) && packet[at] != '\0')
            ++at;
        return at;
    };
    bool changed = false;
    for (size_t at = packet.find(name); at != std::string::npos; at = packet.find(name, at + name.size())) {
        if (at > 0 && packet[at - 1] == '/')
            continue;  // a closing tag
        size_t digit = skipSpaces(at + name.size());
        if (digit < packet.size() && packet[digit] == '=') {
            digit = skipSpaces(digit + 1);
            if (digit >= packet.size() || (packet[digit] != '"' && packet[digit] != '\''))
                continue;
            ++digit;
        } else if (digit < packet.size() && packet[digit] == '>') {
            digit = skipSpaces(digit + 1);
        } else {
            continue;
        }
        if (digit + 1 < packet.size() && packet[digit] >= '1' && packet[digit] <= '8' &&
            !std::isdigit(static_cast<unsigned char>(packet[digit + 1]))) {
            packet[digit] = value;
            changed = true;
        }
    }
    if (!changed)
        return false;
    return replaceTagValue(bitmap, FIMD_XMP, "XMLPacket", tag, packet.data());
}

// A copy of the bitmap's raw EXIF block (the signature, then a TIFF
// structure whose offsets count from its header), read and written in the
// block's own byte order; false when the bitmap has no such block.
class RawExif {
public:
    explicit RawExif(FIBITMAP* bitmap) : bitmap_(bitmap)
    {
        if (!FreeImage_GetMetadata(FIMD_EXIF_RAW, bitmap, "ExifRaw", &tag_) || !tag_)
            return;
        const auto* bytes = static_cast<const unsigned char*>(FreeImage_GetTagValue(tag_));
        const size_t length = FreeImage_GetTagLength(tag_);
        if (!bytes || length < kHeader + 8 || std::memcmp(bytes, kExifSignature, kHeader) != 0)
            return;
        little_ = bytes[kHeader] == 'I' && bytes[kHeader + 1] == 'I';
        if (!little_ && !(bytes[kHeader] == 'M' && bytes[kHeader + 1] == 'M'))
            return;
        block_.assign(bytes, bytes + length);
    }
    explicit operator bool() const { return !block_.empty(); }

    // The TIFF structure's bytes.
    size_t size() const { return block_.size() - kHeader; }
    const unsigned char* tiff() const { return block_.data() + kHeader; }
    uint16_t read16(size_t at) const { return little_ ? readLittleEndian16(tiff() + at) : readBigEndian16(tiff() + at); }
    uint32_t read32(size_t at) const { return little_ ? readLittleEndian32(tiff() + at) : readBigEndian32(tiff() + at); }
    void put16(size_t at, uint16_t value)
    {
        unsigned char* p = block_.data() + kHeader + at;
        p[little_ ? 0 : 1] = static_cast<unsigned char>(value & 0xFF);
        p[little_ ? 1 : 0] = static_cast<unsigned char>(value >> 8);
    }
    void put32(size_t at, uint32_t value)
    {
        unsigned char* p = block_.data() + kHeader + at;
        if (little_)
            putLittleEndian32(p, value);
        else
            putBigEndian32(p, value);
    }
    // The 12-byte entry of `id` in the directory at `directory`, or 0.
    size_t findEntry(size_t directory, uint16_t id) const
    {
        if (directory + 2 > size())
            return 0;
        const size_t count = read16(directory);
        for (size_t i = 0; i < count && directory + 2 + 12 * (i + 1) <= size(); ++i)
            if (read16(directory + 2 + 12 * i) == id)
                return directory + 2 + 12 * i;
        return 0;
    }
    // Cuts the TIFF structure to `keep` bytes and appends `data`.
    void replaceTail(size_t keep, const unsigned char* data, size_t length)
    {
        block_.resize(kHeader + keep);
        block_.insert(block_.end(), data, data + length);
    }
    // Makes the copy the bitmap's block, whatever its length now.
    void store()
    {
        FITAG* changed = FreeImage_CloneTag(tag_);
        if (changed && FreeImage_SetTagCount(changed, static_cast<DWORD>(block_.size())) &&
            FreeImage_SetTagLength(changed, static_cast<DWORD>(block_.size())) &&
            FreeImage_SetTagValue(changed, block_.data()))
            FreeImage_SetMetadata(FIMD_EXIF_RAW, bitmap_, "ExifRaw", changed);
        if (changed)
            FreeImage_DeleteTag(changed);
    }

    static constexpr size_t kHeader = sizeof(kExifSignature);

private:
    FIBITMAP* bitmap_;
    FITAG* tag_ = nullptr;
    std::vector<unsigned char> block_;
    bool little_ = false;
};

// The EXIF block's thumbnail (in its second directory: offset and length
// from the block's TIFF header) turned as the pixels were, so that a viewer
// showing it, now that the block says upright, shows it upright too. A
// thumbnail that cannot be read or turned is left as it is.
void turnRawThumbnail(FIBITMAP* bitmap, int orientation)
{
    if (orientation <= 1)
        return;
    RawExif exif(bitmap);
    if (!exif)
        return;
    const size_t n = exif.size();
    const size_t first = exif.read32(4);
    if (first + 2 > n || first + 2 + 12 * size_t(exif.read16(first)) + 4 > n)
        return;
    const size_t second = exif.read32(first + 2 + 12 * size_t(exif.read16(first)));
    if (second == 0 || second + 2 > n || second + 2 + 12 * size_t(exif.read16(second)) > n)
        return;
    constexpr uint16_t kThumbnailOffset = 0x0201, kThumbnailLength = 0x0202, kLong = 4;
    size_t offsetEntry = 0, lengthEntry = 0;
    for (size_t i = 0, count = exif.read16(second); i < count; ++i) {
        const size_t entry = second + 2 + 12 * i;
        if (exif.read16(entry + 2) != kLong || exif.read32(entry + 4) != 1)
            continue;
        if (exif.read16(entry) == kThumbnailOffset)
            offsetEntry = entry;
        else if (exif.read16(entry) == kThumbnailLength)
            lengthEntry = entry;
    }
    if (!offsetEntry || !lengthEntry)
        return;
    const size_t at = exif.read32(offsetEntry + 8), size = exif.read32(lengthEntry + 8);
    if (size == 0 || at > n || size > n - at)
        return;

    FIMEMORY* in = FreeImage_OpenMemory(const_cast<unsigned char*>(exif.tiff() + at), static_cast<DWORD>(size));
    FIBITMAP* thumbnail = in ? FreeImage_LoadFromMemory(FIF_JPEG, in, JPEG_ACCURATE) : nullptr;
    FreeImage_CloseMemory(in);
    if (!thumbnail)
        return;
    FIBITMAP* turned = turnedUpright(thumbnail, orientation);
    FreeImage_Unload(thumbnail);
    if (!turned)
        return;
    FIMEMORY* out = FreeImage_OpenMemory();
    BYTE* encoded = nullptr;
    DWORD encodedSize = 0;
    const bool saved = out && FreeImage_SaveToMemory(FIF_JPEG, turned, out, JPEG_QUALITYGOOD) &&
                       FreeImage_AcquireMemory(out, &encoded, &encodedSize) && encodedSize > 0;
    FreeImage_Unload(turned);
    // The new thumbnail takes the old one's place when that ends the block
    // (where cameras put it), else it follows the block.
    const size_t newAt = at + size == n ? at : n;
    if (saved && RawExif::kHeader + newAt + encodedSize <= kMostExifBlockBytes) {
        exif.replaceTail(newAt, encoded, encodedSize);
        exif.put32(offsetEntry + 8, static_cast<uint32_t>(newAt));
        exif.put32(lengthEntry + 8, encodedSize);
        exif.store();
    }
    FreeImage_CloseMemory(out);
}

// The EXIF directory's PixelXDimension and PixelYDimension (the "Exif image
// width and height") set to the written picture's sides, in the raw block the
// JPEG writer keeps and in the tags read from it: once the pixels are turned
// a quarter, the camera's values give the sensor's sides, crosswise to the
// picture. A value is left as it is where its entry cannot hold the side.
void setPixelDimensions(FIBITMAP* bitmap, uint32_t width, uint32_t height)
{
    constexpr uint16_t kExifDirectory = 0x8769, kPixelX = 0xA002, kPixelY = 0xA003, kShort = 3, kLong = 4;
    auto setModelTag = [&](const char* key, uint32_t value) {
        FITAG* tag = nullptr;
        if (!FreeImage_GetMetadata(FIMD_EXIF_EXIF, bitmap, key, &tag) || !tag || FreeImage_GetTagCount(tag) != 1)
            return;
        const uint16_t narrow = static_cast<uint16_t>(value);
        if (FreeImage_GetTagType(tag) == FIDT_LONG)
            replaceTagValue(bitmap, FIMD_EXIF_EXIF, key, tag, &value);
        else if (FreeImage_GetTagType(tag) == FIDT_SHORT && value <= 0xFFFF)
            replaceTagValue(bitmap, FIMD_EXIF_EXIF, key, tag, &narrow);
    };
    setModelTag("PixelXDimension", width);
    setModelTag("PixelYDimension", height);

    RawExif exif(bitmap);
    if (!exif)
        return;
    const size_t pointer = exif.findEntry(exif.read32(4), kExifDirectory);
    const size_t directory = pointer ? exif.read32(pointer + 8) : 0;
    bool changed = false;
    for (const auto& [id, value] : {std::pair{kPixelX, width}, std::pair{kPixelY, height}}) {
        const size_t entry = directory ? exif.findEntry(directory, id) : 0;
        if (!entry || exif.read32(entry + 4) != 1)
            continue;
        if (exif.read16(entry + 2) == kLong)
            exif.put32(entry + 8, value);
        else if (exif.read16(entry + 2) == kShort && value <= 0xFFFF)
            exif.put16(entry + 8, static_cast<uint16_t>(value));
        else
            continue;
        changed = true;
    }
    if (changed)
        exif.store();
}

}  // namespace

bool setRawExifOrientation(unsigned char* block, size_t size, uint16_t value)
{
    if (!block || size < sizeof(kExifSignature) + 8 ||
        std::memcmp(block, kExifSignature, sizeof(kExifSignature)) != 0)
        return false;
    unsigned char* tiff = block + sizeof(kExifSignature);
    const size_t n = size - sizeof(kExifSignature);
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        little = false;
    else
        return false;
    auto read16 = [&](size_t at) -> uint16_t {
        return little ? uint16_t(tiff[at] | (tiff[at + 1] << 8)) : uint16_t((tiff[at] << 8) | tiff[at + 1]);
    };
    auto read32 = [&](size_t at) -> uint32_t {
        return little ? (uint32_t(tiff[at]) | (uint32_t(tiff[at + 1]) << 8) | (uint32_t(tiff[at + 2]) << 16) |
                         (uint32_t(tiff[at + 3]) << 24))
                      : readBigEndian32(tiff + at);
    };
    if (read16(2) != 42)
        return false;
    const size_t ifd = read32(4);
    if (ifd + 2 > n)
        return false;
    const size_t count = read16(ifd);
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = ifd + 2 + 12 * i;
        if (entry + 12 > n)
            return false;
        if (read16(entry) != kOrientationTag)
            continue;
        if (read16(entry + 2) != 3 /* SHORT */ || read32(entry + 4) < 1)
            return false;
        // A single SHORT sits in the first two bytes of the value field.
        if (little) {
            tiff[entry + 8] = static_cast<unsigned char>(value & 0xff);
            tiff[entry + 9] = static_cast<unsigned char>(value >> 8);
        } else {
            tiff[entry + 8] = static_cast<unsigned char>(value >> 8);
            tiff[entry + 9] = static_cast<unsigned char>(value & 0xff);
        }
        return true;
    }
    return false;
}

bool ImageHandler::SaveImageICC(std::string& errorText)
{
    output.release();
    if (!destination) {
        errorText = kNoImageData;
        return false;
    }
    if (source) {
        if (!FreeImage_CloneMetadata(destination, source)) {
            errorText = "Failed to store metadata into image";
            return false;
        }
        // The decoder has already turned the pixels upright: they are written
        // as they are and the file says so.
        // The XMP copy changes only when the EXIF tag had the decoder turn
        // them; an XMP orientation the decoder did not act on stays as it was.
        if (sourceTurnedUpright) {
            const int turnedBy = turnedOrientation > 1 ? turnedOrientation : mainOrientation(destination);
            const bool turned = turnedBy > 1;
            turnRawThumbnail(destination, turnedBy);
            if (turnedBy >= 5)  // turned a quarter: the sides swapped
                setPixelDimensions(destination, FreeImage_GetWidth(destination), FreeImage_GetHeight(destination));
            setMainOrientation(destination, 1);
            setRawOrientation(destination, 1);
            if (turned)
                setXmpOrientation(destination, '1');
        }
    }
    if (iccProfileData && iccProfileSize > 0 &&
        !FreeImage_CreateICCProfile(destination, iccProfileData, static_cast<long>(iccProfileSize))) {
        errorText = "Failed to store the colour profile into image";
        return false;
    }
    writerFlags = format == FIF_JPEG ? JPEG_QUALITYSUPERB : (format == FIF_TIFF ? TIFF_LZW : 0);
    return true;
}
