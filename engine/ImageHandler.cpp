// The image handler's lifecycle, FreeImage's message hook and the console
// progress bar. Reading, orientation, profiles, metadata and saving have
// files of their own (image_*.cpp).
#include "engine/ImageHandler.h"

#include <tiffio.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "NNInference/diagnostic_log.h"
#include "engine/image_internal.h"
#include "platform/settings.h"

namespace {

std::mutex freeImageMessageMutex;
std::string freeImageMessage;  // guarded by freeImageMessageMutex

// libjpeg's warning for a file that ends inside its picture; the decoder then
// fills the rest with grey. Set on the thread that decodes.
constexpr const char* kJpegEndedEarly = "Premature end of JPEG file";
thread_local bool decodeEndedEarly = false;

// The inference front's logging switch, read at each load and save.
std::atomic<bool> logLibraryMessages{false};

std::string libraryText(const char* module, const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    return module && *module ? std::string(module) + ": " + text : std::string(text);
}

void logLine(const std::string& line)
{
    if (!logLibraryMessages.load())
        return;
    try {
        addLineToTempLog("ailayers.log", line);
    } catch (...) {
        // A diagnostic line is never worth a failed load.
    }
}

// libtiff prints to standard error by default: a TIFF with private tags
// gave a screenful of warnings, a full disk thousands of errors. Warnings
// are for the diagnostic log; an error is kept as the last library message,
// which a failed save reports as its one line.
void tiffWarning(const char* module, const char* format, va_list args)
{
    if (logLibraryMessages.load())
        logLine("libtiff warning: " + libraryText(module, format, args));
}

void tiffError(const char* module, const char* format, va_list args)
{
    const std::string text = libraryText(module, format, args);
    FreeImageErrorHandler(FIF_TIFF, text.c_str());
    logLine("libtiff error: " + text);
}

}  // namespace

namespace image_files {

void clearFreeImageMessage()
{
    std::lock_guard<std::mutex> lock(freeImageMessageMutex);
    freeImageMessage.clear();
}

bool sizeAccepted(unsigned width, unsigned height)
{
    if (width > INT_MAX || height > INT_MAX)
        return false;
    return static_cast<size_t>(width) * static_cast<size_t>(height) <= kMaxImagePixels;
}

std::string beyondThePixelLimit(const std::string& name, uint64_t width, uint64_t height)
{
    static_assert(kMaxImagePixels == size_t(16384) * 16384, "the text names the limit's square");
    return name + " is " + std::to_string(width) + " x " + std::to_string(height) + " pixels, more than the " +
           std::to_string(kMaxImagePixels) + " pixels (16384 x 16384) a photo can have";
}

unsigned char* copyBytes(const void* data, size_t size)
{
    auto* copy = new (std::nothrow) unsigned char[size];
    if (copy)
        std::memcpy(copy, data, size);
    return copy;
}

void routeLibraryMessages()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        TIFFSetWarningHandler(tiffWarning);
        TIFFSetErrorHandler(tiffError);
        FreeImage_SetOutputMessage(FreeImageErrorHandler);
    });
    logLibraryMessages.store(getFromRegInt(settings::kInferenceSection, "logging", 0) != 0);
}

void forgetEndedEarly() { decodeEndedEarly = false; }

bool endedEarly() { return decodeEndedEarly; }

}  // namespace image_files

void FreeImageErrorHandler(FREE_IMAGE_FORMAT, const char* message)
{
    if (message && std::strcmp(message, kJpegEndedEarly) == 0)
        decodeEndedEarly = true;
    std::lock_guard<std::mutex> lock(freeImageMessageMutex);
    freeImageMessage = message ? message : "";
}

std::string FreeImageErrorMessage()
{
    std::lock_guard<std::mutex> lock(freeImageMessageMutex);
    return freeImageMessage;
}

std::string consoleProgressLine(float percent)
{
    const int filled = static_cast<int>(70.0f * percent / 100.0f);
    std::string line = "[";
    for (int i = 0; i < 70; ++i)
        line += i < filled ? '=' : (i == filled ? '>' : ' ');
    line += "] " + std::to_string(static_cast<int>(percent)) + " %\r";
    return line;
}

void ConsoleCallback(void*, float percent)
{
    std::fputs(consoleProgressLine(percent).c_str(), stdout);
    std::fflush(stdout);
}

ImageHandler::~ImageHandler()
{
    ReleaseData();
}

void ImageHandler::releaseSource()
{
    if (source)
        FreeImage_Unload(source);
    source = nullptr;
    sourcePixels.reset();
}

void ImageHandler::releaseDestination()
{
    if (destination)
        FreeImage_Unload(destination);
    destination = nullptr;
    destinationPixels.reset();
}

void ImageHandler::ReleaseData()
{
    if (iccProfileData)
        iccChanged = 1;
    delete[] iccProfileData;
    iccProfileData = nullptr;
    iccProfileSize = 0;
    delete[] decodedProfile;
    decodedProfile = nullptr;
    decodedProfileSize = 0;
    releaseSource();
    releaseDestination();
    output.release();
    image.release();
    sourceAlpha = std::vector<uint16_t>();
    sourceDeep = false;
    sourceTurnedUpright = false;
    turnedOrientation = 0;
}
