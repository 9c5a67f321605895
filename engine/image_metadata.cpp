// The metadata and profile a saved file carries: the source's metadata with
// its orientation set to upright where the pixels were turned on decoding.
#include <cctype>
#include <cstring>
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
            const bool turned = mainOrientation(destination) > 1 || turnedOrientation > 1;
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
