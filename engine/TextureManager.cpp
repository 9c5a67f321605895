/*
 * Turns float RGBA pixels into bytes for a device texture, and keeps a mutex-guarded queue of
 * texture handles that any thread may add to and that ReleaseQueued empties by releasing each one
 * on a device.
 */
#include "engine/TextureManager.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "engine/Devices.h"

void rgbaFloatToBytes(const float* values, size_t components, unsigned char* bytes)
{
    for (size_t i = 0; i < components; ++i) {
        const float v = values[i];
        // The comparison is false for NaN, which therefore gives 0.
        const float clamped = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
        // The cast truncates: 0.5 gives 127.5, stored as 127; only 1.0 reaches 255.
        bytes[i] = static_cast<unsigned char>(clamped * 255.0f);
    }
}

void* createTextureFromFloats(TextureDevice* device, const float* rgba, int width, int height,
                              const PixelProfile* own)
{
    if (!device || width < 0 || height < 0)
        return nullptr;
    // Multiplied in size_t so a large image does not overflow int; a zero width or height gives an
    // empty vector.
    const size_t components = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(components);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // With no pixels, rgba is never read.
    if (components > 0)
        rgbaFloatToBytes(rgba, components, bytes.data());
    return own ? device->createTextureInProfile(bytes.data(), width, height, *own)
               : device->createTexture(bytes.data(), width, height);
}

void TextureManager::AddTextureToRelease(void* texture)
{
    if (!texture)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    // A linear search keeps each handle queued at most once.
    if (std::find(textures.begin(), textures.end(), texture) == textures.end())
        textures.push_back(texture);
}

void TextureManager::ReleaseQueued(TextureDevice& device)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (void* texture : textures)
        device.releaseTexture(texture);
    textures.clear();
}

size_t TextureManager::queuedCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return textures.size();
}

bool TextureManager::isQueued(void* texture) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(textures.begin(), textures.end(), texture) != textures.end();
}
