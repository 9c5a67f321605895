// A Dear ImGui context with no backend, for running screens in tests: a
// fixed display size, a built font atlas and input set through ImGuiIO.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>

class HeadlessImGui {
public:
    explicit HeadlessImGui(float width = 800.0f, float height = 600.0f)
    {
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(width, height);
        io.DeltaTime = 1.0f / 60.0f;
        io.IniFilename = nullptr;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~HeadlessImGui() { ImGui::DestroyContext(context); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    void frame(const std::function<void()>& screens)
    {
        ImGui::NewFrame();
        screens();
        ImGui::Render();
    }

    // The window of that name when it was drawn in the last frame.
    static ImGuiWindow* drawn(const char* name)
    {
        ImGuiWindow* window = ImGui::FindWindowByName(name);
        return window && window->Active ? window : nullptr;
    }

private:
    ImGuiContext* context = nullptr;
};
