#include "window/gl_display.h"

#include <GLFW/glfw3.h>
#include <lcms2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "window/Window.h"
#include "window/shell.h"

namespace window_shell {
namespace {

std::mutex displayMutex;          // opening the display (any thread that asks)
bool displayOpen = false;
std::string displayError;
std::thread::id displayThread;
GLFWwindow* root = nullptr;
thread_local std::string lastGlfwError;

void recordGlfwError(int code, const char* text)
{
    lastGlfwError = text ? text : "GLFW error " + std::to_string(code);
}

// The colour transform shared by every thread that makes textures; replaced
// by the window's thread when the document's profile changes.
std::mutex transformMutex;
std::shared_ptr<void> viewTransform;

std::shared_ptr<void> currentTransform()
{
    std::lock_guard<std::mutex> lock(transformMutex);
    return viewTransform;
}

}  // namespace

void setContextHints()
{
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
}

bool openDisplay(std::string& error)
{
    std::lock_guard<std::mutex> lock(displayMutex);
    if (displayOpen)
        return true;
    if (!displayError.empty()) {
        error = displayError;
        return false;
    }
    glfwSetErrorCallback(recordGlfwError);
    if (!glfwInit()) {
        // No display now may be a display later (DISPLAY set afterwards):
        // only a successful start is kept.
        error = "no display: " + (lastGlfwError.empty() ? std::string("GLFW cannot start") : lastGlfwError);
        lastGlfwError.clear();
        return false;
    }
    setContextHints();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    root = glfwCreateWindow(1, 1, "root", nullptr, nullptr);
    if (!root) {
        error = "OpenGL 3.3 is not supported: " + lastGlfwError;
        displayError = error;
        lastGlfwError.clear();
        glfwTerminate();
        return false;
    }
    displayThread = std::this_thread::get_id();
    displayOpen = true;
    return true;
}

bool isDisplayThread()
{
    std::lock_guard<std::mutex> lock(displayMutex);
    return displayOpen && displayThread == std::this_thread::get_id();
}

GLFWwindow* rootContext() { return root; }

namespace {

// The transform from the profile's colour space to sRGB; null for none and
// for one Little CMS cannot use (a grey or CMYK profile among them).
std::shared_ptr<void> transformToSrgb(const unsigned char* icc, size_t size)
{
    std::shared_ptr<void> made;
    if (!icc || size == 0)
        return made;
    cmsHPROFILE source = cmsOpenProfileFromMem(icc, static_cast<cmsUInt32Number>(size));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (source && srgb) {
        // No cache: one transform is used by several threads at once.
        cmsHTRANSFORM transform = cmsCreateTransform(source, TYPE_RGBA_8, srgb, TYPE_RGBA_8, INTENT_PERCEPTUAL,
                                                     cmsFLAGS_NOCACHE | cmsFLAGS_COPY_ALPHA);
        if (transform)
            made = std::shared_ptr<void>(transform, [](void* t) { cmsDeleteTransform(t); });
    }
    if (source)
        cmsCloseProfile(source);
    if (srgb)
        cmsCloseProfile(srgb);
    return made;
}

void applyTransform(const std::shared_ptr<void>& transform, unsigned char* rgba, size_t pixels)
{
    if (!transform || pixels == 0)
        return;
    // Little CMS counts pixels in 32 bits: large images go in slices.
    const size_t slice = size_t(1) << 24;
    for (size_t done = 0; done < pixels; done += slice) {
        const size_t count = std::min(slice, pixels - done);
        cmsDoTransform(transform.get(), rgba + done * 4, rgba + done * 4,
                       static_cast<cmsUInt32Number>(count));
    }
}

}  // namespace

void setViewProfile(const unsigned char* icc, size_t size)
{
    std::shared_ptr<void> made = transformToSrgb(icc, size);
    if (!made && icc && size > 0)
        logLine("view profile not usable, sRGB shown");
    std::lock_guard<std::mutex> lock(transformMutex);
    viewTransform = std::move(made);
}

void applyViewTransform(unsigned char* rgba, size_t pixels) { applyTransform(currentTransform(), rgba, pixels); }

namespace {

// Textures are made and freed in whichever context is current on the calling
// thread (a window's, on the window thread); a thread with none borrows the
// root context under `rootMutex` and finishes its commands before handing it
// back, so the texture is complete when another context draws it.
class GLTextureDevice : public TextureDevice {
public:
    void* createTexture(const unsigned char* rgba, int width, int height) override
    {
        if (width < 0 || height < 0)
            return nullptr;
        if (isDisplayThread())
            refreshViewProfile();
        return upload(rgba, width, height, currentTransform());
    }

    void* createTextureInProfile(const unsigned char* rgba, int width, int height,
                                 const PixelProfile& profile) override
    {
        if (width < 0 || height < 0)
            return nullptr;
        return upload(rgba, width, height, transformToSrgb(profile.data, profile.size));
    }

    void releaseTexture(void* texture) override
    {
        const GLuint name = static_cast<GLuint>(reinterpret_cast<uintptr_t>(texture));
        if (name == 0)
            return;
        withContext([&] { glDeleteTextures(1, &name); });
    }

private:
    // Makes the texture from the pixels taken to sRGB by `transform` (none:
    // as they are).
    void* upload(const unsigned char* rgba, int width, int height, const std::shared_ptr<void>& transform)
    {
        const size_t pixels = size_t(width) * size_t(height);
        std::vector<unsigned char> converted;
        const unsigned char* bytes = rgba;
        if (rgba && pixels > 0 && transform) {
            converted.assign(rgba, rgba + pixels * 4);
            applyTransform(transform, converted.data(), pixels);
            bytes = converted.data();
        }
        GLuint name = 0;
        withContext([&] {
            glGenTextures(1, &name);
            if (name == 0)
                return;
            glBindTexture(GL_TEXTURE_2D, name);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         pixels > 0 ? bytes : nullptr);
            glBindTexture(GL_TEXTURE_2D, 0);
        });
        return reinterpret_cast<void*>(static_cast<uintptr_t>(name));
    }

    template <typename Work>
    void withContext(Work work)
    {
        if (glfwGetCurrentContext()) {
            work();
            // Another context (another thread's) may draw it next.
            glFlush();
            return;
        }
        if (!root)
            return;
        std::lock_guard<std::mutex> lock(rootMutex);
        glfwMakeContextCurrent(root);
        work();
        glFinish();
        glfwMakeContextCurrent(nullptr);
    }

    std::mutex rootMutex;  // threads without a context of their own, taking turns on the root
};

}  // namespace
}  // namespace window_shell

TextureDevice& editorTextureDevice()
{
    static window_shell::GLTextureDevice device;
    return device;
}

bool editorDisplayAvailable(std::string& error) { return window_shell::openDisplay(error); }
