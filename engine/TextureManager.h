// Display textures: the release queue that keeps a texture alive until no
// frame can still draw it, and the float-to-8-bit conversion of the pixels a
// texture is made from.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

class TextureDevice;
struct PixelProfile;

// Converts `components` floats to bytes trunc(clamp(v, 0, 1) * 255); NaN gives 0.
void rgbaFloatToBytes(const float* values, size_t components, unsigned char* bytes);

// Makes a texture from float RGBA pixels on the device; null without a device
// or when it cannot be made. The pixels are in the open photo's colour space,
// or in `own` when given.
void* createTextureFromFloats(TextureDevice* device, const float* rgba, int width, int height,
                              const PixelProfile* own = nullptr);

// Textures queued for release at the start of the next frame. Any thread may
// queue; the window's thread drains before it builds a frame.
class TextureManager {
public:
    // Appends a texture; null and an already queued texture are ignored (a
    // second release could free a newer texture that reuses the handle).
    void AddTextureToRelease(void* texture);
    // Releases every queued texture in order on the device and empties the queue.
    void ReleaseQueued(TextureDevice& device);
    size_t queuedCount() const;
    bool isQueued(void* texture) const;

private:
    mutable std::mutex mutex;  // queuing threads and the draining window thread
    std::vector<void*> textures;
};
