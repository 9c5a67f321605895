// The colour JPEG decoding of the main image: FreeImage's JPEG loader clears
// its whole bitmap on one thread before it decodes a row, which on a virtual
// machine faults a camera-size photo's 72 MB in 4 KB pages (about 0.2 s).
// The same system libjpeg with FreeImage's settings decodes into pixels of
// our own here, which ask for huge pages and are written only once.
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "engine/image_internal.h"
#include "platform/large_buffer.h"

namespace image_files {

namespace {

// libjpeg's errors end the decoding by a jump back to decodeJpegColour; its
// warnings are kept, the first one only, as FreeImage reports them.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf failed;
    std::string firstWarning;
};

[[noreturn]] void jpegFailed(j_common_ptr decoder)
{
    std::longjmp(reinterpret_cast<JpegErrors*>(decoder->err)->failed, 1);
}

void jpegMessage(j_common_ptr decoder, int level)
{
    auto* errors = reinterpret_cast<JpegErrors*>(decoder->err);
    if (level >= 0)  // trace output
        return;
    if (errors->manager.num_warnings++ == 0) {
        char text[JMSG_LENGTH_MAX];
        errors->manager.format_message(decoder, text);
        errors->firstWarning = text;
    }
}

// Runs libjpeg on an open source. Kept free of objects with destructors, as
// an error leaves it by a jump.
FIBITMAP* decodeFrom(FILE* file, const std::vector<unsigned char>& data, JpegErrors& errors,
                     std::unique_ptr<BYTE[]>& pixels)
{
    jpeg_decompress_struct decoder{};
    decoder.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegFailed;
    errors.manager.emit_message = jpegMessage;
    FIBITMAP* volatile bitmap = nullptr;
    if (setjmp(errors.failed)) {
        jpeg_destroy_decompress(&decoder);
        if (bitmap)
            FreeImage_Unload(bitmap);
        pixels.reset();
        return nullptr;
    }
    jpeg_create_decompress(&decoder);
    if (file)
        jpeg_stdio_src(&decoder, file);
    else
        jpeg_mem_src(&decoder, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&decoder, TRUE);
    // FreeImage's settings with JPEG_ACCURATE are libjpeg's defaults (the
    // accurate integer transform, smooth chroma upsampling) at full size.
    if (decoder.num_components != 3 || decoder.out_color_space != JCS_RGB) {
        jpeg_destroy_decompress(&decoder);
        return nullptr;
    }
    jpeg_start_decompress(&decoder);
    const unsigned width = decoder.output_width, height = decoder.output_height;
    if (decoder.output_components != 3 || !sizeAccepted(width, height)) {
        jpeg_destroy_decompress(&decoder);
        return nullptr;
    }
    // FreeImage's 24-bit layout: rows bottom-up, each padded to 4 bytes.
    const size_t rowBytes = size_t(width) * 3;
    const size_t pitch = (rowBytes + 3) & ~size_t(3);
    pixels.reset(new (std::nothrow) BYTE[pitch * height]);
    if (!pixels) {
        jpeg_destroy_decompress(&decoder);
        return nullptr;
    }
    large_buffer::adviseHugePages(pixels.get(), pitch * height);
    bitmap = FreeImage_ConvertFromRawBitsEx(FALSE, pixels.get(), FIT_BITMAP, static_cast<int>(width),
                                            static_cast<int>(height), static_cast<int>(pitch), 24,
                                            FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK, FALSE);
    if (!bitmap) {
        jpeg_destroy_decompress(&decoder);
        pixels.reset();
        return nullptr;
    }
    while (decoder.output_scanline < height) {
        BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(height - 1 - decoder.output_scanline));
        JSAMPROW rows[1] = {row};
        if (jpeg_read_scanlines(&decoder, rows, 1) != 1)
            jpegFailed(reinterpret_cast<j_common_ptr>(&decoder));
#if FREEIMAGE_COLORORDER == FREEIMAGE_COLORORDER_BGR
        // libjpeg gives RGB; FreeImage keeps BGR on this byte order.
        for (size_t x = 0; x < rowBytes; x += 3)
            std::swap(row[x], row[x + 2]);
#endif
        for (size_t x = rowBytes; x < pitch; ++x)
            row[x] = 0;
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return bitmap;
}

}  // namespace

FIBITMAP* decodeJpegColour(const std::string& filePath, const std::vector<unsigned char>& data,
                           std::unique_ptr<BYTE[]>& pixels, std::string& firstWarning)
{
    FILE* file = nullptr;
    if (data.empty() && !(file = std::fopen(filePath.c_str(), "rb")))
        return nullptr;
    JpegErrors errors;
    FIBITMAP* bitmap = decodeFrom(file, data, errors, pixels);
    if (file)
        std::fclose(file);
    firstWarning = bitmap ? errors.firstWarning : std::string();
    return bitmap;
}

}  // namespace image_files
