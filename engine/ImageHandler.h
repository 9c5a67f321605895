// The engine's image file handler: decodes image files with FreeImage (TIFFs
// with libtiff) into the float RGB main image (or a float RGBA thumbnail),
// keeps the file's ICC profile and metadata, and prepares the retouched
// output for writing back as 8-bit PNG/JPEG (and the other 24-bit formats) or
// 16-bit TIFF (and 16-bit PNG for a photo of more than 8 bits a channel).
//
// One handler belongs to the engine (its main image is the image the engine
// works on); the batch loader makes temporary ones for thumbnails. A handler is
// used by one thread at a time.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/image_template.h"

// Largest image accepted, in pixels. The rest of the system indexes pixels and
// values with int, so w*h*4 must stay below 2^31.
constexpr size_t kMaxImagePixels = size_t(1) << 28;
// Thumbnail sides are clamped to 1..kMaxThumbnailSide.
constexpr int kMaxThumbnailSide = 4096;

class ImageHandler {
public:
    ImageHandler() = default;
    virtual ~ImageHandler();
    ImageHandler(const ImageHandler&) = delete;
    ImageHandler& operator=(const ImageHandler&) = delete;

    // Decoded image: RGB main image or RGBA thumbnail, rows top to bottom.
    // The main image's storage is (w*h + 2)*3 floats.
    image_template<float> image;
    // The last decoded file's metadata: after loadMainImage a one-pixel
    // bitmap holding it (the pixels are in `image`), after loadBatchImage the
    // float thumbnail.
    FIBITMAP* source = nullptr;
    // Kept ICC profile (array new), or null for sRGB.
    unsigned char* iccProfileData = nullptr;
    uint32_t iccProfileSize = 0;
    // The kept profile changed since the renderer last applied it.
    uint8_t iccChanged = 0;
    // Format of the file to be written.
    FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
    // Bitmap prepared for writing.
    FIBITMAP* destination = nullptr;
    // RGBA float output of the engine, filled before PrepareDataForSaving.
    image_template<float> output;
    int writerFlags = 0;
    // Path of the file last opened.
    std::string path;
    // The pixels were turned upright by the file's orientation on decoding
    // (by the JPEG decoder, or by the loader for a TIFF), so a saved file must
    // say orientation 1.
    bool sourceTurnedUpright = false;
    // The file ended inside its picture (a JPEG cut short): what it lacks
    // was decoded as grey.
    bool cutShort = false;
    // The file is a progressive JPEG: cut short, it lacks detail everywhere
    // (or, cut in its first scan, is grey below where that ends).
    bool progressive = false;
    // Pages or frames the file holds (a multi-page TIFF, an animated GIF);
    // the first one is the image.
    unsigned pages = 1;
    // The main image's transparency, as the file gave it (upright, rows top
    // to bottom, 0 to 65535), for a result that is written with it; empty
    // when the file has none or it is opaque everywhere.
    std::vector<uint16_t> sourceAlpha;
    // The main image was decoded with more than 8 bits a channel (a 16-bit
    // or float file, or a CMYK one converted through its profile): its PNG
    // result is written with 16.
    bool sourceDeep = false;

    // Main image for editing. False without a message for a file that cannot
    // be read; errorFlag and errorText are set only for out-of-memory (and
    // images above kMaxImagePixels).
    bool loadMainImage(std::string path, void* owner, bool& errorFlag, std::string& errorText);

    // RGBA thumbnail at most maxHeight pixels high (the batch list passes 200).
    bool loadBatchImage(std::string path, float maxHeight, void* owner, bool& errorFlag,
                        std::string& errorText);

    // Checks the profile with Little CMS and keeps a copy of it; null data
    // (or data that does not open as a profile) drops the kept one.
    void LoadICCProfile(void* data, unsigned size, void* owner, bool& errorFlag,
                        std::string& errorText);

    // Turns `output` (RGBA floats) into `destination` in the format named by
    // path's extension. False with an empty text for an unknown extension.
    bool PrepareDataForSaving(std::string path, bool withAlpha, std::string& errorText);
    // The same from an output of width x height that `rows` gives a band at a
    // time: rows [firstRow, endRow) as RGBA floats into `rgba`; false from
    // it fails the conversion with `failedRows` as the text. No full-size
    // float copy is held.
    using OutputRows = std::function<bool(size_t firstRow, size_t endRow, float* rgba)>;
    bool PrepareDataForSaving(std::string path, bool withAlpha, int width, int height, const OutputRows& rows,
                              const std::string& failedRows, std::string& errorText);

