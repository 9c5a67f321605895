// Turning the engine's RGBA float output into a bitmap of the target format
// and writing it without ever leaving a half-written file under the target's
// name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "engine/ImageHandler.h"
#include "engine/image_internal.h"
#include "engine/output_folder.h"
#include "platform/large_buffer.h"
#include "platform/parallel.h"

using namespace image_files;

namespace {

// trunc(v * scale) clamped to 0..scale; not-a-number gives 0.
inline unsigned quantise(float v, float scale)
{
    const float x = v * scale;
    if (!(x > 0.0f))
        return 0;
    if (x >= scale)
        return static_cast<unsigned>(scale);
    return static_cast<unsigned>(x);
}

// One output row (`stride` floats a pixel, RGBA first) into a bitmap row of
// the layout PrepareDataForSaving makes: RGB(A)16 for TIFF (and for the PNG of
// a photo of more than 8 bits a channel), else 8-bit BGR(A) or, one byte a
// pixel, grey.
// With `photoAlpha` (the photo's transparency for this row, 0 to 65535) the
// alpha comes from there instead of the fourth channel.
void convertRow(const float* in, size_t stride, size_t width, BYTE* row, bool sixteen, size_t bytes,
                bool withAlpha, const uint16_t* photoAlpha)
{
    if (sixteen && withAlpha) {
        auto* px = reinterpret_cast<FIRGBA16*>(row);
        for (size_t x = 0; x < width; ++x, in += stride) {
            px[x].red = static_cast<WORD>(quantise(in[0], 65535.0f));
            px[x].green = static_cast<WORD>(quantise(in[1], 65535.0f));
            px[x].blue = static_cast<WORD>(quantise(in[2], 65535.0f));
            px[x].alpha = photoAlpha ? photoAlpha[x] : static_cast<WORD>(quantise(in[3], 65535.0f));
        }
    } else if (sixteen) {
        auto* px = reinterpret_cast<FIRGB16*>(row);
        for (size_t x = 0; x < width; ++x, in += stride) {
            px[x].red = static_cast<WORD>(quantise(in[0], 65535.0f));
            px[x].green = static_cast<WORD>(quantise(in[1], 65535.0f));
            px[x].blue = static_cast<WORD>(quantise(in[2], 65535.0f));
        }
    } else if (bytes == 1) {
        // The luma FreeImage's own grey conversion gives of the colour bytes
        // (Rec. 709 weights, rounded), so that a grey pixel keeps its value:
        // the luma of the floats, truncated, lost a level for some greys.
        for (size_t x = 0; x < width; ++x, in += stride) {
            const float r = static_cast<float>(quantise(in[0], 255.0f));
            const float g = static_cast<float>(quantise(in[1], 255.0f));
            const float b = static_cast<float>(quantise(in[2], 255.0f));
            row[x] = static_cast<BYTE>(0.2126f * r + 0.7152f * g + 0.0722f * b + 0.5f);
        }
    } else {
        for (size_t x = 0; x < width; ++x, in += stride) {
            BYTE* px = row + x * bytes;
            px[FI_RGBA_RED] = static_cast<BYTE>(quantise(in[0], 255.0f));
            px[FI_RGBA_GREEN] = static_cast<BYTE>(quantise(in[1], 255.0f));
            px[FI_RGBA_BLUE] = static_cast<BYTE>(quantise(in[2], 255.0f));
            if (bytes == 4)
                px[FI_RGBA_ALPHA] = photoAlpha ? static_cast<BYTE>((photoAlpha[x] + 128) / 257)
                                    : withAlpha ? static_cast<BYTE>(quantise(in[3], 255.0f))
                                                : 255;
        }
    }
}

std::string parentFolder(const std::string& filePath)
{
    const size_t slash = filePath.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return filePath.substr(0, slash);
}

std::string baseName(const std::string& filePath)
{
    const size_t slash = filePath.rfind('/');
    return slash == std::string::npos ? filePath : filePath.substr(slash + 1);
}

// Mode for a new file: 0666 less the process's umask, read without changing it.
mode_t newFileMode()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return 0644;
}

