// The editor window: opens a GLFW window from the layout files, runs the
// engine's frames on the calling thread at most 60 times a second until the
// frame root ends it, and hands the pointer, drops and the close button to
// the engine.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <lodepng.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "engine/PhotoEngine.h"
#include "platform/resources.h"
#include "window/Window.h"
#include "window/gl_display.h"
#include "window/shell.h"

namespace window_shell {
namespace {

// Held for the whole of each frame; the texture release queue's own mutex is
// taken inside it.
std::mutex frameMutex;
// The open window; touched only on the display thread.
EditorWindow* active = nullptr;
FrameHooks frameHooks;
std::atomic<ResourceReader> resourceReader{nullptr};
std::mutex logMutex;  // any thread may log
std::vector<std::string> logLines;

std::vector<unsigned char> readResource(const char* name, const char* type)
{
    const ResourceReader reader = resourceReader.load();
    return reader ? reader(name, type) : loadResource(name, type);
}

// The open or closed hand from the bundle at the display's cursor size (the
// pictures are drawn large, for any density), its hot spot at the centre.
GLFWcursor* loadHandCursor(GLFWwindow* window, const char* name, const char* missingLine)
{
    const std::vector<unsigned char> png = readResource(name, "png");
    std::vector<unsigned char> rgba;
    unsigned width = 0, height = 0;
    if (png.empty() || lodepng::decode(rgba, width, height, png, LCT_RGBA, 8) != 0 || width == 0 ||
        height == 0) {
        logLine(missingLine);
        return nullptr;
    }
    float scaleX = 1.0f, scaleY = 1.0f;
    glfwGetWindowContentScale(window, &scaleX, &scaleY);
    const int side = handCursorSide(std::getenv("XCURSOR_SIZE"), std::max(scaleX, scaleY));
    CursorPicture picture = scaleCursorPicture(rgba, static_cast<int>(width), static_cast<int>(height), side);
    GLFWimage image{picture.width, picture.height, picture.rgba.data()};
    GLFWcursor* cursor = picture.width > 0 ? glfwCreateCursor(&image, picture.hotX, picture.hotY) : nullptr;
    if (!cursor)
        logLine(missingLine);
    return cursor;
}

void reportFailure(PhotoEngine& engine, const std::string& reason)
{
    engine.windowUnavailable = true;
    logLine(reason);
    engine.ErrorMessage(engine.title + " Error", "The editor window cannot be opened: " + reason + ".");
}

// The document's colour space, when it changed, becomes the view's.
void updateViewProfile(PhotoEngine& engine)
{
    if (!engine.IsICCChanged())
        return;
    const std::vector<unsigned char> icc(
        engine.imageHandler.iccProfileData,
        engine.imageHandler.iccProfileData + (engine.imageHandler.iccProfileData ? engine.imageHandler.iccProfileSize : 0));
    engine.imageHandler.iccChanged = 0;
    setViewProfile(icc.data(), icc.size());
}

// ---- GLFW callbacks, on the display thread while events are polled ----

void onClose(GLFWwindow*)
{
    if (active)
        closeByUser(*active);
}

void onCursorEnter(GLFWwindow*, int entered)
{
    if (active)
        active->mouseInWindow = entered != 0;
}

void onDrop(GLFWwindow*, int count, const char** names)
{
    if (active)
        dropOnWindow(*active, count, names);
}

void onCursorPos(GLFWwindow*, double x, double y)
{
    if (!active)
        return;
    active->pointerKnown = true;
    active->pointerX = x;
    active->pointerY = y;
}

void onMouseButton(GLFWwindow* window, int button, int action, int)
{
    if (!active || action == GLFW_REPEAT)
        return;
    double x = active->pointerX, y = active->pointerY;
    if (!active->pointerKnown)
        glfwGetCursorPos(window, &x, &y);
    active->mouseButtons.event(button, action == GLFW_PRESS, glfwGetTime(), static_cast<float>(x),
                               static_cast<float>(y));
}

void onKey(GLFWwindow*, int key, int, int action, int)
{
    if (active && action != GLFW_REPEAT)
        active->keyTaps.event(key, action == GLFW_PRESS);
}

void onFocus(GLFWwindow*, int focused)
{
    // Dear ImGui lets go of the keys when the window loses the keyboard; so
    // does the queue, or they would come back held.
    if (active && !focused)
        active->keyTaps.releaseAll();
}

void onResize(GLFWwindow*, int, int)
{
    // No button stays pressed across a live resize.
    if (active)
        active->mouseButtons.releaseAll();
    if (ImGui::GetCurrentContext()) {
        for (int button = 0; button < 5; ++button)
            ImGui::GetIO().MouseDown[button] = false;
    }
}

void drawMenuBar(PhotoEngine& engine, const std::vector<Menu>& menus, std::string& chosen)
{
    if (menus.empty() || !ImGui::BeginMainMenuBar())
        return;
    for (const Menu& menu : menus) {
        if (!ImGui::BeginMenu(menu.label.c_str()))
            continue;
        for (const MenuItem& item : menu.items) {
            if (ImGui::MenuItem(item.label.c_str(), nullptr, menuItemChecked(engine, item.action)))
                chosen = item.action;
        }
        ImGui::EndMenu();
    }
    ImGui::EndMainMenuBar();
}

void teardown(EditorWindow& window)
{
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    for (GLFWcursor*& cursor : window.cursors) {
        if (cursor)
            glfwDestroyCursor(cursor);
        cursor = nullptr;
    }
    glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(window.window);
    window.window = nullptr;
}

// One frame; false once the window has ended (it is torn down then).
bool drawFrame(EditorWindow& window, PhotoEngine& engine, std::string& menuAction)
{
    // Textures queued since the last frame go before anything can draw them.
    engine.textureManager.ReleaseQueued(editorTextureDevice());
    updateViewProfile(engine);
    // The photo may open after the window (the networks load first).
    const std::string title = engine.GetTitle();
    if (title != window.title) {
        glfwSetWindowTitle(window.window, title.c_str());
        window.title = title;
    }

    int width = 0, height = 0, pixelWidth = 0, pixelHeight = 0;
    glfwGetWindowSize(window.window, &width, &height);
    glfwGetFramebufferSize(window.window, &pixelWidth, &pixelHeight);
    if (pixelWidth <= 0 || pixelHeight <= 0 || width <= 0 || height <= 0) {
        // Minimised: no screens until it shows again, unless it is closing.
        if (!window.closeRequested)
            return true;
        teardown(window);
        engine.PostWindowRender();
        return false;
    }

    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    glViewport(0, 0, pixelWidth, pixelHeight);
    glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // The buttons from the window's own events: every change in a frame of
    // its own, however long the last frame took.
    window.mouseButtons.beforeNewFrame(io);
    window.keyTaps.beforeNewFrame(io);
    // The pointer is followed whenever it is over the window, as the view's
    // always-active tracking does, even when another window has the focus.
    if (window.mouseInWindow && !glfwGetWindowAttrib(window.window, GLFW_FOCUSED)) {
        double x = 0, y = 0;
        glfwGetCursorPos(window.window, &x, &y);
        io.MousePos = ImVec2(static_cast<float>(x), static_cast<float>(y));
    }
    ImGui::NewFrame();
    window.mouseButtons.afterNewFrame(io);
    if (frameHooks.beforeScreens)
        frameHooks.beforeScreens(window);

    // The screens get the window less the menu bar (Dear ImGui's work area,
    // which it measured when the bar was drawn).
    const ImVec2 work = ImGui::GetMainViewport()->WorkSize;
    const bool keep = engine.LoadWindow(std::min(width, static_cast<int>(work.x)),
                                        std::min(height, static_cast<int>(work.y)));
    drawMenuBar(engine, window.menus, menuAction);

    ImGui::Render();
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (frameHooks.afterRender)
        frameHooks.afterRender(window, pixelWidth, pixelHeight);
    glfwSwapBuffers(window.window);
    ++window.frames;

    // The close button ends the window whatever the engine's state.
    const bool open = keep && !window.closeRequested;
    if (!open)
        teardown(window);
    engine.PostWindowRender();
    return open;
}

GLFWwindow* createWindow(PhotoEngine& engine, const WindowLayout& layout)
{
    setContextHints();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, layout.resizable ? GLFW_TRUE : GLFW_FALSE);
    GLFWwindow* window =
        glfwCreateWindow(layout.width, layout.height, engine.GetTitle().c_str(), nullptr, rootContext());
    if (!window)
        return nullptr;
    auto limit = [](int value) { return value > 0 ? value : GLFW_DONT_CARE; };
    glfwSetWindowSizeLimits(window, limit(layout.minWidth), limit(layout.minHeight),
                            limit(layout.maxWidth), limit(layout.maxHeight));
    return window;
}

void startImGui(GLFWwindow* window)
{
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::StyleColorsDark();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // The image view chooses the cursor (SetCursorMac); the backend must not
    // put the arrow back every frame.
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    // Nothing is written into the host's working folder.
    io.IniFilename = nullptr;
    // The shell's callbacks go first; the backend chains to them.
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");
}

class GlfwWindowRunner : public WindowRunner {
public:
    void run(TGUIWindow** engineRef, bool modal) override;
};

void GlfwWindowRunner::run(TGUIWindow** engineRef, bool)
{
    // The modal and the non-modal window are the same loop here: both run on
    // the calling thread until the frame root or the close button ends them.
    if (!engineRef || !*engineRef)
        return;
    PhotoEngine& engine = *static_cast<PhotoEngine*>(*engineRef);
    std::string error;
    if (!openDisplay(error)) {
        reportFailure(engine, error);
        return;
    }
    if (!isDisplayThread()) {
        reportFailure(engine, "the window runs only on the thread that first opened the display");
        return;
    }
    if (active) {
        reportFailure(engine, "another editor window is open");
        return;
    }
    WindowLayout layout;
    if (!parseWindowLayout(readResource("KrelDialog", "json"), layout)) {
        // Nothing opens; the host is told so, not left to take it for a
        // window the user closed.
        reportFailure(engine, "the bundle's window layout KrelDialog.json is missing or holds no window");
        return;
    }
    EditorWindow window;
    window.engineRef = engineRef;
    window.menus = parseMainMenu(readResource("MainMenu", "json"));
    window.window = createWindow(engine, layout);
    window.title = engine.GetTitle();
    if (!window.window) {
        reportFailure(engine, "OpenGL 3.3 is not supported");
        return;
    }
    window.cursors[0] = loadHandCursor(window.window, "HandOpen144", "image1 nil");
    window.cursors[1] = loadHandCursor(window.window, "HandClosed144", "image2 nil");
    glfwSetWindowCloseCallback(window.window, onClose);
    glfwSetCursorEnterCallback(window.window, onCursorEnter);
    glfwSetDropCallback(window.window, onDrop);
    glfwSetWindowSizeCallback(window.window, onResize);
    glfwSetCursorPosCallback(window.window, onCursorPos);
    glfwSetMouseButtonCallback(window.window, onMouseButton);
    glfwSetKeyCallback(window.window, onKey);
    glfwSetWindowFocusCallback(window.window, onFocus);
    glfwMakeContextCurrent(window.window);
    glfwSwapInterval(0);  // the loop keeps its own pace
    startImGui(window.window);
    active = &window;

    try {
        engine.metalDevice = &editorTextureDevice();
        // Thumbnails of photos listed before the window was open (given on
        // the command line) were made with no device to hold them: another
        // pass of the loader gives them their textures.
        if (engine.BatchCount() > 0)
            engine.LoadBatching();
        if (!engine.fileDialog)
            engine.fileDialog = &editorFileDialog();
        setCursorHandler(applyCursor);
        // The first textures are made in the document's colour space.
        updateViewProfile(engine);
        // The fonts are rasterised at the display's density while preparing,
        // before the first frame would tell it to Dear ImGui.
        int windowWidth = 0, windowHeight = 0, framebufferWidth = 0, framebufferHeight = 0;
        glfwGetWindowSize(window.window, &windowWidth, &windowHeight);
        glfwGetFramebufferSize(window.window, &framebufferWidth, &framebufferHeight);
        if (windowWidth > 0 && windowHeight > 0)
            ImGui::GetIO().DisplayFramebufferScale =
                ImVec2(static_cast<float>(framebufferWidth) / static_cast<float>(windowWidth),
                       static_cast<float>(framebufferHeight) / static_cast<float>(windowHeight));
        engine.Prepare();
        // Fonts added while preparing are in the font texture.
        ImGui_ImplOpenGL3_CreateDeviceObjects();
        glfwShowWindow(window.window);
        glfwFocusWindow(window.window);
        window.mouseInWindow = glfwGetWindowAttrib(window.window, GLFW_HOVERED) != 0;

        const auto period = std::chrono::microseconds(16667);
        auto next = std::chrono::steady_clock::now();
        for (bool open = true; open;) {
            glfwPollEvents();
            std::string menuAction;
            {
                std::lock_guard<std::mutex> lock(frameMutex);
                open = drawFrame(window, engine, menuAction);
            }
            // Menu actions run outside the frame, as the menu's own events do.
            if (!menuAction.empty())
                runMenuAction(engine, menuAction);
            next += period;
            const auto now = std::chrono::steady_clock::now();
            if (next < now)
                next = now;
            else
                std::this_thread::sleep_until(next);
        }
    } catch (...) {
        // The exception goes on to Show's caller; the window does not stay.
        if (window.window)
            teardown(window);
        active = nullptr;
        throw;
    }
    active = nullptr;
}

}  // namespace

