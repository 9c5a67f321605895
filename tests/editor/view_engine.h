// An engine for the view and brush tests: the real screens and brush over a
// blank photo adopted through the engine's own road, with the pipeline re-run
// counted instead of run.
#pragma once

#include <cstring>
#include <new>

#include "engine/PhotoEngine.h"

class ViewEngine : public PhotoEngine {
public:
    ViewEngine() { usesResolution = 0; }
    ~ViewEngine() override { EndWorker(); }

    void UpdateImage(bool preview, void (*progress)(void*, float), bool force) override
    {
        ++updates;
        allPreview = allPreview && preview && !progress && !force;
    }

    // A w x h photo of mid grey; the brush mask starts at `maskValue`.
    void adoptPhoto(int w, int h, unsigned char maskValue = 255)
    {
        image_template<float> photo(w, h, 3);
        for (size_t i = 0; i < photo.storageCount(); ++i)
            photo.data[i] = 0.5f;
        LoadTexture(photo);
        std::memset(brushMask, maskValue, size_t(w) * size_t(h));
    }
    unsigned char mask(int x, int y) const { return brushMask[size_t(y) * imageHandler.image.width + x]; }

    int updates = 0;
    bool allPreview = true;  // every re-run asked for the window's preview, no callback, not forced
};