    // The format the loaders read path in: by its signature, else by its
    // name; FIF_UNKNOWN when neither names one they read.
    static FREE_IMAGE_FORMAT readableFormat(const std::string& path);
    // Whether path is a picture the loaders try at all: a file (not a folder,
    // whatever its name) in a format they read.
    static bool namesPicture(const std::string& path);

    // The format a result at path is written in, by its extension; FIF_UNKNOWN
    // with the reason (and the formats there are) when none is named or the
    // format cannot hold the saver's pixels. The conversion asks it first; a
    // host may ask before the run, so that the user does not wait for a
    // result that cannot be written.
    static FREE_IMAGE_FORMAT writableFormat(const std::string& path, bool withAlpha, std::string& errorText);
    // The same for a result of width x height: also FIF_UNKNOWN, with the
    // limit, when the format's writer refuses a picture of that size (an
    // icon larger than 256 pixels, say).
    static FREE_IMAGE_FORMAT writableFormat(const std::string& path, bool withAlpha, int width, int height,
                                            std::string& errorText);

    // Frees `output`, copies the source's metadata and the kept profile into
    // `destination` and chooses the writer flags.
    bool SaveImageICC(std::string& errorText);

    // Writes `destination` to path: into an unnamed file in the target's
    // folder (a temporary name where the filesystem has none), which then
    // takes the target's name, so a failed or killed write leaves the old
    // file as it was. Everything goes through the folder's descriptor; a
    // link at the target is refused, never followed, and so is one at the
    // folder itself with linkFreeFolder (the engine's own "Retouched"
    // folder). Releases `destination` either way.
    bool WriteImageFile(std::string path, std::string& errorText, bool linkFreeFolder = false);

    // Releases everything: profile (iccChanged set when one was kept), source,
    // destination, output and the main image.
    void ReleaseData();

private:
    // conversionBytesPerPixel: what the caller allocates per pixel while the
    // decoded bitmap is still held, counted in the memory check;
    // leastBytesPerPixel: what the memory check counts at least, however
    // small the decoded bitmap (what the caller's use of the image takes at
    // its peak, once the bitmap is gone).
    bool decodeFile(const std::string& filePath, size_t conversionBytesPerPixel, size_t leastBytesPerPixel,
                    bool& errorFlag, std::string& errorText);
    bool convertCmyk(FIBITMAP*& bitmap, bool inkInverted, bool& errorFlag, std::string& errorText);
    void releaseSource();
    void releaseDestination();
    // Rows [firstRow, endRow) of the output for the conversion: a pointer to
    // their values (valuesPerPixel floats a pixel, RGBA first), kept in
    // `scratch` when they had to be made; null when they cannot be had.
    using OutputBand = std::function<const float*(size_t firstRow, size_t endRow, std::vector<float>& scratch,
                                                  size_t& valuesPerPixel)>;
    // The conversion of PrepareDataForSaving into `destination`.
    bool convertForSaving(const std::string& targetPath, bool withAlpha, int width, int height,
                          const OutputBand& band, std::string& errorText);

    // The pixels of `source` where it only wraps them (a colour JPEG that
    // decodeFile decoded itself); freed with it.
    std::unique_ptr<BYTE[]> sourcePixels;
    // The pixels of `destination`, which only wraps them: FreeImage's own
    // allocation clears the whole bitmap on one thread, faulting it in 4 KB
    // pages, before the conversion writes every byte anyway.
    std::unique_ptr<BYTE[]> destinationPixels;

    // Profile read from the file by decodeFile (owned, array new).
    unsigned char* decodedProfile = nullptr;
    uint32_t decodedProfileSize = 0;
    // Orientation tag (2 to 8) of a TIFF whose pixels decodeFile turned
    // upright; 0 otherwise.
    int turnedOrientation = 0;
};

// FreeImage's message hook; keeps the last message (process-wide, locked).
void FreeImageErrorHandler(FREE_IMAGE_FORMAT format, const char* message);
std::string FreeImageErrorMessage();

// Text progress bar of a window-less save on standard output.
void ConsoleCallback(void* owner, float percent);
// The bar ConsoleCallback prints for percent.
std::string consoleProgressLine(float percent);

// Sets the EXIF Orientation tag (274) of a raw EXIF block ("Exif\0\0" + TIFF
// structure) to `value` in place. False when the block holds no such tag or is
// malformed; every offset is checked against the block's size.
bool setRawExifOrientation(unsigned char* block, size_t size, uint16_t value);