// FreeImage's writers do not all check their writes; every short write is
// noticed here so that a full disk never passes for a saved file.
struct WriteTarget {
    FILE* file;
    bool failed;
    int error = 0;  // the system's reason for the first failed write, when it gave one
    FreeImageIO io{&WriteTarget::read, &WriteTarget::write, &WriteTarget::seek, &WriteTarget::tell};

    void fail()
    {
        if (!failed)
            error = errno;
        failed = true;
    }

    static unsigned DLL_CALLCONV read(void* buffer, unsigned size, unsigned count, fi_handle handle)
    {
        return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<WriteTarget*>(handle)->file));
    }
    static unsigned DLL_CALLCONV write(void* buffer, unsigned size, unsigned count, fi_handle handle)
    {
        auto* target = static_cast<WriteTarget*>(handle);
        const size_t done = std::fwrite(buffer, size, count, target->file);
        if (done != count)
            target->fail();
        return static_cast<unsigned>(done);
    }
    // A seek writes out what the stream holds: on a full disk that write is
    // where a TIFF's strips are lost, as the TIFF writer seeks before each
    // one and does not look at the answer.
    static int DLL_CALLCONV seek(fi_handle handle, long offset, int origin)
    {
        auto* target = static_cast<WriteTarget*>(handle);
        const int result = std::fseek(target->file, offset, origin);
        if (result != 0)
            target->fail();
        return result;
    }
    static long DLL_CALLCONV tell(fi_handle handle) { return std::ftell(static_cast<WriteTarget*>(handle)->file); }
};

// Whether FreeImage has a working writer for `format`: it lists JPEG XR as
// writable, but that writer fails on every bitmap here ("Invalid instruction").
bool hasWriter(FREE_IMAGE_FORMAT format)
{
    return FreeImage_FIFSupportsWriting(format) && format != FIF_JXR;
}

bool greymap(FREE_IMAGE_FORMAT format) { return format == FIF_PGM || format == FIF_PGMRAW; }

// A bitmap (PBM) holds black and white only: none of a photo's tones, so
// nothing of its retouch, would be in it.
bool bitmapOnly(FREE_IMAGE_FORMAT format) { return format == FIF_PBM || format == FIF_PBMRAW; }

// Bits a pixel of an 8-bit result: PNG keeps alpha, a greymap (PGM) is grey,
// as its writer makes a greymap only of a grey bitmap.
int resultBits(FREE_IMAGE_FORMAT format) { return format == FIF_PNG ? 32 : greymap(format) ? 8 : 24; }

// Whether FreeImage writes the layout the saver makes for `format` (see
// PrepareDataForSaving): it writes nothing (or garbage) for a layout the
// format cannot hold, so this is checked before anything is converted.
bool writableAs(FREE_IMAGE_FORMAT format, bool withAlpha)
{
    if (!hasWriter(format) || bitmapOnly(format))
        return false;
    if (format == FIF_TIFF)
        return FreeImage_FIFSupportsExportType(format, withAlpha ? FIT_RGBA16 : FIT_RGB16);
    return FreeImage_FIFSupportsExportType(format, FIT_BITMAP) &&
           FreeImage_FIFSupportsExportBPP(format, resultBits(format));
}

// Why FreeImage's writer for `format` cannot write a picture of width x
// height ("" when it can): the sizes it refuses, and for TGA the ones its
// 16-bit header fields cannot hold. Known from the photo's size, so a host
// can refuse the result before the photo is retouched. A result has the
// photo's size, or that size turned a quarter (its orientation), which no
// limit here tells apart.
std::string sizeRefusal(FREE_IMAGE_FORMAT format, int width, int height)
{
    const int longer = std::max(width, height);
    const int shorter = std::min(width, height);
    const char* name = FreeImage_GetFormatFromFIF(format);
    std::string limit;
    if (format == FIF_ICO && (width != height || shorter < 16 || longer > 256))
        limit = " files hold only square pictures of 16 to 256 pixels a side";
    else if ((format == FIF_J2K || format == FIF_JP2) && shorter < 32)
        limit = " files need at least 32 pixels a side";
    else if (format == FIF_WEBP && longer > 16383)
        limit = " files hold at most 16383 pixels a side";
    else if ((format == FIF_JPEG || format == FIF_JNG) && longer > 65500)
        limit = " files hold at most 65500 pixels a side";
    else if (format == FIF_TARGA && longer > 65535)
        limit = " files hold at most 65535 pixels a side";
    if (limit.empty())
        return "";
    return std::string(name ? name : "These") + limit + "; this picture is " + std::to_string(width) + " x " +
           std::to_string(height);
}

