// Bundle resources, the message box and small text functions.
//
// The plug-in runs inside another program, so its resources are found from
// the plug-in's own file: the shared object that holds this code, resolved
// through symbolic links, lives in <bundle>/Contents/Linux/ and the resources
// are <bundle>/Contents/Resources/<name>.<type> beside that folder.
//
// The message box and the clipboard need a display. The editor window shell
// installs the functions that reach one; without them the message goes to
// standard error and the clipboard reads empty.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Reads the whole resource. On success data is a new array (free it with
// delete[]) and size its length; when the bundle or the file cannot be found,
// data and size are left as they were.
void loadResource(char const* name, char const* type, unsigned char*& data, size_t& size);
// The same bytes as a vector; empty when the resource cannot be read.
std::vector<unsigned char> loadResource(char const* name, char const* type);

// Full path of an existing resource, valid until the calling thread's next
// call; null when the resource does not exist; "" when the plug-in's own file
// cannot be located.
char const* getLibPath(char const* name, char const* type);
// Full path of an existing folder among the resources, or "" when there is
// none (or the plug-in's own file cannot be located).
std::string getResourceFolder(char const* name);
// Path of the plug-in's own file with links resolved, or "".
char const* getExecPath();

// UTF-8 to UTF-16 in this machine's byte order. Writes only when the UTF-16
// length is below capacity (then a terminating 0 follows). Malformed input
// (overlong forms, surrogates, values above U+10FFFF, stray bytes) becomes
// '?'. True when every character converted and the text fitted.
bool UTF8toUTF16(char const* text, unsigned short* out, unsigned int capacity);

// The clipboard's text as UTF-8; empty when it holds none or no display exists.
std::string getClipboardText();
using ClipboardReader = std::string (*)();
void setClipboardReader(ClipboardReader reader);

namespace boxer {

enum class Style { Info = 0, Warning = 1, Error = 2, Question = 3 };
enum class Buttons { OK = 0, OKCancel = 1, YesNo = 2, Quit = 3 };
enum class Selection { OK = 0, Cancel = 1, Yes = 2, No = 3, Quit = 4, None = 5 };

// A modal message. The message is also written to standard output.
Selection show(char const* message, char const* title, Style style, Buttons buttons);

// How a box of a style looks: informational, warning (also for a question) or
// critical.
enum class AlertStyle { Informational, Warning, Critical };
AlertStyle alertStyleFor(Style style);

// Labels of the buttons of a set, in order; an unknown set gets one "OK".
std::vector<std::string> buttonLabels(Buttons buttons);
// The selection that pressing button `index` (0-based) of a set means;
// None for every other case.
Selection selectionFor(Buttons buttons, int index);

// Shows a modal window with the given buttons and returns the index of the one
// pressed, or -1 when none was. Installed by the window shell when a display
// exists.
using Presenter = int (*)(char const* message, char const* title, Style style,
                          const std::vector<std::string>& buttons);
void setPresenter(Presenter presenter);

}  // namespace boxer
