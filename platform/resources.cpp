/*
 * Finds the plug-in's bundle resources from the path of the shared object holding this code, reads
 * them whole, and converts UTF-8 text to UTF-16. ownFilePath resolves the loaded file,
 * resourcePath builds the Resources path beside its folder, and readWhole, getLibPath and
 * getResourceFolder check that a regular file or folder lies there. The clipboard and the message
 * box go through function pointers held atomically, so the window shell can install them from
 * another thread; until it does, the clipboard reads empty and show writes to standard error and
 * returns None.
 */
#include "platform/resources.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sys/stat.h>

namespace {

// Its only purpose is an address inside the plug-in's own file.
__attribute__((noinline, used)) void testfn() {}

std::string ownFilePath()
{
    Dl_info info{};
    // dladdr maps the address of testfn to the file that loaded it, the plug-in rather than the
    // host executable; a 0 result or a missing name gives "".
    if (::dladdr(reinterpret_cast<void*>(&testfn), &info) == 0 || !info.dli_fname)
        return {};
    char resolved[PATH_MAX];
    if (!::realpath(info.dli_fname, resolved))
        return {};
    return resolved;
}

// "<folder of the own file>/../Resources/<name>.<type>", or "" without own file.
std::string resourcePath(char const* name, char const* type)
{
    const std::string own = ownFilePath();
    if (own.empty())
        return {};
    // realpath yields an absolute path, so a slash is present: "/b/Contents/Linux/x.so" with
    // ("icon", "png") gives "/b/Contents/Linux/../Resources/icon.png".
    const std::string folder = own.substr(0, own.find_last_of('/'));
    std::string path = folder + "/../Resources/" + (name ? name : "");
    if (type && *type)
        path += std::string(".") + type;
    return path;
}

bool isRegularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool readWhole(const std::string& path, std::vector<unsigned char>& bytes)
{
    // Folders and devices are refused before the stream opens.
    if (path.empty() || !isRegularFile(path))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reading to the end sets eofbit, which is expected, so only badbit counts as a failed read.
    return !in.bad();
}

std::atomic<ClipboardReader> clipboardReader{nullptr};
std::atomic<boxer::Presenter> presenter{nullptr};

}  // namespace

void loadResource(char const* name, char const* type, unsigned char*& data, size_t& size)
{
    std::vector<unsigned char> bytes;
    if (!readWhole(resourcePath(name, type), bytes))
        return;
    // new[] of zero elements still returns a non-null pointer, so an empty file gives a valid
    // array of size 0 that the caller must free.
    data = new unsigned char[bytes.size()];
    if (!bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
    size = bytes.size();
}

std::vector<unsigned char> loadResource(char const* name, char const* type)
{
    std::vector<unsigned char> bytes;
    if (!readWhole(resourcePath(name, type), bytes))
        bytes.clear();
    return bytes;
}

char const* getLibPath(char const* name, char const* type)
{
    // thread_local keeps the returned c_str valid until this thread's next call; other threads
    // have their own string.
    thread_local std::string path;
    path = resourcePath(name, type);
    // "" means the own file is unknown; null below means the path holds no regular file.
    if (path.empty())
        return "";
    if (!isRegularFile(path))
        return nullptr;
    return path.c_str();
}

std::string getResourceFolder(char const* name)
{
    const std::string path = resourcePath(name, nullptr);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return path;
}

char const* getExecPath()
{
    thread_local std::string path;
    path = ownFilePath();
    return path.c_str();
}

// Decodes one code point; returns the bytes it took (at least 1) and sets ok.
static size_t decodeUtf8(const unsigned char* s, uint32_t& cp, bool& ok)
{
    const unsigned char lead = s[0];
    size_t length;
    uint32_t minimum;
    if (lead < 0x80) {
        cp = lead;
        ok = true;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, cp = lead & 0x07;
    } else {
        ok = false;  // stray continuation byte or a lead byte no form uses
        return 1;
    }
    for (size_t i = 1; i < length; ++i) {
        // Returning i leaves s on the offending byte, so the next call decodes it afresh; at the
        // terminating 0 the outer loop then stops.
        if ((s[i] & 0xC0) != 0x80) {  // also stops at the terminating 0
            ok = false;
            return i;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // C0 80 decodes to 0, below the minimum 0x80 (an overlong form); ED A0 80 gives 0xD800, a
    // surrogate; both are not ok.
    ok = cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    return length;
}

bool UTF8toUTF16(char const* text, unsigned short* out, unsigned int capacity)
{
    if (!text)
        return false;
    std::vector<unsigned short> units;
    bool allConverted = true;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        uint32_t cp = 0;
        bool ok = false;
        s += decodeUtf8(s, cp, ok);
        if (!ok) {
            allConverted = false;
            units.push_back(u'?');
        } else if (cp >= 0x10000) {
            // U+1F600 minus 0x10000 is 0xF600, giving high unit 0xD800+0x3D = 0xD83D and low unit
            // 0xDC00+0x200 = 0xDE00.
            cp -= 0x10000;
            units.push_back(static_cast<unsigned short>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<unsigned short>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<unsigned short>(cp));
        }
    }
    // Every unit is counted before anything is written, so out is untouched unless units and
    // terminator fit: capacity 4 takes at most 3 units.
    if (units.size() >= capacity || !out)
        return false;
    std::copy(units.begin(), units.end(), out);
    out[units.size()] = 0;
    return allConverted;
}

std::string getClipboardText()
{
    // Loading once into a local means a concurrent setClipboardReader cannot change the pointer
    // between the test and the call.
    const ClipboardReader reader = clipboardReader.load();
    return reader ? reader() : std::string();
}

void setClipboardReader(ClipboardReader reader) { clipboardReader.store(reader); }

namespace boxer {

AlertStyle alertStyleFor(Style style)
{
    switch (style) {
    case Style::Warning:
    case Style::Question: return AlertStyle::Warning;
    case Style::Error: return AlertStyle::Critical;
    case Style::Info:
    default: return AlertStyle::Informational;
    }
}

std::vector<std::string> buttonLabels(Buttons buttons)
{
    switch (buttons) {
    case Buttons::OKCancel: return {"OK", "Cancel"};
    case Buttons::YesNo: return {"Yes", "No"};
    case Buttons::Quit: return {"Quit"};
    case Buttons::OK:
    default: return {"OK"};
    }
}

Selection selectionFor(Buttons buttons, int index)
{
    switch (buttons) {
    case Buttons::OK: return index == 0 ? Selection::OK : Selection::None;
    case Buttons::OKCancel:
        return index == 0 ? Selection::OK : index == 1 ? Selection::Cancel : Selection::None;
    case Buttons::YesNo:
        return index == 0 ? Selection::Yes : index == 1 ? Selection::No : Selection::None;
    case Buttons::Quit: return index == 0 ? Selection::Quit : Selection::None;
    default: return Selection::None;
    }
}

Selection show(char const* message, char const* title, Style style, Buttons buttons)
{
    const char* text = message ? message : "";
    std::cout << text << std::endl;
    const Presenter present = presenter.load();
    if (!present) {
        std::cerr << (title ? title : "") << ": " << text << std::endl;
        return Selection::None;
    }
    // An index of -1 or one beyond the labels becomes None through selectionFor.
    return selectionFor(buttons, present(text, title ? title : "", style, buttonLabels(buttons)));
}

void setPresenter(Presenter p) { presenter.store(p); }

}  // namespace boxer