// The usual extension of every format the saver can write, as ".png, .jpg, ...".
std::string writableFormats(bool withAlpha)
{
    std::string list;
    std::vector<std::string> named;
    for (int i = 0; i < FreeImage_GetFIFCount(); ++i) {
        const auto format = static_cast<FREE_IMAGE_FORMAT>(i);
        const char* extensions = FreeImage_GetFIFExtensionList(format);
        if (!extensions || !*extensions || !writableAs(format, withAlpha))
            continue;
        const std::string all = extensions;
        const std::string extension = "." + all.substr(0, all.find(','));
        // Plain and raw PBM, PGM and PPM are separate formats with one extension.
        if (std::find(named.begin(), named.end(), extension) != named.end())
            continue;
        named.push_back(extension);
        list += (list.empty() ? "" : ", ") + extension;
    }
    return list;
}

// Temporary names beside a target: "." + target name + "." + the writing
// process's id in hex + "." + six letters. The id tells a stale name (its
// writer gone, killed during a save) from one another save is still writing.
constexpr size_t kTemporarySuffix = 1 + 8 + 1 + 6;

std::string temporaryPrefix(int folder, const std::string& name)
{
    // A target name near the folder's limit gets a shortened temporary one,
    // as the target itself still fits.
    const long nameMax = fpathconf(folder, _PC_NAME_MAX);
    const size_t limit = nameMax > long(kTemporarySuffix + 2) ? static_cast<size_t>(nameMax) : size_t(255);
    return "." + name.substr(0, limit - 1 - kTemporarySuffix) + ".";
}

std::string temporaryName(const std::string& prefix)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937 random{std::random_device{}()};
    static std::mutex randomMutex;
    char pid[16];
    std::snprintf(pid, sizeof(pid), "%x.", static_cast<unsigned>(getpid()));
    std::string name = prefix + pid;
    std::lock_guard<std::mutex> lock(randomMutex);
    for (int i = 0; i < 6; ++i)
        name += letters[random() % (sizeof(letters) - 1)];
    return name;
}

// Removes the temporary names of this target that saves of processes no
// longer running left behind (only plain files of this user).
void removeStaleTemporaries(int folder, const std::string& prefix)
{
    const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* entries = fdopendir(listing);
    if (!entries) {
        close(listing);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string rest = name.substr(prefix.size());
        char* end = nullptr;
        const unsigned long pid = std::strtoul(rest.c_str(), &end, 16);
        const size_t digits = static_cast<size_t>(end - rest.c_str());
        if (digits == 0 || digits > 8 || rest.size() != digits + 7 || rest[digits] != '.' || pid == 0 ||
            pid > static_cast<unsigned long>(INT_MAX) || static_cast<pid_t>(pid) == getpid())
            continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        struct stat st {};
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid())
            stale.push_back(name);
    }
    closedir(entries);
    for (const std::string& name : stale)
        unlinkat(folder, name.c_str(), 0);
}

// Gives the unnamed file `fd` the name `name` in `folder`; fails with EEXIST
// when the name is taken.
bool linkUnnamed(int fd, int folder, const std::string& name)
{
    char self[32];
    std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    // Without /proc only a privileged process can link by descriptor.
    return linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
}

// The file being written: unnamed (O_TMPFILE) where the filesystem offers it,
// so that a save killed midway leaves nothing; else under a temporary name.
struct TemporaryFile {
    int fd = -1;
    std::string name;  // empty while unnamed
};

