// The one image record of the system: every image that travels between the
// inference library, the engine, the retouching pipeline, the hosts and the
// editor is an image_template<float>; the blemish label map is an
// image_template of 32-bit labels (retouch/blemish_labels.h).
//
// Plain record, shallow copies, no destructor: the owner frees `data` with
// array delete. Storage always holds one spare pixel after the last one
// ((width*height + 1) * channels elements); the blemish fill relies on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "platform/large_buffer.h"

template <typename T>
class image_template {
public:
    int width = 0;
    int height = 0;
    int channels = 0;
    T* data = nullptr;

    image_template() = default;

    // Allocates uninitialised storage; on failure every size stays 0.
    image_template(int w, int h, int c) { allocateStorage(w, h, c); }

    // Frees the current storage, then allocates as the constructor does.
    bool allocate(int w, int h, int c)
    {
        release();
        return allocateStorage(w, h, c);
    }

    // Frees the storage this record owns and clears it.
    void release()
    {
        delete[] data;
        data = nullptr;
        width = height = channels = 0;
    }

    bool empty() const { return data == nullptr || width <= 0 || height <= 0 || channels <= 0; }

    size_t pixelCount() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
    // Values of the image proper, without the spare pixel.
    size_t valueCount() const { return pixelCount() * static_cast<size_t>(channels); }
    // Values of the storage, spare pixel included.
    size_t storageCount() const { return (pixelCount() + 1) * static_cast<size_t>(channels); }

    std::string shape() const
    {
        return "(" + std::to_string(width) + ", " + std::to_string(height) + ", " +
               std::to_string(channels) + ")";
    }

    // (w*h + 1)*c in 64 bits; 0 when a size is negative or the count overflows.
    static size_t elementCountFor(int w, int h, int c)
    {
        if (w < 0 || h < 0 || c < 0)
            return 0;
        const unsigned __int128 n =
            (static_cast<unsigned __int128>(w) * static_cast<unsigned __int128>(h) + 1) *
            static_cast<unsigned __int128>(c);
        if (n == 0 || n > std::numeric_limits<size_t>::max() / sizeof(T))
            return 0;
        return static_cast<size_t>(n);
    }

private:
    bool allocateStorage(int w, int h, int c)
    {
        width = height = channels = 0;
        data = nullptr;
        const size_t n = elementCountFor(w, h, c);
        if (n == 0)
            return false;
        data = new (std::nothrow) T[n];
        if (!data)
            return false;
        large_buffer::adviseHugePages(data, n * sizeof(T));
        width = w;
        height = h;
        channels = c;
        return true;
    }
};
