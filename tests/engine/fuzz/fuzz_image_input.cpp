// libFuzzer target over the engine's image input: any file is decoded into
// the float main image and into a thumbnail, or refused; what is decoded has
// the sizes and storage the rest of the engine relies on.
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/ImageHandler.h"

namespace {

// The address space the process uses now, plus `extra` bytes.
rlim_t addressSpacePlus(rlim_t extra)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024 + extra;
    return RLIM_INFINITY;
}

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// Every stored value is read, so that the sanitizer sees storage too short.
float sum(const image_template<float>& image, size_t values)
{
    float total = 0.0f;
    for (size_t i = 0; i < values; ++i)
        total += image.data[i];
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The memory check before decoding sees a machine of 768 MB, so a file
    // declaring a huge picture is refused rather than filling the memory.
    rlimit cap{};
    getrlimit(RLIMIT_AS, &cap);
    cap.rlim_cur = addressSpacePlus(rlim_t(768) << 20);
    setrlimit(RLIMIT_AS, &cap);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = [] {
        const char* folder = std::getenv("TMPDIR");
        return std::string(folder && *folder ? folder : "/tmp") + "/fuzz-image-input-" + std::to_string(getpid());
    }();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    volatile float seen = 0.0f;

    ImageHandler main;
    bool failed = false;
    std::string text;
    if (main.loadMainImage(path, nullptr, failed, text)) {
        const image_template<float>& image = main.image;
        require(image.data && image.channels == 3 && image.width > 0 && image.height > 0, "main image shape");
        const size_t pixels = size_t(image.width) * size_t(image.height);
        require(pixels <= kMaxImagePixels, "main image size");
        seen = seen + sum(image, (pixels + 2) * 3);
        require(main.source != nullptr, "main image source");
        require((main.iccProfileData == nullptr) == (main.iccProfileSize == 0), "kept profile");
    } else {
        require(main.image.data == nullptr, "failed main load keeps an image");
    }
    require(!failed || !text.empty(), "error flag without a text");

    ImageHandler thumbnail;
    failed = false;
    text.clear();
    if (thumbnail.loadBatchImage(path, 200.0f, nullptr, failed, text)) {
        const image_template<float>& image = thumbnail.image;
        require(image.data && image.channels == 4, "thumbnail shape");
        require(image.width >= 1 && image.width <= kMaxThumbnailSide && image.height >= 1 &&
                    image.height <= kMaxThumbnailSide,
                "thumbnail size");
        seen = seen + sum(image, (size_t(image.width) * size_t(image.height) + 1) * 4);
    }
    require(!failed || !text.empty(), "thumbnail error flag without a text");
    return 0;
}