TemporaryFile createTemporary(int folder, const std::string& prefix, std::string& reason)
{
    TemporaryFile file;
    file.fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file.fd >= 0)
        return file;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName(prefix);
        file.fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd >= 0) {
            file.name = name;
            return file;
        }
        if (errno != EEXIST)
            break;
    }
    reason = std::strerror(errno);
    return file;
}

// The most EXIF bytes FreeImage's JPEG writer puts into one segment: it
// writes a longer block in pieces of this size, and readers take the pieces
// after the first (which lack the "Exif" mark) for unknown segments, so the
// end of the block (often its thumbnail) is lost.
constexpr DWORD kFreeImageExifPiece = 65504;

// The bitmap's raw EXIF block when it is too long for FreeImage's JPEG
// writer and short enough for one segment; null otherwise.
FITAG* exifTooLongForTheWriter(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap)
{
    FITAG* tag = nullptr;
    if (format != FIF_JPEG || !FreeImage_GetMetadata(FIMD_EXIF_RAW, bitmap, "ExifRaw", &tag) || !tag)
        return nullptr;
    const DWORD length = FreeImage_GetTagLength(tag);
    return length > kFreeImageExifPiece && length <= kMostExifBlockBytes && FreeImage_GetTagValue(tag) ? tag : nullptr;
}

// Writes the bitmap as FreeImage_SaveToHandle does; a JPEG whose EXIF block
// FreeImage would cut into pieces is encoded without it, and the block goes
// in as one segment where FreeImage puts it: after the SOI and the JFIF
// segment.
bool saveToHandle(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap, FreeImageIO& io, fi_handle handle, int flags)
{
    FITAG* exif = exifTooLongForTheWriter(format, bitmap);
    if (!exif)
        return FreeImage_SaveToHandle(format, bitmap, &io, handle, flags);
    FITAG* block = FreeImage_CloneTag(exif);
    if (!block)
        return false;
    FreeImage_SetMetadata(FIMD_EXIF_RAW, bitmap, "ExifRaw", nullptr);
    FIMEMORY* memory = FreeImage_OpenMemory();
    BYTE* encoded = nullptr;
    DWORD size = 0;
    bool saved = memory && FreeImage_SaveToMemory(format, bitmap, memory, flags) &&
                 FreeImage_AcquireMemory(memory, &encoded, &size) && size >= 4 && encoded[0] == 0xFF &&
                 encoded[1] == 0xD8;
    FreeImage_SetMetadata(FIMD_EXIF_RAW, bitmap, "ExifRaw", block);
    if (saved) {
        DWORD at = 2;
        if (size >= 11 && encoded[2] == 0xFF && encoded[3] == 0xE0 && std::memcmp(encoded + 6, "JFIF", 5) == 0)
            at += 2 + ((DWORD(encoded[4]) << 8) | encoded[5]);
        at = std::min(at, size);
        const DWORD length = FreeImage_GetTagLength(block);
        BYTE marker[4] = {0xFF, 0xE1, BYTE((length + 2) >> 8), BYTE((length + 2) & 0xFF)};
        saved = io.write_proc(encoded, 1, at, handle) == at && io.write_proc(marker, 1, 4, handle) == 4 &&
                io.write_proc(const_cast<void*>(FreeImage_GetTagValue(block)), 1, length, handle) == length &&
                io.write_proc(encoded + at, 1, size - at, handle) == size - at;
    }
    FreeImage_DeleteTag(block);
    FreeImage_CloseMemory(memory);
    return saved;
}

struct FolderCloser {
    int fd;
    ~FolderCloser() { close(fd); }
};

}  // namespace