PhotoEngine* EditorWindow::engine() const
{
    return engineRef && *engineRef ? static_cast<PhotoEngine*>(*engineRef) : nullptr;
}

EditorWindow* activeWindow() { return active; }

void refreshViewProfile()
{
    if (active && active->engine())
        updateViewProfile(*active->engine());
}

void closeByUser(EditorWindow& window)
{
    if (window.closeRequested)
        return;
    window.closeRequested = true;
    // A save that failed as the window was closing keeps it open to say so;
    // the next close ends it.
    if (PhotoEngine* engine = window.engine())
        window.closeRequested = engine->Close();
}

void dropOnWindow(EditorWindow& window, int count, const char** names)
{
    PhotoEngine* engine = window.engine();
    if (!engine)
        return;
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        if (names[i])
            paths.emplace_back(names[i]);
    }
    dropFiles(*engine, paths);
}

void setFrameHooks(FrameHooks hooks) { frameHooks = std::move(hooks); }

void setResourceReader(ResourceReader reader) { resourceReader.store(reader); }

void logLine(const std::string& line)
{
    std::cerr << line << std::endl;
    std::lock_guard<std::mutex> lock(logMutex);
    // Kept for whoever takes them; the oldest go first when nobody does.
    if (logLines.size() >= 100)
        logLines.erase(logLines.begin());
    logLines.push_back(line);
}

std::vector<std::string> takeLogLines()
{
    std::lock_guard<std::mutex> lock(logMutex);
    std::vector<std::string> lines;
    lines.swap(logLines);
    return lines;
}

}  // namespace window_shell

WindowRunner& editorWindowRunner()
{
    static window_shell::GlfwWindowRunner runner;
    return runner;
}
