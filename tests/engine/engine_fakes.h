// Stand-ins for the engine's display doors, for tests that run with no
// display: a texture device that records what it makes and frees, a window
// runner that plays a scripted window, and a file dialog with set answers.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/Devices.h"
#include "engine/PhotoEngine.h"

class FakeTextureDevice : public TextureDevice {
public:
    struct Made {
        std::vector<unsigned char> bytes;
        int width = 0;
        int height = 0;
        bool ownProfile = false;             // made in a colour space of its own
        std::vector<unsigned char> profile;  // that one's ICC bytes
    };

    void* createTexture(const unsigned char* rgba, int width, int height) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        Made made{std::vector<unsigned char>(rgba, rgba + size_t(width) * size_t(height) * 4),
                  width, height, false, {}};
        textures.push_back(made);
        void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(textures.size()));
        live.insert(handle);
        return handle;
    }
    void* createTextureInProfile(const unsigned char* rgba, int width, int height,
                                 const PixelProfile& profile) override
    {
        void* handle = createTexture(rgba, width, height);
        std::lock_guard<std::mutex> lock(mutex);
        textures.back().profile.assign(profile.data, profile.data + profile.size);
        textures.back().ownProfile = true;
        return handle;
    }
    void releaseTexture(void* texture) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        released.push_back(texture);
        live.erase(texture);
    }

    const Made& made(void* handle) const
    {
        return textures.at(static_cast<size_t>(reinterpret_cast<uintptr_t>(handle)) - 1);
    }

    std::mutex mutex;
    std::vector<Made> textures;   // handle n is textures[n - 1]
    std::set<void*> live;
    std::vector<void*> released;
};

// Plays a window: calls `window` with the engine, as the frames would.
class FakeWindowRunner : public WindowRunner {
public:
    explicit FakeWindowRunner(std::function<void(PhotoEngine&)> window = {})
        : window(std::move(window))
    {
    }
    void run(TGUIWindow** engine, bool modal) override
    {
        ++runs;
        lastModal = modal;
        if (window)
            window(*static_cast<PhotoEngine*>(*engine));
    }

    std::function<void(PhotoEngine&)> window;
    int runs = 0;
    bool lastModal = false;
};

class FakeFileDialog : public FileDialog {
public:
    std::vector<std::string> chooseFiles(const std::string&, const std::string&) override
    {
        return answer;
    }
    std::string chooseSavePath(const std::string& suggested) override
    {
        suggestedSavePath = suggested;
        return saveAnswer;
    }
    std::vector<std::string> answer;
    std::string saveAnswer;         // empty: the user cancels
    std::string suggestedSavePath;  // what the last save dialog started from
};