bool ImageHandler::PrepareDataForSaving(std::string targetPath, bool withAlpha, std::string& errorText)
{
    // Four floats per pixel are read below.
    if (!output.data || output.width < 1 || output.height < 1 || output.channels < 4) {
        errorText = kNoImageData;
        return false;
    }
    const size_t stride = static_cast<size_t>(output.channels);
    const size_t rowValues = static_cast<size_t>(output.width) * stride;
    return convertForSaving(targetPath, withAlpha, output.width, output.height,
                            [&](size_t firstRow, size_t, std::vector<float>&, size_t& valuesPerPixel) {
                                valuesPerPixel = stride;
                                return static_cast<const float*>(output.data + firstRow * rowValues);
                            },
                            errorText);
}

bool ImageHandler::PrepareDataForSaving(std::string targetPath, bool withAlpha, int width, int height,
                                        const OutputRows& rows, const std::string& failedRows,
                                        std::string& errorText)
{
    if (width < 1 || height < 1 || !rows) {
        errorText = kNoImageData;
        return false;
    }
    std::atomic<bool> failed{false};
    const bool converted = convertForSaving(
        targetPath, withAlpha, width, height,
        [&](size_t firstRow, size_t endRow, std::vector<float>& band, size_t& valuesPerPixel) -> const float* {
            valuesPerPixel = 4;
            band.resize((endRow - firstRow) * static_cast<size_t>(width) * 4);
            if (rows(firstRow, endRow, band.data()))
                return band.data();
            failed.store(true);
            return nullptr;
        },
        errorText);
    if (converted && failed.load()) {
        releaseDestination();
        errorText = failedRows;
        return false;
    }
    return converted;
}

FREE_IMAGE_FORMAT ImageHandler::writableFormat(const std::string& targetPath, bool withAlpha,
                                               std::string& errorText)
{
    // A name the system cannot give a file is refused here, before the run,
    // rather than by the write at its end.
    const std::string fileName = baseName(targetPath);
    if (fileName.size() > NAME_MAX) {
        errorText = "the file name " + fileName + " is " + std::to_string(fileName.size()) +
                    " bytes long, more than the " + std::to_string(NAME_MAX) + " a file name can have";
        return FIF_UNKNOWN;
    }
    const FREE_IMAGE_FORMAT named = FreeImage_GetFIFFromFilename(targetPath.c_str());
    if (named == FIF_UNKNOWN) {
        const size_t dot = fileName.rfind('.');
        errorText = (dot == std::string::npos ? "the file name " + fileName + " names no image format"
                                              : "unknown image format \"" + fileName.substr(dot) + "\"") +
                    "; the formats that can be written are " + writableFormats(withAlpha);
        return FIF_UNKNOWN;
    }
    if (!writableAs(named, withAlpha)) {
        const char* name = FreeImage_GetFormatFromFIF(named);
        errorText = std::string(name ? name : "This") +
                    (!hasWriter(named)    ? " files cannot be written"
                     : bitmapOnly(named)  ? " files hold only black and white pixels, not a photo"
                     : named == FIF_TIFF ? " files cannot hold 16-bit colour"
                                         : " files cannot hold " + std::to_string(resultBits(named)) +
                                               "-bit colour") +
                    "; the formats that can be written are " + writableFormats(withAlpha);
        return FIF_UNKNOWN;
    }
    return named;
}

FREE_IMAGE_FORMAT ImageHandler::writableFormat(const std::string& targetPath, bool withAlpha, int width,
                                               int height, std::string& errorText)
{
    const FREE_IMAGE_FORMAT named = writableFormat(targetPath, withAlpha, errorText);
    if (named == FIF_UNKNOWN)
        return FIF_UNKNOWN;
    errorText = sizeRefusal(named, width, height);
    return errorText.empty() ? named : FIF_UNKNOWN;
}

