// The file dialogs over GTK 3's file chooser.
#include <GLFW/glfw3.h>
#include <gtk/gtk.h>

#include <cctype>

#include "window/Window.h"
#include "window/shell.h"

namespace window_shell {

// Splits a comma-separated extension list into GTK glob patterns that ignore case, e.g. " jpg,
// Tif?" gives "*.[jJ][pP][gG]" and "*.[tT][iI][fF][?]"; pieces that are empty or only spaces add
// no pattern, so "" or ",," returns an empty list.
std::vector<std::string> dialogPatterns(const std::string& extensions)
{
    std::vector<std::string> patterns;
    size_t start = 0;
    // Using <= rather than < lets the piece after the last comma, or the whole string when there
    // is no comma, be read before start steps past the end.
    while (start <= extensions.size()) {
        size_t end = extensions.find(',', start);
        if (end == std::string::npos)
            end = extensions.size();
        std::string pattern = "*.";
        bool any = false;
        for (size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(extensions[i]);
            // Spaces are dropped anywhere in a piece, not only at its ends, so "j pg" becomes the
            // pattern for jpg.
            if (std::isspace(c))
                continue;
            any = true;
            // GTK 3 patterns match case; photos come as .JPG as often as .jpg.
            if (std::isalpha(c)) {
                pattern += '[';
                pattern += static_cast<char>(std::tolower(c));
                pattern += static_cast<char>(std::toupper(c));
                pattern += ']';
            } else if (c == '*' || c == '?' || c == '[' || c == ']') {
                // Glob characters are put in brackets so they match themselves instead of acting
                // as wildcards.
                pattern += '[';
                pattern += static_cast<char>(c);
                pattern += ']';
            } else {
                pattern += static_cast<char>(c);
            }
        }
        if (any)
            patterns.push_back(pattern);
        // When end is the string's size, start goes one past it and the loop ends.
        start = end + 1;
    }
    return patterns;
}

namespace {

// Each call builds a modal GTK dialog with no parent, blocks in gtk_dialog_run until the user
// answers, then destroys it and throws away the input the editor window was sent meanwhile. A call
// returns an empty result when GTK cannot start or the user cancels.
class GtkFileDialog : public FileDialog {
public:
    std::vector<std::string> chooseFiles(const std::string& filterName,
                                         const std::string& extensions) override
    {
        std::vector<std::string> paths;
        if (!gtkReady())
            return paths;
        GtkWidget* dialog = open("Open", GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, TRUE);
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, filterName.c_str());
        for (const std::string& pattern : dialogPatterns(extensions))
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            // GTK hands over each filename string and the list itself, so each name is copied into
            // paths before it is freed.
            for (GSList* item = names; item; item = item->next) {
                paths.emplace_back(static_cast<char*>(item->data));
                g_free(item->data);
            }
            g_slist_free(names);
        }
        close(dialog);
        return paths;
    }

    std::string chooseSavePath(const std::string& suggested) override
    {
        std::string path;
        if (!gtkReady())
            return path;
        GtkWidget* dialog = open("Save As", GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // The suggestion is split at its last slash, e.g. "/photos/a.jpg" opens in folder
        // "/photos/" with the name "a.jpg"; a suggestion without a slash only sets the name, and
        // an empty one leaves GTK's defaults.
        const size_t slash = suggested.find_last_of('/');
        if (slash != std::string::npos) {
            gtk_file_chooser_set_current_folder(chooser, suggested.substr(0, slash + 1).c_str());
            gtk_file_chooser_set_current_name(chooser, suggested.c_str() + slash + 1);
        } else if (!suggested.empty()) {
            gtk_file_chooser_set_current_name(chooser, suggested.c_str());
        }
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            // A null filename leaves path empty, just as a cancel does.
            if (char* name = gtk_file_chooser_get_filename(chooser)) {
                path = name;
                g_free(name);
            }
        }
        close(dialog);
        return path;
    }

private:
    // The argument list after the title and action is button label and response pairs, ended by
    // nullptr.
    static GtkWidget* open(const char* title, GtkFileChooserAction action, const char* acceptLabel)
    {
        return gtk_file_chooser_dialog_new(title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, acceptLabel,
                                           GTK_RESPONSE_ACCEPT, nullptr);
    }

    static void close(GtkWidget* dialog)
    {
        gtk_widget_destroy(dialog);
        // Let GTK take the dialog off the screen before the editor goes on.
        while (gtk_events_pending())
            gtk_main_iteration();
        dropInputSentMeanwhile();
    }

    // Clicks and keys the editor window was sent while the dialog was open
    // were not meant for the editor: they leave the queue with no one to hear them.
    static void dropInputSentMeanwhile()
    {
        // The editor's window is found as the calling thread's current context; without one
        // nothing is dropped.
        GLFWwindow* window = glfwGetCurrentContext();
        if (!window)
            return;
        // The five callbacks are taken off, one poll empties the queue, and the saved ones are put
        // back. Cursor movement, focus and resize events from that poll still reach their
        // callbacks.
        const GLFWmousebuttonfun mouse = glfwSetMouseButtonCallback(window, nullptr);
        const GLFWkeyfun key = glfwSetKeyCallback(window, nullptr);
        const GLFWcharfun character = glfwSetCharCallback(window, nullptr);
        const GLFWscrollfun scroll = glfwSetScrollCallback(window, nullptr);
        const GLFWdropfun drop = glfwSetDropCallback(window, nullptr);
        glfwPollEvents();
        glfwSetMouseButtonCallback(window, mouse);
        glfwSetKeyCallback(window, key);
        glfwSetCharCallback(window, character);
        glfwSetScrollCallback(window, scroll);
        glfwSetDropCallback(window, drop);
    }

    static bool gtkReady()
    {
        // The host's number formatting must stay as it is.
        static const bool ready = [] {
            gtk_disable_setlocale();
            return gtk_init_check(nullptr, nullptr) != FALSE;
        }();
        return ready;
    }
};

}  // namespace
}  // namespace window_shell

FileDialog& editorFileDialog()
{
    // One dialog object serves the whole process.
    static window_shell::GtkFileDialog dialog;
    return dialog;
}
