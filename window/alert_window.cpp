// The message box as a small modal window: the title, a mark of the box's
// look (informational, warning, critical), the message and a row of buttons,
// run on the display thread until a button is pressed or the window is
// closed. Whatever window and Dear ImGui context were current before are
// current again afterwards.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "platform/resources.h"
#include "window/gl_display.h"
#include "window/shell.h"

namespace window_shell {

namespace {

// The mark of each look: a blue disc with "i", an amber triangle with "!", a
// red disc with "!".
void drawAlertMark(ImDrawList* list, ImVec2 topLeft, boxer::AlertStyle look)
{
    const float size = 32.0f;
    const ImVec2 centre(topLeft.x + size / 2, topLeft.y + size / 2);
    const ImU32 colour = alertMarkColour(look);
    if (look == boxer::AlertStyle::Warning)
        list->AddTriangleFilled(ImVec2(centre.x, topLeft.y), ImVec2(topLeft.x + size, topLeft.y + size),
                                ImVec2(topLeft.x, topLeft.y + size), colour);
    else
        list->AddCircleFilled(centre, size / 2, colour, 32);
    const char* glyph = look == boxer::AlertStyle::Informational ? "i" : "!";
    const ImVec2 glyphSize = ImGui::CalcTextSize(glyph);
    const float drop = look == boxer::AlertStyle::Warning ? size / 8 : 0.0f;  // the triangle's centre sits low
    list->AddText(ImVec2(centre.x - glyphSize.x / 2, centre.y - glyphSize.y / 2 + drop), IM_COL32_WHITE, glyph);
}

}  // namespace

unsigned alertMarkColour(boxer::AlertStyle look)
{
    switch (look) {
    case boxer::AlertStyle::Warning: return IM_COL32(245, 166, 35, 255);
    case boxer::AlertStyle::Critical: return IM_COL32(220, 53, 69, 255);
    case boxer::AlertStyle::Informational:
    default: return IM_COL32(66, 133, 244, 255);
    }
}

int drawAlert(char const* message, boxer::Style style, const std::vector<std::string>& buttons)
{
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
    ImGui::Begin("##alert", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar();
    drawAlertMark(ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), boxer::alertStyleFor(style));
    ImGui::Dummy(ImVec2(32, 32));
    ImGui::SameLine(0, 12);
    ImGui::TextWrapped("%s", message);
    ImGui::Spacing();
    int choice = -1;
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (i > 0)
            ImGui::SameLine();
        if (ImGui::Button(buttons[i].c_str(), ImVec2(90, 0)))
            choice = static_cast<int>(i);
    }
    ImGui::End();
    return choice;
}

int presentAlert(char const* message, char const* title, boxer::Style style,
                 const std::vector<std::string>& buttons)
{
    std::string error;
    if (!openDisplay(error) || !isDisplayThread()) {
        std::cerr << title << ": " << message << std::endl;
        return -1;
    }
    GLFWwindow* previousContext = glfwGetCurrentContext();
    ImGuiContext* previousImGui = ImGui::GetCurrentContext();

    setContextHints();
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);  // above the editor, as a modal panel
    GLFWwindow* window = glfwCreateWindow(440, 160, title, nullptr, rootContext());
    if (!window) {
        std::cerr << title << ": " << message << std::endl;
        return -1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::SetCurrentContext(context);
    ImGui::StyleColorsDark();
    ImGui::GetIO().IniFilename = nullptr;
    // No callbacks: the editor's stay as they are; input is read below.
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    glfwFocusWindow(window);

    int choice = -1;
    // Return takes the first button, once it has been let go of: the key
    // that led to the message must not answer it.
    bool returnReleased = false;
    while (choice < 0 && !glfwWindowShouldClose(window)) {
        glfwPollEvents();
        int width = 0, height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGuiIO& io = ImGui::GetIO();
        double x = 0, y = 0;
        glfwGetCursorPos(window, &x, &y);
        io.MousePos = ImVec2(static_cast<float>(x), static_cast<float>(y));
        io.MouseDown[0] = glfwGetMouseButton(window, GLFW_MOUSE_BUTTON_LEFT) == GLFW_PRESS;
        ImGui::NewFrame();
        choice = drawAlert(message, style, buttons);
        const bool returnDown = glfwGetKey(window, GLFW_KEY_ENTER) == GLFW_PRESS;
        if (!returnDown)
            returnReleased = true;
        else if (returnReleased && !buttons.empty())
            choice = 0;
        ImGui::Render();
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(context);
    ImGui::SetCurrentContext(previousImGui);
    glfwMakeContextCurrent(previousContext);
    glfwDestroyWindow(window);
    return choice;
}

}  // namespace window_shell