bool ImageHandler::convertForSaving(const std::string& targetPath, bool withAlpha, int outputWidth,
                                    int outputHeight, const OutputBand& band, std::string& errorText)
{
    FreeImage_SetOutputMessage(FreeImageErrorHandler);

    format = writableFormat(targetPath, withAlpha, outputWidth, outputHeight, errorText);
    if (format == FIF_UNKNOWN)
        return false;

    const bool png = format == FIF_PNG;
    const bool tiff = format == FIF_TIFF;
    // Without the mask a PNG or TIFF result keeps the photo's transparency,
    // as the filter leaves a layer's transparency alone.
    const bool photoAlpha = !withAlpha && (png || tiff) && !sourceAlpha.empty() &&
                            sourceAlpha.size() == static_cast<size_t>(outputWidth) * static_cast<size_t>(outputHeight);
    withAlpha = withAlpha || photoAlpha;
    // A PNG result of a photo finer than 8 bits a channel keeps 16 bits, as
    // a TIFF result does: Save writes over the photo itself.
    const bool sixteen = tiff || (png && sourceDeep);
    const int bpp = resultBits(format);
    const FREE_IMAGE_TYPE type = sixteen ? (withAlpha ? FIT_RGBA16 : FIT_RGB16) : FIT_BITMAP;

    releaseDestination();
    const size_t width = static_cast<size_t>(outputWidth);
    const size_t height = static_cast<size_t>(outputHeight);
    // The bitmap FreeImage would allocate (rows bottom-up, each padded to a
    // multiple of 4 bytes), over pixels of our own: the rows are first
    // written by the conversion below, side by side, into memory that asks
    // for huge pages.
    const unsigned bitsPerPixel = sixteen ? (withAlpha ? 64 : 48) : static_cast<unsigned>(bpp);
    const size_t rowBytes = width * (bitsPerPixel / 8);
    const size_t pitch = (rowBytes + 3) & ~size_t(3);
    if (pitch > static_cast<size_t>(INT_MAX) || height > SIZE_MAX / pitch) {
        errorText = kOutOfMemory;
        return false;
    }
    destinationPixels.reset(new (std::nothrow) BYTE[pitch * height]);
    if (destinationPixels) {
        large_buffer::adviseHugePages(destinationPixels.get(), pitch * height);
        destination = FreeImage_ConvertFromRawBitsEx(FALSE, destinationPixels.get(), type, outputWidth,
                                                     outputHeight, static_cast<int>(pitch), bitsPerPixel, 0, 0, 0);
    }
    if (!destination) {
        destinationPixels.reset();
        errorText = kOutOfMemory;
        return false;
    }

    // Rows are independent: converted side by side, a band of rows at a time
    // so that a band that is made for the conversion stays in the cache.
    const size_t rowsPerBand = std::max<size_t>(1, (size_t(1) << 14) / width);
    const size_t rowsPerThread = std::max<size_t>(rowsPerBand, (size_t(1) << 16) / width);
    parallel::forRanges(height, rowsPerThread, [&](size_t firstRow, size_t endRow) {
        std::vector<float> scratch;
        for (size_t y0 = firstRow; y0 < endRow; y0 += rowsPerBand) {
            const size_t y1 = std::min(endRow, y0 + rowsPerBand);
            size_t stride = 4;
            const float* in = band(y0, y1, scratch, stride);
            if (!in)
                return;
            for (size_t y = y0; y < y1; ++y) {
                BYTE* row = FreeImage_GetScanLine(destination, static_cast<int>(height - 1 - y));
                convertRow(in + (y - y0) * width * stride, stride, width, row, sixteen, static_cast<size_t>(bpp / 8),
                           withAlpha,
                           photoAlpha ? sourceAlpha.data() + y * width : nullptr);
                std::memset(row + rowBytes, 0, pitch - rowBytes);  // the padding, as FreeImage clears it
            }
        }
    });
    return true;
}

