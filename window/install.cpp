// Makes the editor window the process default when the plug-in is loaded.
#include <GLFW/glfw3.h>

#include "engine/PhotoEngine.h"
#include "platform/resources.h"
#include "window/Window.h"
#include "window/gl_display.h"
#include "window/shell.h"

namespace window_shell {
int presentAlert(char const* message, char const* title, boxer::Style style,
                 const std::vector<std::string>& buttons);

namespace {

std::string readClipboard()
{
    if (!isDisplayThread())
        return {};
    EditorWindow* window = activeWindow();
    const char* text = glfwGetClipboardString(window && window->window ? window->window : rootContext());
    return text ? text : "";
}

}  // namespace
}  // namespace window_shell

void installEditorWindow()
{
    setDefaultWindowRunner(&editorWindowRunner());
    setCursorHandler(window_shell::applyCursor);
    boxer::setPresenter(window_shell::presentAlert);
    setClipboardReader(window_shell::readClipboard);
}

namespace {
// The plug-in links this file whole, so loading it installs the window.
const bool installedOnLoad = (installEditorWindow(), true);
}  // namespace
