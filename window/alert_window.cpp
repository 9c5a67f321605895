// The message box as a small modal window: the title, the message and a row
// of buttons, run on the display thread until a button is pressed or the
// window is closed. Whatever window and Dear ImGui context were current
// before are current again afterwards.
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

int presentAlert(char const* message, char const* title, boxer::Style,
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
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##alert", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings);
        ImGui::TextWrapped("%s", message);
        ImGui::Spacing();
        for (size_t i = 0; i < buttons.size(); ++i) {
            if (i > 0)
                ImGui::SameLine();
            if (ImGui::Button(buttons[i].c_str(), ImVec2(90, 0)))
                choice = static_cast<int>(i);
        }
        const bool returnDown = glfwGetKey(window, GLFW_KEY_ENTER) == GLFW_PRESS;
        if (!returnDown)
            returnReleased = true;
        else if (returnReleased && !buttons.empty())
            choice = 0;
        ImGui::End();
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