bool ImageHandler::WriteImageFile(std::string targetPath, std::string& errorText, bool linkFreeFolder)
{
    if (!destination) {
        errorText = kNoImageData;
        return false;
    }
    auto fail = [&](const std::string& text) {
        errorText = text;
        releaseDestination();
        return false;
    };
    const std::string folderPath = parentFolder(targetPath);
    const std::string name = baseName(targetPath);
    if (name.empty() || name == "." || name == "..")
        return fail("Cannot write to " + targetPath + ": it names no file");
    std::string reason;
    const int folder = openOutputFolder(folderPath, false, linkFreeFolder, reason);
    if (folder < 0)
        return fail("Cannot write into " + folderPath + ": " + reason);
    FolderCloser closeFolder{folder};

    // The new file replaces the old one by a rename, which asks only the
    // folder: a target the user may not write, or one that is no plain file
    // (a device, a pipe), is refused as writing it in place would be. A link
    // is never followed (it may have been planted by another user who can
    // write the folder) and is refused rather than replaced, so a linked
    // file is never turned into a copy without a word.
    struct stat existing {};
    const bool replacing = fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (replacing) {
        if (S_ISLNK(existing.st_mode))
            return fail("Cannot write to " + targetPath + ": it is a symbolic link, which is not followed");
        if (!S_ISREG(existing.st_mode))
            return fail("Cannot write to " + targetPath + ": not a regular file");
        if (faccessat(folder, name.c_str(), W_OK, 0) != 0)
            return fail("Cannot write to " + targetPath + ": " + std::strerror(errno));
    }

    const std::string prefix = temporaryPrefix(folder, name);
    removeStaleTemporaries(folder, prefix);
    TemporaryFile temporary = createTemporary(folder, prefix, reason);
    if (temporary.fd < 0)
        return fail("Cannot write into " + folderPath + ": " + reason);
    fchmod(temporary.fd, replacing ? (existing.st_mode & 07777) : newFileMode());

    routeLibraryMessages();
    clearFreeImageMessage();
    bool written = false;
    int writeError = 0;
    // The stream gets a copy of the descriptor: an unnamed file is linked by
    // its own one after the stream is closed.
    const int streamFd = dup(temporary.fd);
    // A TIFF's IPTC record is written into the finished file, whole (see
    // setTiffIptc); FreeImage's writer leaves it out.
    const std::vector<unsigned char> iptc = format == FIF_TIFF ? iptcRecordOf(destination) : std::vector<unsigned char>();
    if (!iptc.empty())
        FreeImage_SetMetadata(FIMD_IPTC, destination, nullptr, nullptr);
    if (FILE* file = streamFd >= 0 ? fdopen(streamFd, "w+b") : nullptr) {
        WriteTarget out{file, false};
        written = saveToHandle(format, destination, out.io, &out, writerFlags) && !out.failed;
        if (written && (std::fflush(file) != 0 || std::ferror(file)))
            out.fail();
        if (written && !out.failed && !iptc.empty() && !setTiffIptc(streamFd, iptc))
            out.fail();
        if (written && !out.failed && fsync(streamFd) != 0)
            out.fail();
        if (std::fclose(file) != 0)
            out.fail();
        written = !out.failed && written;
        writeError = out.error;
    } else if (streamFd >= 0) {
        close(streamFd);
    }
    releaseDestination();
    auto discard = [&] {
        if (!temporary.name.empty())
            unlinkat(folder, temporary.name.c_str(), 0);
        close(temporary.fd);
    };
    if (!written) {
        // The system's reason (a full disk, say) tells the user more than the
        // library's note on which of its writes went wrong.
        const std::string message = writeError ? std::strerror(writeError) : FreeImageErrorMessage();
        errorText = "Failed to write " + targetPath + (message.empty() ? "" : ": " + message);
        discard();
        return false;
    }
    if (temporary.name.empty()) {
        // A new target gets the finished file's name at once; one that
        // exists is replaced by a rename from a temporary name.
        if (!replacing && linkUnnamed(temporary.fd, folder, name)) {
            close(temporary.fd);
            return true;
        }
        const std::string linked = temporaryName(prefix);
        if (!linkUnnamed(temporary.fd, folder, linked)) {
            errorText = "Failed to write " + targetPath + ": " + std::strerror(errno);
            discard();
            return false;
        }
        temporary.name = linked;
    }
    if (renameat(folder, temporary.name.c_str(), folder, name.c_str()) != 0) {
        // A new target's name may be refused here (longer than the folder
        // allows) once the temporary one was taken.
        errorText = (replacing ? "Failed to replace " : "Failed to write ") + targetPath + ": " + std::strerror(errno);
        discard();
        return false;
    }
    close(temporary.fd);
    return true;
}
