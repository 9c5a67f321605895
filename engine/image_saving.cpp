// Turning the engine's RGBA float output into a bitmap of the target format
// and writing it without ever leaving a half-written file under the target's
// name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "engine/ImageHandler.h"
#include "engine/image_internal.h"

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
    FreeImageIO io{&WriteTarget::read, &WriteTarget::write, &WriteTarget::seek, &WriteTarget::tell};

    static unsigned DLL_CALLCONV read(void* buffer, unsigned size, unsigned count, fi_handle handle)
    {
        return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<WriteTarget*>(handle)->file));
    }
    static unsigned DLL_CALLCONV write(void* buffer, unsigned size, unsigned count, fi_handle handle)
    {
        auto* target = static_cast<WriteTarget*>(handle);
        const size_t done = std::fwrite(buffer, size, count, target->file);
        if (done != count)
            target->failed = true;
        return static_cast<unsigned>(done);
    }
    static int DLL_CALLCONV seek(fi_handle handle, long offset, int origin)
    {
        return std::fseek(static_cast<WriteTarget*>(handle)->file, offset, origin);
    }
    static long DLL_CALLCONV tell(fi_handle handle) { return std::ftell(static_cast<WriteTarget*>(handle)->file); }
};

}  // namespace

bool ImageHandler::PrepareDataForSaving(std::string targetPath, bool withAlpha, std::string& errorText)
{
    // Four floats per pixel are read below.
    if (!output.data || output.width < 1 || output.height < 1 || output.channels < 4) {
        errorText = kNoImageData;
        return false;
    }
    FreeImage_SetOutputMessage(FreeImageErrorHandler);

    format = FreeImage_GetFIFFromFilename(targetPath.c_str());
    if (format == FIF_UNKNOWN)
        return false;

    const bool png = format == FIF_PNG;
    const bool tiff = format == FIF_TIFF;
    const FREE_IMAGE_TYPE type = tiff ? (withAlpha ? FIT_RGBA16 : FIT_RGB16) : FIT_BITMAP;
    const int bpp = png ? 32 : 24;

    // FreeImage writes nothing (or garbage) for a layout the format cannot hold,
    // so it is checked before anything is converted.
    const bool writable = FreeImage_FIFSupportsWriting(format) &&
                          (tiff ? FreeImage_FIFSupportsExportType(format, type)
                                : FreeImage_FIFSupportsExportType(format, FIT_BITMAP) &&
                                      FreeImage_FIFSupportsExportBPP(format, bpp));
    if (!writable) {
        const char* name = FreeImage_GetFormatFromFIF(format);
        errorText = std::string(name ? name : "This") + " files cannot hold " +
                    (tiff ? "16-bit colour" : std::to_string(bpp) + "-bit colour");
        return false;
    }

    releaseDestination();
    const size_t width = static_cast<size_t>(output.width);
    const size_t height = static_cast<size_t>(output.height);
    destination = tiff ? FreeImage_AllocateT(type, output.width, output.height, withAlpha ? 64 : 48)
                       : FreeImage_Allocate(output.width, output.height, bpp);
    if (!destination) {
        errorText = kOutOfMemory;
        return false;
    }

    const size_t stride = static_cast<size_t>(output.channels);
    for (size_t y = 0; y < height; ++y) {
        const float* in = output.data + y * width * stride;
        BYTE* row = FreeImage_GetScanLine(destination, static_cast<int>(height - 1 - y));
        if (tiff && withAlpha) {
            auto* px = reinterpret_cast<FIRGBA16*>(row);
            for (size_t x = 0; x < width; ++x, in += stride) {
                px[x].red = static_cast<WORD>(quantise(in[0], 65535.0f));
                px[x].green = static_cast<WORD>(quantise(in[1], 65535.0f));
                px[x].blue = static_cast<WORD>(quantise(in[2], 65535.0f));
                px[x].alpha = static_cast<WORD>(quantise(in[3], 65535.0f));
            }
        } else if (tiff) {
            auto* px = reinterpret_cast<FIRGB16*>(row);
            for (size_t x = 0; x < width; ++x, in += stride) {
                px[x].red = static_cast<WORD>(quantise(in[0], 65535.0f));
                px[x].green = static_cast<WORD>(quantise(in[1], 65535.0f));
                px[x].blue = static_cast<WORD>(quantise(in[2], 65535.0f));
            }
        } else {
            const size_t bytes = static_cast<size_t>(bpp / 8);
            for (size_t x = 0; x < width; ++x, in += stride) {
                BYTE* px = row + x * bytes;
                px[FI_RGBA_RED] = static_cast<BYTE>(quantise(in[0], 255.0f));
                px[FI_RGBA_GREEN] = static_cast<BYTE>(quantise(in[1], 255.0f));
                px[FI_RGBA_BLUE] = static_cast<BYTE>(quantise(in[2], 255.0f));
                if (png)
                    px[FI_RGBA_ALPHA] = withAlpha ? static_cast<BYTE>(quantise(in[3], 255.0f)) : 255;
            }
        }
    }
    return true;
}

bool ImageHandler::WriteImageFile(std::string targetPath, std::string& errorText)
{
    if (!destination) {
        errorText = kNoImageData;
        return false;
    }
    // Replace the file a link points to, not the link.
    std::string target = targetPath;
    struct stat linkInfo {};
    if (lstat(target.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode)) {
        if (char* resolved = realpath(target.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }

    // The new file replaces the old one by a rename, which asks only the
    // folder: a target the user may not write, or one that is no plain file
    // (a device, a pipe), is refused as writing it in place would be.
    struct stat existing {};
    const bool replacing = stat(target.c_str(), &existing) == 0;
    if (replacing) {
        if (!S_ISREG(existing.st_mode)) {
            errorText = "Cannot write to " + target + ": not a regular file";
            releaseDestination();
            return false;
        }
        if (access(target.c_str(), W_OK) != 0) {
            errorText = "Cannot write to " + target + ": " + std::strerror(errno);
            releaseDestination();
            return false;
        }
    }

    const std::string folder = parentFolder(target);
    // The temporary name adds 8 bytes to the target's; a target name near the
    // folder's limit gets a shortened one, as the target itself still fits.
    const long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
    const size_t nameLimit = nameMax > 8 ? static_cast<size_t>(nameMax) : size_t(255);
    std::string temporary = folder + "/." + baseName(target).substr(0, nameLimit - 8) + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        errorText = "Cannot write into " + folder + ": " + std::strerror(errno);
        releaseDestination();
        return false;
    }
    fchmod(fd, replacing ? (existing.st_mode & 07777) : newFileMode());

    clearFreeImageMessage();
    FreeImage_SetOutputMessage(FreeImageErrorHandler);
    bool written = false;
    if (FILE* file = fdopen(fd, "w+b")) {
        WriteTarget out{file, false};
        written = FreeImage_SaveToHandle(format, destination, &out.io, &out, writerFlags) && !out.failed &&
                  std::fflush(file) == 0 && fsync(fd) == 0;
        written = std::fclose(file) == 0 && written;
    } else {
        close(fd);
    }
    releaseDestination();
    if (!written) {
        const std::string message = FreeImageErrorMessage();
        errorText = "Failed to write " + target + (message.empty() ? "" : ": " + message);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        errorText = "Failed to replace " + target + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}
