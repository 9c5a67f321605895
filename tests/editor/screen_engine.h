// An engine for running the frame root and its controls headless: the calls
// the screens make into other parts (saving, the file dialog, batch runs,
// model loads) are recorded instead of done, and buttons are pressed by
// their label the way the keyboard navigation would.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "engine/PhotoEngine.h"
#include "tests/editor/headless_imgui.h"

class ScreenEngine : public PhotoEngine {
public:
    ScreenEngine()
    {
        settingsSection = "Screens Test";
        productName = "Morvalinde Velk";
        title = "Morvalinde Velk";
    }
    ~ScreenEngine() override { EndWorker(); }

    void UpdateSave(bool) override { saveFrames.push_back(frameCounter); }
    void SaveImage(std::string path, bool saveAs, bool, void (*)(void*, float)) override
    {
        saves.push_back({path, saveAs});
    }
    void AddImages() override { ++addImagesCalls; }
    void StartBatching() override { ++startBatchingCalls; }
    bool LoadModel(ModelSystem, bool force) override
    {
        loadModelForced.push_back(force);
        return false;
    }
    void CancelProcessing() override
    {
        ++cancelCalls;
        PhotoEngine::CancelProcessing();
    }

    // A small photo, so the editor screen is shown.
    void loadPhoto() { imageHandler.image.allocate(8, 8, 3); }

    struct Save {
        std::string path;
        bool saveAs;
    };
    std::vector<int> saveFrames;  // frame counter at each UpdateSave
    std::vector<Save> saves;
    std::vector<bool> loadModelForced;
    int addImagesCalls = 0;
    int startBatchingCalls = 0;
    int cancelCalls = 0;
};

// The window of the editor for one engine, frame by frame.
class EditorFrames {
public:
    static constexpr int kWidth = 1200;
    static constexpr int kHeight = 800;

    explicit EditorFrames(PhotoEngine& engine) : engine(engine), ui(kWidth, kHeight) {}

    // One frame as the window shell runs it; returns LoadWindow's answer.
    bool frame()
    {
        bool open = false;
        ui.frame([&] { open = engine.LoadWindow(kWidth, kHeight); });
        engine.PostWindowRender();
        return open;
    }

    // Presses the button labelled `label` of the window `window` in the next
    // frame (the button must be drawn in that frame).
    static void press(const char* window, const char* label)
    {
        ImGuiWindow* w = ImGui::FindWindowByName(window);
        if (w)
            ImGui::ActivateItem(w->GetIDNoKeepAlive(label));
    }
    static void press(const char* label) { press("##MainWindow", label); }

    // Holds a key down for the next frame only.
    bool frameWithKey(int key)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[key] = true;
        const bool open = frame();
        io.KeysDown[key] = false;
        return open;
    }

    static bool popupOpen(const char* name)
    {
        ImGuiWindow* w = HeadlessImGui::drawn(name);
        return w && (w->Flags & ImGuiWindowFlags_Popup);
    }

    PhotoEngine& engine;
    HeadlessImGui ui;
};
