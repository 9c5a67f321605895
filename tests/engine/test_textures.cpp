/*
 * Checks how float RGBA pixels become texture bytes, how textures are made through a fake device,
 * how the texture manager's release queue behaves, and how the engine swaps and frees its
 * textures. The fake device records every texture it makes and releases, so each test can check
 * the bytes, sizes and leftover live handles. The release queue is filled from any thread and
 * drained once per frame, and the engine's destruction is expected to free both queued and held
 * textures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <lodepng.h>
#include <thread>

#include "engine/PhotoEngine.h"
#include "engine/TextureManager.h"
#include "tests/engine/engine_fakes.h"

namespace {

TEST(TextureBytes, ConversionTable)
{
    // NaN is built at run time so the table can check that it maps to 0 and not to some leftover
    // byte.
    const float nan = std::nanf("");
    // Values are clamped to 0..1 and then truncated after scaling by 255, so 0.5 gives 127.5 and
    // stores 127, and 0.999 gives 254.7 and stores 254; positive infinity clamps to 255, while NaN
    // and negative infinity give 0.
    const std::vector<std::pair<float, unsigned char>> cases = {
        {-0.3f, 0}, {0.0f, 0}, {0.5f, 127}, {0.999f, 254}, {1.0f, 255}, {1.7f, 255},
        {nan, 0},   {INFINITY, 255}, {-INFINITY, 0},
    };
    for (const auto& [value, expected] : cases) {
        // Starts at 77, so a conversion that never writes its byte fails every row of the table.
        unsigned char byte = 77;
        rgbaFloatToBytes(&value, 1, &byte);
        EXPECT_EQ(byte, expected) << value;
    }
}

TEST(TextureBytes, EveryPixelUpToTheLast)
{
    // An odd size, so a loop that stops short of the tail shows.
    const int width = 37, height = 5;
    // 37 x 5 pixels x 4 channels gives 740 floats, one byte each in the texture.
    std::vector<float> rgba(size_t(width) * height * 4);
    // Odd indices are above 1 and even ones below 0, so every byte must be clamped: 255 at odd
    // positions and 0 at even ones.
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = (i % 2) ? 1.7f : -0.3f;
    FakeTextureDevice device;
    void* texture = createTextureFromFloats(&device, rgba.data(), width, height);
    ASSERT_NE(texture, nullptr);
    const auto& made = device.made(texture);
    // One output byte per input float, including the tail that a loop of fixed steps would miss.
    ASSERT_EQ(made.bytes.size(), rgba.size());
    for (size_t i = 0; i < made.bytes.size(); ++i)
        ASSERT_EQ(made.bytes[i], (i % 2) ? 255 : 0) << i;
    // Without a device there is no texture, and the caller gets null.
    EXPECT_EQ(createTextureFromFloats(nullptr, rgba.data(), width, height), nullptr);
}

TEST(TextureManager, QueueIgnoresNullAndRepeats)
{
    TextureManager manager;
    FakeTextureDevice device;
    void* a = device.createTexture(nullptr, 0, 0);
    void* b = device.createTexture(nullptr, 0, 0);
    // Null is never queued, and a second queuing of the same handle is dropped, so three real
    // calls leave two entries.
    manager.AddTextureToRelease(nullptr);
    manager.AddTextureToRelease(a);
    manager.AddTextureToRelease(b);
    manager.AddTextureToRelease(a);
    EXPECT_EQ(manager.queuedCount(), 2u);
    manager.ReleaseQueued(device);
    // Release follows queuing order, and the drain empties the queue, so a second drain releases
    // nothing more.
    EXPECT_EQ(device.released, (std::vector<void*>{a, b}));
    EXPECT_EQ(manager.queuedCount(), 0u);
    manager.ReleaseQueued(device);
    EXPECT_EQ(device.released.size(), 2u);
}

TEST(TextureManager, WorkersQueueWhileFramesDrain)
{
    TextureManager manager;
    FakeTextureDevice device;
    std::vector<void*> handles;
    // 400 handles that a worker queues while the main thread drains, as frames do.
    for (int i = 0; i < 400; ++i)
        handles.push_back(device.createTexture(nullptr, 0, 0));
    std::thread worker([&] {
        for (void* h : handles)
            manager.AddTextureToRelease(h);
    });
    // Draining runs at the same time as queuing, so entries added during a drain must be kept for
    // a later one, not lost.
    for (int frame = 0; frame < 100; ++frame)
        manager.ReleaseQueued(device);
    worker.join();
    // The drain after join catches whatever the worker queued after the last frame; all 400 must
    // be released once, with none left live.
    manager.ReleaseQueued(device);
    EXPECT_EQ(device.released.size(), handles.size());
    EXPECT_TRUE(device.live.empty());
}

TEST(EngineTextures, WithoutDeviceNothingChanges)
{
    // No device is set, so loading cannot make a texture.
    PhotoEngine engine;
    std::vector<float> rgba(16, 0.5f);
    // A sentinel value that must still be in the handle afterwards, proving the call left the slot
    // and the queue alone.
    void* handle = reinterpret_cast<void*>(0x1234);
    engine.LoadTextureFromBytesLocal(rgba.data(), &handle, 2, 2);
    EXPECT_EQ(handle, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(engine.textureManager.queuedCount(), 0u);
}

TEST(EngineTextures, ReplacingQueuesTheOldOne)
{
    FakeTextureDevice device;
    {
        PhotoEngine engine;
        engine.metalDevice = &device;
        std::vector<float> rgba(16, 0.25f);
        void* handle = nullptr;
        engine.LoadTextureFromBytesLocal(rgba.data(), &handle, 2, 2);
        void* first = handle;
        ASSERT_NE(first, nullptr);
        // The first load replaces a null handle, and null is not queued.
        EXPECT_EQ(engine.textureManager.queuedCount(), 0u);  // the old null is not queued
        engine.LoadTextureFromBytesLocal(rgba.data(), &handle, 2, 2);
        EXPECT_NE(handle, first);
        // The second load makes a new texture and queues the one it replaced, instead of freeing
        // it at once.
        EXPECT_TRUE(engine.textureManager.isQueued(first));

        // The same loader fills the engine's atomic processed slot.
        engine.LoadTextureFromBytesLocal(rgba.data(), engine.processedTexture, 2, 2);
        EXPECT_NE(engine.processedTexture.load(), nullptr);
        engine.originalTexture = handle;
        // Three textures are live: the queued first one, the second one now held as the original,
        // and the processed one.
        EXPECT_EQ(device.live.size(), 3u);
    }
    // The engine's end frees what it still queued and what it still held.
    EXPECT_TRUE(device.live.empty());
}

TEST(EngineTextures, ButtonIconFromPng)
{
    FakeTextureDevice device;
    PhotoEngine engine;
    engine.metalDevice = &device;
    // A 2 x 1 grey-alpha picture: the icon is made from RGBA whatever the file's type.
    std::vector<unsigned char> png;
    // Two grey-alpha pixels, white opaque and black at half alpha, which must reach the device as
    // RGBA with the grey copied into red, green and blue.
    const unsigned char pixels[] = {255, 255, 0, 128};
    ASSERT_EQ(lodepng::encode(png, pixels, 2, 1, LCT_GREY_ALPHA, 8), 0u);
    void* icon = nullptr;
    engine.LoadButtonIcon(png.data(), png.size(), &icon);
    ASSERT_NE(icon, nullptr);
    const auto& made = device.made(icon);
    EXPECT_EQ(made.width, 2);
    EXPECT_EQ(made.bytes, (std::vector<unsigned char>{255, 255, 255, 255, 0, 0, 0, 128}));

    unsigned char broken[] = {1, 2, 3, 4};
    // Bytes that do not decode as PNG leave the icon handle as it was.
    engine.LoadButtonIcon(broken, sizeof broken, &icon);
    EXPECT_EQ(device.made(icon).width, 2);  // handle unchanged
    // Queued so that the engine's end frees the icon before the device is destroyed.
    engine.textureManager.AddTextureToRelease(icon);
}

}  // namespace
