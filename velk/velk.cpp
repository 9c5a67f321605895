// velk: the command-line host. Loads the plug-in bundle with dlopen and drives
// it only through its exported C functions: retouches photos into files, or
// opens the editor window on one photo.
#include <FreeImage.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/velk_plugin.h"

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage: velk [options] [PHOTO...]\n"
    "       velk --edit PHOTO [-o PATH] [-s PCT] [-m PCT] [--scale SCALE] [--mask]\n"
    "       velk --app [PHOTO...]\n"
    "\n"
    "Retouches skin blemishes in portrait photographs. Each result is written\n"
    "to a folder \"Retouched\" beside its photo, named <name>_retouched.<ext>.\n"
    "With no photo, retouches the sample portrait into ./Retouched/.\n"
    "\n"
    "A result that already exists is skipped with a note, and a result is never\n"
    "written onto its own photo. After each photo velk prints the result's path\n"
    "and how many blemishes were retouched; after several, how many results\n"
    "were written, skipped and failed. Errors go to standard error.\n"
    "\n"
    "options:\n"
    "  -o, --output PATH       write the result of the one photo to PATH (missing\n"
    "                          folders are made; the extension names the format)\n"
    "      --overwrite         replace results that already exist\n"
    "  -s, --sensitivity PCT   how much is taken for a blemish, 0 to 100 (default 100)\n"
    "  -m, --moles PCT         how strongly moles are removed, 0 to 100 (default 0).\n"
    "                          The network finds red blemishes and moles in two\n"
    "                          channels, mixed by this value: a higher value removes\n"
    "                          more moles and fewer red blemishes; from about 95 red\n"
    "                          blemishes are no longer removed, and 100 uses the\n"
    "                          moles channel alone\n"
    "      --scale SCALE       portrait scale: auto, closeup, half or full (default auto)\n"
    "      --mask              keep the retouching mask in the output's alpha channel\n"
    "                          in place of the photo's transparency (PNG and TIFF\n"
    "                          only; other formats drop it)\n"
    "      --settings JSON     settings as a JSON object, e.g. '{\"Alpha1\":0.8,\"Scale\":1}';\n"
    "                          the other options override its values. Keys:\n"
    "                            Alpha1  sensitivity as a fraction, 0 to 1 (-s / 100)\n"
    "                            Alpha2  moles as a fraction, 0 to 1 (-m / 100)\n"
    "                            Scale   portrait scale, a whole number: 0 auto,\n"
    "                                    1 close-up, 2 half, 3 full; -1 runs the\n"
    "                                    network on the photo at its own size\n"
    "                                    whatever the portrait, which retouches\n"
    "                                    most photos worse than 0\n"
    "                            Layer   1 or true keeps the mask (as --mask), 0 or\n"
    "                                    false does not\n"
    "                          A wrong type, a value out of range or another key\n"
    "                          is refused.\n"
    "      --edit PHOTO        open the editor window on PHOTO (needs an X display:\n"
    "                          DISPLAY set; without one velk says so and exits);\n"
    "                          the editor starts from the options above;\n"
    "                          Apply writes the result as above (or to -o PATH),\n"
    "                          replacing one already there, and prints its path;\n"
    "                          Cancel writes nothing\n"
    "      --app [PHOTO...]    open the application's window: one photo in the\n"
    "                          editor with Save and Save As, several in the batch\n"
    "                          list, none on the empty screen (needs an X display);\n"
    "                          its sliders and Make Mask start from the options\n"
    "                          above, its portrait scale from the one last chosen\n"
    "                          in it (--scale does not apply)\n"
    "      --bundle PATH       the plug-in's MorvalindeVelk.so (default: $VELK_BUNDLE,\n"
    "                          else the bundle beside or above this program)\n"
    "  -h, --help              show this help\n";

const char* const kSamplePortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
// What velk says when the networks do not load (the engine's own messages go
// before it).
const char* const kNotStarted = "the retouching engine could not start (its networks did not load)";

// The exported functions of the bundle.
struct Bundle {
    void* handle = nullptr;
    void* (*createInstance)() = nullptr;
    void* (*createInstanceForWindow)() = nullptr;
    void (*clearInstance)(void*) = nullptr;
    int (*getPluginVersion)() = nullptr;
    int (*setSettingsFromJson)(void*, const char*) = nullptr;
    void (*getSettingsInJson)(void*, char*, int) = nullptr;
    void (*getTextError)(void*, char*, int) = nullptr;
    int (*showPluginWithImage)(void*, const float*, int, int) = nullptr;
    int (*processImageFromFile)(void*, const wchar_t*, const wchar_t*, int, bool, VelkProgressCallback,
                                float, float) = nullptr;
    int (*getRetouchedCount)(void*) = nullptr;
    int (*editImageFromFile)(void*, const wchar_t*, const wchar_t*, VelkProgressCallback) = nullptr;
    int (*showApplication)(void*, const wchar_t* const*, int) = nullptr;
};

struct Options {
    std::vector<std::string> photos;
    std::string output;
    std::string bundle;
    std::string settingsJson;
    bool settingsGiven = false;  // also when the text is empty
    std::optional<float> sensitivity;  // percent
    std::optional<float> moles;        // percent
    std::optional<int> scale;
    std::optional<bool> mask;
    bool edit = false;
    bool overwrite = false;
    bool app = false;  // the application's window
};

int fail(const std::string& message, int code)
{
    std::fprintf(stderr, "velk: %s\n", message.c_str());
    return code;
}

// Standard output holds velk's results, a line for each photo, which
// scripts keep (velk *.jpg > done.txt). The reason a line could not be
// written there (a full disk, a closed stream) is kept, and velk says so and
// fails at its end: the lines were lost without a word, with the exit code
// of a run that told everything.
int outputError = 0;

void printResult(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    errno = 0;
    const int printed = std::vprintf(format, arguments);
    va_end(arguments);
    if ((printed < 0 || std::fflush(stdout) != 0) && outputError == 0)
        outputError = errno != 0 ? errno : EIO;
}

// The run's exit code, a lost line of its results (or of the help, `what`)
// told and counted as a failure.
int checkedResult(int result, const char* what = "the results")
{
    if (outputError == 0)
        return result;
    std::fprintf(stderr, "velk: %s could not be written to standard output: %s\n", what,
                 std::strerror(outputError));
    return result != 0 ? result : 3;
}

std::string executableFolder()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return ".";
    path[n] = '\0';
    return fs::path(path).parent_path().string();
}

std::string defaultBundle()
{
    if (const char* env = std::getenv("VELK_BUNDLE"); env && *env)
        return env;
    const std::string inBundle = "MorvalindeVelk.plugin/Contents/Linux/MorvalindeVelk.so";
    const fs::path beside = fs::path(executableFolder()) / inBundle;
    std::error_code ec;
    if (fs::exists(beside, ec))
        return beside.string();
    return (fs::path(executableFolder()).parent_path() / inBundle).string();
}

template <typename F>
bool bind(void* handle, const char* name, F& function)
{
    function = reinterpret_cast<F>(::dlsym(handle, name));
    return function != nullptr;
}

std::optional<std::string> loadPlugin(const std::string& path, Bundle& plugin)
{
    // A bare file name is a file in the current folder, as every other path
    // on the command line is: dlopen would look for it in the system's
    // library folders only, and say there is no such file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    plugin.handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!plugin.handle)
        return std::string("cannot load the plug-in bundle: ") + ::dlerror();
    const bool ok = bind(plugin.handle, "createInstance", plugin.createInstance) &&
                    bind(plugin.handle, "createInstanceForWindow", plugin.createInstanceForWindow) &&
                    bind(plugin.handle, "clearInstance", plugin.clearInstance) &&
                    bind(plugin.handle, "getPluginVersion", plugin.getPluginVersion) &&
                    bind(plugin.handle, "setSettingsFromJson", plugin.setSettingsFromJson) &&
                    bind(plugin.handle, "getSettingsInJson", plugin.getSettingsInJson) &&
                    bind(plugin.handle, "getTextError", plugin.getTextError) &&
                    bind(plugin.handle, "showPluginWithImage", plugin.showPluginWithImage) &&
                    bind(plugin.handle, "processImageFromFile", plugin.processImageFromFile) &&
                    bind(plugin.handle, "getRetouchedCount", plugin.getRetouchedCount) &&
                    bind(plugin.handle, "editImageFromFile", plugin.editImageFromFile) &&
                    bind(plugin.handle, "showApplication", plugin.showApplication);
    if (!ok)
        return "the plug-in bundle " + path + " lacks an exported function";
    return std::nullopt;
}

// The engine's whole error text. The engine keeps its newest lines within a
// bound, but keeps a newest message whole however long: the buffer grows
// until the text ends inside it.
std::string errorText(const Bundle& plugin, void* instance)
{
    for (size_t size = 16384;; size *= 4) {
        std::vector<char> buffer(size);
        plugin.getTextError(instance, buffer.data(), static_cast<int>(size));
        const size_t length = ::strnlen(buffer.data(), size);
        if (length + 1 < size || size > INT_MAX / 4)
            return std::string(buffer.data(), length);
    }
}

// What one call added to the error text read before it (`before`) and after
// it (`after`). Most failures append a line; a failed save replaces the whole
// text with its own message, which then is the call's error, not the part of
// it beyond the old text's length. The engine keeps a bounded text and drops
// its oldest lines as new ones come: what is left of the old text is then a
// tail of it, from one of its line starts, at the start of the new one.
std::string errorsSince(const std::string& before, const std::string& after)
{
    if (after == before)
        return "";
    if (after.compare(0, before.size(), before) == 0) {
        std::string added = after.substr(before.size());
        if (!added.empty() && added.front() == '\n')
            added.erase(0, 1);
        return added;
    }
    for (size_t lineEnd = before.find('\n'); lineEnd != std::string::npos; lineEnd = before.find('\n', lineEnd + 1)) {
        const size_t kept = before.size() - lineEnd - 1;
        if (kept > 0 && after.size() > kept && after[kept] == '\n' &&
            after.compare(0, kept, before, lineEnd + 1, kept) == 0)
            return after.substr(kept + 1);
    }
    return after;
}

// Paths cross the interface as wide strings of code points, which the plug-in
// turns back into UTF-8. File names are UTF-8 whatever the locale says, so the
// text is decoded as UTF-8 here too: under a C locale (cron, services, a bare
// environment) the locale's decoder refuses every name with a non-ASCII letter.
// A byte that starts no valid sequence (a name that is not UTF-8) is passed
// on as the lone code point U+DC00 + byte, which the plug-in turns back into
// that byte.
std::wstring widen(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Bytes after the lead and the lead's own bits of a sequence; a stray
        // continuation byte or an invalid lead starts none.
        size_t extra = 0;
        char32_t code = lead;
        bool valid = lead < 0x80;
        if (lead >= 0xC0 && lead < 0xF8) {
            extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
            code = lead & (0x3F >> extra);
            valid = i + extra < text.size();
            for (size_t k = 1; valid && k <= extra; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                valid = (next & 0xC0) == 0x80;
                code = (code << 6) | (next & 0x3F);
            }
            // Only the shortest form of a code point that can stand in a
            // name is UTF-8: an overlong form (0xC0 0xAF for '/') would
            // reach the plug-in as another name than the file's, with a
            // folder in it or cut short.
            static const char32_t shortest[] = {0, 0x80, 0x800, 0x10000};
            valid = valid && code >= shortest[extra] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        }
        if (!valid) {
            out += static_cast<wchar_t>(0xDC00 + lead);
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(code);
        i += 1 + extra;
    }
    return out;
}

// The folder beside a photo that the plug-in writes its result into.
const char* const kResultsFolder = "Retouched";

// Where the plug-in writes a photo's result when no output path is given.
// The name splits at its last dot as the plug-in splits it, a leading one
// too: ".jpg" is a JPEG photo and gives "_retouched.jpg".
std::string defaultOutputFor(const std::string& photo)
{
    const fs::path input(photo);
    const fs::path folder = input.has_parent_path() ? input.parent_path() : fs::path(".");
    const std::string name = input.filename().string();
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    return (folder / kResultsFolder / (stem + "_retouched" + extension)).string();
}

// Whether the path is a folder of results: `velk *` run again in a folder of
// photos names the Retouched folder its first run made.
bool isResultsFolder(const std::string& path)
{
    std::error_code ec;
    if (!fs::is_directory(path, ec))
        return false;
    fs::path name = fs::path(path).lexically_normal();
    if (name.filename().empty())  // "Retouched/"
        name = name.parent_path();
    return name.filename() == kResultsFolder;
}

// Progress bar on standard error, fed by the plug-in's callback, which
// reports percent (1 to 99 during the network pass, 99 when the output is made).
int shownPercent = -1;

void showProgress(void*, float value)
{
    if (!(value >= 0))
        return;
    const int percent = static_cast<int>(std::lround(std::fmin(value, 100.0f)));
    if (percent == shownPercent)
        return;
    shownPercent = percent;
    const int width = 40;
    const int filled = percent * width / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", width - filled, "",
                 percent);
    std::fflush(stderr);
}

// Ends the bar's line once a photo is done.
void endProgress()
{
    if (shownPercent >= 0)
        std::fputc('\n', stderr);
    shownPercent = -1;
}

// A number of the command line is written with a point whatever the user's
// locale, so that one script runs alike everywhere: velk runs in the user's
// locale (main sets it), and under one that writes numbers with a comma
// (de_DE) strtof stopped at the point, so "-s 50.5" was refused as no number.
std::optional<float> parsePercent(const char* text)
{
    static const locale_t numbers = ::newlocale(LC_NUMERIC_MASK, "C", locale_t{});
    char* end = nullptr;
    errno = 0;
    const float v = numbers ? ::strtof_l(text, &end, numbers) : std::strtof(text, &end);
    if (errno || end == text || *end || !std::isfinite(v) || v < 0 || v > 100)
        return std::nullopt;
    return v;
}

std::optional<int> parseScale(const std::string& text)
{
    if (text == "auto")  // the class the face-size network suggests
        return 0;
    if (text == "closeup")
        return 1;
    if (text == "half")
        return 2;
    if (text == "full")
        return 3;
    return std::nullopt;
}

// Checks a --settings text before the engine sees it: the engine takes wrong
// types, values out of range and unknown keys without a word. Returns the
// error, naming the key, or nothing when the text is sound.
std::optional<std::string> checkSettingsJson(const std::string& text)
{
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded())
        return "--settings: not JSON: '" + text + "'";
    if (!json.is_object())
        return "--settings: needs a JSON object such as '{\"Alpha1\":0.8}', not '" + text + "'";
    for (const auto& [key, value] : json.items()) {
        if (key == "Alpha1" || key == "Alpha2") {
            const bool inRange = value.is_number() && value.get<double>() >= 0.0 && value.get<double>() <= 1.0;
            if (!inRange)
                return "--settings: \"" + key + "\" needs a number from 0 to 1, not " + value.dump();
        } else if (key == "Scale") {
            // Compared as doubles: a whole number above the signed range
            // (2^64 - 1) read as a signed one would wrap into the range.
            const bool inRange = value.is_number_integer() && value.get<double>() >= -1.0 &&
                                 value.get<double>() <= 3.0;
            if (!inRange)
                return "--settings: \"Scale\" needs a whole number from -1 to 3, not " + value.dump();
        } else if (key == "Layer") {
            const bool flag = value.is_boolean() ||
                              (value.is_number_integer() && (value.get<double>() == 0.0 || value.get<double>() == 1.0));
            if (!flag)
                return "--settings: \"Layer\" needs 0, 1, true or false, not " + value.dump();
        } else {
            return "--settings: unknown key \"" + key + "\" (the keys are Alpha1, Alpha2, Scale and Layer)";
        }
    }
    return std::nullopt;
}

// Returns an error message, or nothing when the command line is sound.
std::optional<std::string> parseArguments(int argc, char** argv, Options& options, bool& help)
{
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (optionsEnded) {
            options.photos.push_back(arg);
        } else if (arg == "--") {  // what follows are photos, also those whose names begin with '-'
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            help = true;
        } else if (arg == "-o" || arg == "--output") {
            const char* v = value();
            if (!v || !*v)
                return "--output needs a path";
            options.output = v;
        } else if (arg == "-s" || arg == "--sensitivity" || arg == "-m" || arg == "--moles") {
            const char* v = value();
            const auto percent = v ? parsePercent(v) : std::nullopt;
            if (!percent)
                return arg + " needs a number from 0 to 100";
            (arg == "-s" || arg == "--sensitivity" ? options.sensitivity : options.moles) = percent;
        } else if (arg == "--scale") {
            const char* v = value();
            options.scale = v ? parseScale(v) : std::nullopt;
            if (!options.scale)
                return "--scale needs one of auto, closeup, half, full";
        } else if (arg == "--mask") {
            options.mask = true;
        } else if (arg == "--overwrite") {
            options.overwrite = true;
        } else if (arg == "--settings") {
            const char* v = value();
            if (!v)
                return "--settings needs a JSON text";
            options.settingsJson = v;
            options.settingsGiven = true;
        } else if (arg == "--edit") {
            options.edit = true;
        } else if (arg == "--app") {
            options.app = true;
        } else if (arg == "--bundle") {
            const char* v = value();
            if (!v)
                return "--bundle needs a path";
            options.bundle = v;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            return "unknown option " + arg;
        } else {
            options.photos.push_back(arg);
        }
    }
    if (!options.output.empty() && options.photos.size() > 1)
        return "--output takes one photo only";
    if (options.edit && options.photos.size() != 1)
        return "--edit takes exactly one photo";
    if (options.app && options.edit)
        return "--app and --edit open different windows; give one of them";
    if (options.app && !options.output.empty())
        return "--app writes its results into Retouched folders; --output does not apply";
    // The window's selector starts from the scale last chosen in it.
    if (options.app && options.scale)
        return "--app starts from the portrait scale last chosen in its window; --scale does not apply";
    return std::nullopt;
}

// The job's four values: the settings JSON first, then the explicit options.
// The portrait scale is automatic unless either names one.
struct JobSettings {
    float alpha = 1.0f;
    float secondAlpha = 0.0f;
    int scale = 0;
    bool mask = false;
};

// The instance's settings as the plug-in gives them; not an object when
// they cannot be read.
nlohmann::json currentSettings(const Bundle& plugin, void* instance)
{
    char buffer[1024] = "";
    plugin.getSettingsInJson(instance, buffer, sizeof(buffer));
    return nlohmann::json::parse(buffer, nullptr, false);
}

std::optional<std::string> resolveSettings(const Bundle& plugin, void* instance, const Options& options,
                                           JobSettings& job)
{
    if (!options.settingsJson.empty() && plugin.setSettingsFromJson(instance, options.settingsJson.c_str()) != 0)
        return "the settings JSON was refused: " + options.settingsJson;
    const auto current = currentSettings(plugin, instance);
    if (current.is_object()) {
        job.alpha = current.value("Alpha1", job.alpha);
        job.secondAlpha = current.value("Alpha2", job.secondAlpha);
        // A fresh engine's own selector (-1) runs the network unscaled; only a
        // settings JSON that names a scale replaces the automatic one.
        const auto given = nlohmann::json::parse(options.settingsJson, nullptr, false);
        if (given.is_object() && given.contains("Scale"))
            job.scale = current.value("Scale", job.scale);
        job.mask = current.value("Layer", 0) != 0;
    }
    if (options.sensitivity)
        job.alpha = *options.sensitivity / 100.0f;
    if (options.moles)
        job.secondAlpha = *options.moles / 100.0f;
    if (options.scale)
        job.scale = *options.scale;
    if (options.mask)
        job.mask = *options.mask;
    return std::nullopt;
}

// What the plug-in prints on standard output during a call (its diagnostics)
// is caught here, so that velk's standard output holds only its results; the
// caller passes it on to standard error.
class PluginOutput {
public:
    PluginOutput()
    {
        std::fflush(stdout);
        file_ = memoryFile();
        saved_ = file_ ? ::dup(STDOUT_FILENO) : -1;
        if (saved_ >= 0 && ::dup2(::fileno(file_), STDOUT_FILENO) < 0) {
            ::close(saved_);
            saved_ = -1;
        }
    }
    PluginOutput(const PluginOutput&) = delete;
    PluginOutput& operator=(const PluginOutput&) = delete;
    ~PluginOutput() { finish(); }

    // Restores standard output and returns what the plug-in printed.
    std::string finish()
    {
        std::string text;
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
            std::clearerr(stdout);  // a failed write of the plug-in's went to the caught file
            std::rewind(file_);
            char buffer[4096];
            size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0)
                text.append(buffer, n);
        }
        if (file_) {
            std::fclose(file_);
            file_ = nullptr;
        }
        return text;
    }

private:
    // A file in memory: one in /tmp cannot be made where /tmp is read-only
    // (a container's read-only root), and then the plug-in's lines went to
    // standard output among the results.
    static std::FILE* memoryFile()
    {
        const int fd = ::memfd_create("velk-plugin-output", MFD_CLOEXEC);
        if (fd < 0)
            return std::tmpfile();
        std::FILE* file = ::fdopen(fd, "w+");
        if (!file)
            ::close(fd);
        return file;
    }

    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// Passes the plug-in's printed lines on to standard error, less those that
// `shownElsewhere` (the error text velk reports itself) already holds.
void forwardPluginOutput(const std::string& printed, const std::string& shownElsewhere = "")
{
    size_t at = 0;
    while (at < printed.size()) {
        size_t end = printed.find('\n', at);
        if (end == std::string::npos)
            end = printed.size();
        const std::string line = printed.substr(at, end - at);
        if (!line.empty() && shownElsewhere.find(line) == std::string::npos)
            std::fprintf(stderr, "%s\n", line.c_str());
        at = end + 1;
    }
}

// Whether two paths name the same file (device and inode, so links and
// different spellings of one path count as the same file).
bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Whether the output format keeps the mask in an alpha channel. The format
// is named after the name's last dot, a leading one too.
bool keepsMask(const std::string& path)
{
    const std::string name = fs::path(path).filename().string();
    const size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".png" || extension == ".tif" || extension == ".tiff";
}

void warnOfLostMask(const std::string& target)
{
    std::fprintf(stderr, "velk: warning: %s keeps no mask; only PNG and TIFF outputs keep it\n", target.c_str());
}

// Bytes [at, at + size) of a file; false when it is shorter.
bool readAt(std::FILE* file, long at, unsigned char* out, size_t size)
{
    return std::fseek(file, at, SEEK_SET) == 0 && std::fread(out, 1, size, file) == size;
}

unsigned bigEndian(const unsigned char* p, int bytes)
{
    unsigned value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

unsigned littleEndian(const unsigned char* p, int bytes)
{
    unsigned value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

// A JPEG's size from its frame header (SOF0 to SOF15, not DHT, JPG or DAC).
bool jpegSize(std::FILE* file, int& width, int& height)
{
    unsigned char b[9];
    for (long at = 2; readAt(file, at, b, 4);) {
        if (b[0] != 0xFF)
            return false;
        if (b[1] == 0xFF) {
            at += 1;
            continue;
        }
        const unsigned marker = b[1];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (!readAt(file, at + 5, b, 4))
                return false;
            height = static_cast<int>(bigEndian(b, 2));
            width = static_cast<int>(bigEndian(b + 2, 2));
            return true;
        }
        if (marker == 0xD9 || marker == 0xDA)
            return false;
        at += 2 + static_cast<long>(bigEndian(b + 2, 2));
    }
    return false;
}

// A WebP's size from its first chunk: lossy, lossless or extended.
bool webpSize(std::FILE* file, int& width, int& height)
{
    unsigned char b[30];
    if (!readAt(file, 0, b, sizeof b) || std::memcmp(b + 8, "WEBP", 4) != 0)
        return false;
    if (std::memcmp(b + 12, "VP8 ", 4) == 0) {
        width = static_cast<int>(littleEndian(b + 26, 2) & 0x3FFF);
        height = static_cast<int>(littleEndian(b + 28, 2) & 0x3FFF);
    } else if (std::memcmp(b + 12, "VP8L", 4) == 0) {
        const unsigned bits = littleEndian(b + 21, 4);
        width = static_cast<int>((bits & 0x3FFF) + 1);
        height = static_cast<int>(((bits >> 14) & 0x3FFF) + 1);
    } else if (std::memcmp(b + 12, "VP8X", 4) == 0) {
        width = static_cast<int>(littleEndian(b + 24, 3) + 1);
        height = static_cast<int>(littleEndian(b + 27, 3) + 1);
    } else {
        return false;
    }
    return true;
}

// The photo's size from its header; false when it cannot be read. JPEG, WebP
// and PSD headers are read here: FreeImage's header reading of those formats
// also walks their EXIF blocks, which a damaged file can crash (the bundle
// itself reads such a file without the damaged block).
bool photoSize(const std::string& photo, int& width, int& height)
{
    FREE_IMAGE_FORMAT format = FreeImage_GetFileType(photo.c_str(), 0);
    if (format == FIF_UNKNOWN)
        format = FreeImage_GetFIFFromFilename(photo.c_str());
    if (format == FIF_JPEG || format == FIF_WEBP || format == FIF_PSD) {
        std::FILE* file = std::fopen(photo.c_str(), "rb");
        if (!file)
            return false;
        unsigned char b[8];
        bool read = false;
        if (format == FIF_JPEG)
            read = jpegSize(file, width, height);
        else if (format == FIF_WEBP)
            read = webpSize(file, width, height);
        else if (readAt(file, 14, b, 8)) {  // PSD: height, then width
            height = static_cast<int>(bigEndian(b, 4));
            width = static_cast<int>(bigEndian(b + 4, 4));
            read = true;
        }
        std::fclose(file);
        return read;
    }
    if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsNoPixels(format))
        return false;
    FIBITMAP* header = FreeImage_Load(format, photo.c_str(), FIF_LOAD_NOPIXELS);
    if (!header)
        return false;
    width = static_cast<int>(FreeImage_GetWidth(header));
    height = static_cast<int>(FreeImage_GetHeight(header));
    FreeImage_Unload(header);
    return true;
}

// What the engine says of a run that made no output. It says the same of a
// run that was stopped on purpose (a Cancel, the editor closed, a setting
// changed during the run), which is no failure.
constexpr const char* kNoOutputText = "Failed to process image";

// The network needs more than 4 pixels in one direction; smaller photos fail
// with the engine's bare kNoOutputText.
constexpr int kSmallestSide = 4;

// Why a photo failed, in the user's terms where the engine's text is terse.
std::string explainFailure(const std::string& photo, const std::string& errors)
{
    std::string message = errors;
    int width = 0;
    int height = 0;
    if (errors.find(kNoOutputText) != std::string::npos && photoSize(photo, width, height) &&
        width <= kSmallestSide && height <= kSmallestSide)
        message = "the photo is too small to retouch (" + std::to_string(width) + " x " +
                  std::to_string(height) + " pixels; it needs more than " + std::to_string(kSmallestSide) +
                  " pixels across or down)";
    if (errors.find("Error creating newPath") != std::string::npos)
        message += " (use -o to write the result elsewhere)";
    else if (errors.find("files cannot hold") != std::string::npos ||
             errors.find("files cannot be written") != std::string::npos ||
             errors.find("names no image format") != std::string::npos ||
             errors.find("unknown image format") != std::string::npos)
        message += " (use -o to write the result in another format, as -o name.png)";
    return message;
}

// Why the editor closed without applying wrote nothing, beyond the user's
// choice: the errors of the session, or nothing when all they hold is the
// engine's text for the run the Cancel or the closing stopped. A photo too
// small to retouch fails with that same text, and that is said.
std::string closedEditorErrors(const std::string& photo, const std::string& errors)
{
    if (errors.empty())
        return "";
    const std::string explained = explainFailure(photo, errors);
    return errors == kNoOutputText && explained == errors ? "" : explained;
}

// Why a path given as a photo is none: a folder is named as such, since its
// photos have to be given one by one (a shell pattern does that), and a path
// that cannot be looked up (a folder on it the user may not enter, a loop of
// links, a name too long) says why.
std::string notAPhoto(const std::string& photo)
{
    std::error_code ec;
    const fs::file_status status = fs::status(photo, ec);
    if (fs::is_directory(status))
        return photo + " is a folder, not a photo (give its photos, as " + (fs::path(photo) / "*").string() + ")";
    if (fs::exists(status))
        return photo + " is not a photo file";
    if (ec && ec != std::errc::no_such_file_or_directory)
        return "cannot open " + photo + ": " + ec.message();
    return "no such photo: " + photo;
}

// Whether the path names a plain file. Never throws: a path the system
// cannot look up is no photo, and notAPhoto says why.
bool isPhotoFile(const std::string& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Why a photo file cannot be read (the user may not read it), or nothing:
// the engine tells such a file as a picture it could not load ("Error
// loading the image"), as it tells a damaged one.
std::optional<std::string> unreadable(const std::string& photo)
{
    const int fd = ::open(photo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot open " + photo + ": " + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
}

// Whether an output path names a folder rather than a file, as the plug-in
// takes it: a file's name has a dot, a leading one too (".png" is a PNG
// file, as a photo ".jpg" is a JPEG one); "." and ".." are folders.
bool namesFolder(const std::string& output)
{
    const std::string name = fs::path(output).filename().string();
    return name.find('.') == std::string::npos || name == "." || name == "..";
}

// Whether the job's result reached `target`: a plain file there whose time
// is not the one it had before the job (`before`), or for which the engine
// gives a count of the job's retouched blemishes, which it gives only for a
// result it wrote (-1 otherwise). The time alone missed a result that
// replaced one written in the same second on a file system that keeps
// times to the second or two (ext2, FAT): velk said it could not retouch
// the photo, with no reason.
bool resultWritten(const Bundle& plugin, void* instance, const std::string& target, fs::file_time_type before)
{
    std::error_code ec;
    if (!fs::is_regular_file(target, ec))
        return false;
    return fs::last_write_time(target, ec) != before || plugin.getRetouchedCount(instance) >= 0;
}

// The result's name a claim holds (below), where a signal handler finds it.
struct HeldName {
    volatile sig_atomic_t held = 0;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    char path[PATH_MAX] = "";
    char folder[PATH_MAX] = "";  // made for the claim, or empty
};
HeldName active;

// The result's name, taken for this run before the photo is retouched, so
// that another velk on the same photo at the same time (two shells, a script
// started twice) skips it, where both retouched it and one result silently
// replaced the other. The name is taken by an empty file, linked there only
// if nothing is (an exclusive create) and locked for as long as the run
// holds it: an empty file nobody holds is what a run killed midway left,
// and is taken over. The plug-in replaces the file with the result by a
// rename; a run that writes nothing removes it again, and so does an
// interrupt (Ctrl-C, SIGTERM, SIGHUP).
class ResultClaim {
public:
    enum class Answer {
        Claimed,  // this run holds the name
        Held,     // another run holds it and is writing its result
        Taken,    // something is there: a result, or what the plug-in refuses
        Open,     // the name could not be taken; the plug-in writes as without a claim
    };

    ResultClaim() = default;
    ResultClaim(const ResultClaim&) = delete;
    ResultClaim& operator=(const ResultClaim&) = delete;
    ~ResultClaim() { release(false); }

    // The target's folder is made when it is missing (and its own folder is
    // there), as the plug-in would make it. `ownFolder`: it is the engine's
    // own Retouched folder beside the photo, never taken through a link, as
    // the plug-in takes it.
    Answer take(const std::string& target, bool ownFolder)
    {
        const fs::path path(target);
        const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
        const std::string name = path.filename().string();
        if (name.empty() || target.size() >= sizeof(active.path) || folder.size() >= sizeof(active.folder) ||
            !ownerWritesNewFiles())
            return Answer::Open;
        const bool made = ::mkdir(folder.c_str(), 0777) == 0;
        const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (ownFolder ? O_NOFOLLOW : 0));
        if (dir < 0) {
            if (made)
                ::rmdir(folder.c_str());
            return Answer::Open;
        }
        std::snprintf(active.path, sizeof(active.path), "%s", target.c_str());
        std::snprintf(active.folder, sizeof(active.folder), "%s", made ? folder.c_str() : "");
        Answer answer = Answer::Open;
        int fd = createLocked(dir, name);
        if (fd < 0 && errno == EEXIST) {
            fd = takeOverLeftover(dir, name, answer);
            if (fd >= 0 && !hold(fd)) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd >= 0)
            answer = Answer::Claimed;
        ::close(dir);
        if (answer != Answer::Claimed) {
            active.held = 0;
            if (made)
                ::rmdir(folder.c_str());
        }
        return answer;
    }

    // The run is over: without a result, the empty file and a folder made
    // for it go again.
    void release(bool written)
    {
        if (!active.held)
            return;
        if (!written)
            removeClaimed();
        active.held = 0;
        ::close(active.fd);
    }

    // Removes what a claim of this process holds; safe in a signal handler.
    static void removeClaimed()
    {
        struct stat st {};
        if (::fstatat(AT_FDCWD, active.path, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == active.device &&
            st.st_ino == active.inode)
            ::unlink(active.path);
        if (active.folder[0] != '\0')
            ::rmdir(active.folder);  // only when empty
    }

    // Set while a claim is held, for the signal handler.
    static bool held() { return active.held != 0; }

private:
    // Whether the umask leaves a new file writable by its owner. The plug-in
    // replaces a file there only where it may write it, and gives the result
    // that file's mode: an empty file of a umask such as 0222 would make it
    // refuse the result the umask lets it write as a new file.
    static bool ownerWritesNewFiles()
    {
        std::FILE* status = std::fopen("/proc/self/status", "re");
        if (!status)
            return false;
        char line[256];
        unsigned mask = 0777;
        while (std::fgets(line, sizeof(line), status))
            if (std::sscanf(line, "Umask: %o", &mask) == 1)
                break;
        std::fclose(status);
        return (mask & 0200) == 0;
    }

    // Makes `fd` the claim's file (its path is already set), which the
    // signal handler removes from then on when the name is on it.
    static bool hold(int fd)
    {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return false;
        active.fd = fd;
        active.device = st.st_dev;
        active.inode = st.st_ino;
        std::atomic_signal_fence(std::memory_order_seq_cst);  // the handler sees it whole
        active.held = 1;
        return true;
    }

    // An empty file, locked and held before it gets the name, so that no
    // other run ever finds the name on a file nobody holds, and an interrupt
    // never leaves it there. Fails with EEXIST when the name is there.
    static int createLocked(int dir, const std::string& name)
    {
        int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            char self[32];
            std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
            if (::flock(fd, LOCK_EX) == 0 && hold(fd) &&
                ::linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                return fd;
            const int error = errno;
            active.held = 0;
            ::close(fd);
            if (error != ENOENT) {  // ENOENT: no /proc to link through
                errno = error;
                return -1;
            }
        }
        // Without unnamed files the name is created at once, then locked
        // and held.
        fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 && (::flock(fd, LOCK_EX) != 0 || !hold(fd))) {
            ::unlinkat(dir, name.c_str(), 0);
            ::close(fd);
            errno = EIO;
            return -1;
        }
        return fd;
    }

    // The name is there. An empty plain file that no run holds is what a
    // run killed midway left: it is taken over, locked. Anything else is the
    // answer.
    static int takeOverLeftover(int dir, const std::string& name, Answer& answer)
    {
        answer = Answer::Taken;
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return -1;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) {
            ::close(fd);
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            answer = Answer::Held;
            ::close(fd);
            return -1;
        }
        // Still the same empty file under the name once it is locked: the
        // run that held it may have put its result there meanwhile.
        struct stat now {};
        if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino || ::fstat(fd, &st) != 0 || st.st_size != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
};

// An interrupt ends velk as it ends any program, less the result's name it
// held for a photo not yet written.
void endOnSignal(int signal)
{
    if (ResultClaim::held())
        ResultClaim::removeClaimed();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void removeClaimsOnSignals()
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
            continue;  // a signal the caller ignores stays ignored (nohup)
        action.sa_handler = endOnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(signal, &action, nullptr);
    }
}

enum class Outcome { Written, Skipped, Failed };

Outcome failed(const std::string& message)
{
    fail(message, 3);
    return Outcome::Failed;
}

Outcome retouchFile(const Bundle& plugin, void* instance, const std::string& photo, const std::string& output,
                    const JobSettings& job, bool overwrite)
{
    if (isResultsFolder(photo)) {
        std::fprintf(stderr, "velk: skipping %s: it is a folder of results, not a photo\n", photo.c_str());
        return Outcome::Skipped;
    }
    if (!isPhotoFile(photo))
        return failed(notAPhoto(photo));
    // The library takes an output without an extension for a folder to make,
    // where it writes nothing.
    if (!output.empty() && namesFolder(output))
        return failed("could not retouch " + photo + ": the output " + output +
                      " names a folder (a file name needs an extension)");
    const std::string target = output.empty() ? defaultOutputFor(photo) : output;
    if (sameFile(photo, target))
        return failed("not retouching " + photo + ": the output " + target +
                      " is the photo itself (choose another path with -o)");
    auto skipExisting = [&] {
        std::fprintf(stderr, "velk: skipping %s: its result %s already exists (--overwrite replaces it)\n",
                     photo.c_str(), target.c_str());
        return Outcome::Skipped;
    };
    // An empty file there is no result: another run's claim of the name, or
    // one a killed run left, which the claim below tells apart.
    std::error_code ec;
    if (!overwrite && fs::is_regular_file(target, ec) && fs::file_size(target, ec) != 0)
        return skipExisting();
    if (const auto reason = unreadable(photo))
        return failed(*reason);
    ResultClaim claim;
    if (!overwrite) {
        switch (claim.take(target, output.empty())) {
        case ResultClaim::Answer::Held:
            std::fprintf(stderr, "velk: skipping %s: another velk run is writing its result %s\n", photo.c_str(),
                         target.c_str());
            return Outcome::Skipped;
        case ResultClaim::Answer::Taken:
            // Something else than a result (a folder, a link) is the
            // plug-in's to refuse, with its reason.
            if (fs::is_regular_file(target, ec))
                return skipExisting();
            break;
        default:
            break;
        }
    }
    if (job.mask && !keepsMask(target))
        warnOfLostMask(target);
    const auto before = fs::exists(target, ec) ? fs::last_write_time(target, ec) : fs::file_time_type::min();
    const std::string errorsBefore = errorText(plugin, instance);

    std::fprintf(stderr, "retouching %s\n", photo.c_str());
    // The mask travels in the settings; the file call's flag is Save As, which
    // changes nothing for the file the call names.
    plugin.setSettingsFromJson(instance, job.mask ? "{\"Layer\":1}" : "{\"Layer\":0}");
    PluginOutput printed;
    plugin.processImageFromFile(instance, widen(photo).c_str(), widen(output).c_str(), job.scale, false,
                                showProgress, job.alpha, job.secondAlpha);
    const std::string diagnostics = printed.finish();

    // The file road reports its failures through the error text and the absence of a result.
    const std::string newErrors = errorsSince(errorsBefore, errorText(plugin, instance));
    const bool written = resultWritten(plugin, instance, target, before);
    claim.release(written);
    if (written && newErrors.empty())
        showProgress(nullptr, 100.0f);
    endProgress();
    forwardPluginOutput(diagnostics, newErrors);
    if (!written || !newErrors.empty()) {
        std::string message = "could not retouch " + photo;
        // The plug-in's own line for the photo says what this message says;
        // the lines before it, where there are any, say why.
        std::string reason = newErrors;
        const std::string ownLine = "\nError retouching the image " + photo;
        if (reason.size() > ownLine.size() &&
            reason.compare(reason.size() - ownLine.size(), ownLine.size(), ownLine) == 0)
            reason.erase(reason.size() - ownLine.size());
        if (!reason.empty())
            message += ": " + explainFailure(photo, reason);
        return failed(message);
    }
    const int blemishes = plugin.getRetouchedCount(instance);
    if (blemishes == 0)
        printResult("%s: no blemish found, nothing retouched\n", target.c_str());
    else if (blemishes > 0)
        printResult("%s: %d blemish%s retouched\n", target.c_str(), blemishes, blemishes == 1 ? "" : "es");
    else
        printResult("%s\n", target.c_str());
    return Outcome::Written;
}

// The editor on one photo, starting from the settings a retouching run would
// use (-s, -m, --scale, --mask and --settings). Apply writes the result where
// the retouching run writes it (-o, else the Retouched folder beside the
// photo) and prints its path; Cancel or closing the window writes nothing and
// says so.
int editPhoto(const Bundle& plugin, void* instance, const std::string& photo, const std::string& output,
              const JobSettings& job)
{
    if (!isPhotoFile(photo))
        return fail(notAPhoto(photo), 3);
    if (const auto reason = unreadable(photo))
        return fail(*reason, 3);
    if (!output.empty() && namesFolder(output))
        return fail("cannot edit " + photo + ": the output " + output +
                        " names a folder (a file name needs an extension)",
                    3);
    const std::string target = output.empty() ? defaultOutputFor(photo) : output;
    if (sameFile(photo, target))
        return fail("cannot edit " + photo + ": the output " + target + " is the photo itself", 3);
    std::error_code ec;
    const auto before = fs::exists(target, ec) ? fs::last_write_time(target, ec) : fs::file_time_type::min();
    const std::string errorsBefore = errorText(plugin, instance);

    // The sliders, the scale selector and "Make Mask" show these; without
    // them the editor would run the network unscaled, the engine's own default.
    const nlohmann::json start = {
        {"Alpha1", job.alpha}, {"Alpha2", job.secondAlpha}, {"Scale", job.scale}, {"Layer", job.mask ? 1 : 0}};
    if (plugin.setSettingsFromJson(instance, start.dump().c_str()) != 0)
        return fail("the editor could not take the settings " + start.dump(), 1);

    PluginOutput printed;
    const int code = plugin.editImageFromFile(instance, widen(photo).c_str(), widen(output).c_str(), showProgress);
    forwardPluginOutput(printed.finish());
    const bool written = resultWritten(plugin, instance, target, before);
    // The run's bar ends at 99 %; the written file completes it, as after a
    // retouching run.
    if (code == VELK_APPLIED && written)
        showProgress(nullptr, 100.0f);
    endProgress();
    if (code == VELK_NOT_READY)
        return fail(kNotStarted, 2);
    const std::string newErrors = errorsSince(errorsBefore, errorText(plugin, instance));
    if (code == VELK_NO_WINDOW)
        return fail(newErrors.empty() ? "the editor window cannot be opened" : newErrors, 4);
    if (code == VELK_OK || code == VELK_NO_RESULT) {
        const std::string reason = closedEditorErrors(photo, newErrors);
        std::fprintf(stderr, "velk: the editor was closed without applying; nothing was written%s\n",
                     reason.empty() ? "" : (": " + reason).c_str());
        return 4;
    }
    if (code != VELK_APPLIED && code != VELK_NOT_WRITTEN)
        return fail("the editor could not open " + photo + " (code " + std::to_string(code) + ")" +
                        (newErrors.empty() ? "" : ": " + explainFailure(photo, newErrors)),
                    4);
    if (code == VELK_NOT_WRITTEN || !written)
        return fail("the edit of " + photo + " was applied but could not be written to " + target +
                        (newErrors.empty() ? "" : ": " + explainFailure(photo, newErrors)),
                    3);
    // "Make Mask" ticked in the editor is the settings' "Layer", as --mask is.
    const auto current = currentSettings(plugin, instance);
    if (current.is_object() && current.value("Layer", 0) != 0 && !keepsMask(target))
        warnOfLostMask(target);
    printResult("%s\n", target.c_str());
    return 0;
}

// The application's window on the photos, until the user closes it.
int openApplication(const Bundle& plugin, void* instance, const std::vector<std::string>& photos,
                    const JobSettings& job)
{
    // The sliders and "Make Mask" start from the command line, as the
    // editor's do; the batch and Save use them until they are moved.
    const nlohmann::json start = {{"Alpha1", job.alpha}, {"Alpha2", job.secondAlpha}, {"Layer", job.mask ? 1 : 0}};
    if (plugin.setSettingsFromJson(instance, start.dump().c_str()) != 0)
        return fail("the application could not take the settings " + start.dump(), 1);
    std::vector<std::wstring> wide;
    for (const std::string& photo : photos)
        wide.push_back(widen(photo));
    std::vector<const wchar_t*> names;
    for (const std::wstring& name : wide)
        names.push_back(name.c_str());
    const std::string errorsBefore = errorText(plugin, instance);
    PluginOutput printed;
    const int code = plugin.showApplication(instance, names.data(), static_cast<int>(names.size()));
    forwardPluginOutput(printed.finish());
    if (code == VELK_OK)
        return 0;
    if (code == VELK_NOT_READY)
        return fail(kNotStarted, 2);
    const std::string errors = errorsSince(errorsBefore, errorText(plugin, instance));
    if (code == VELK_NO_WINDOW)
        return fail(errors.empty() ? "the application's window cannot be opened" : errors, 4);
    return fail("the application's window ended with code " + std::to_string(code) +
                    (errors.empty() ? "" : ": " + errors),
                4);
}

// Retouches every photo of the command line; several end with a summary.
int retouchAll(const Bundle& plugin, void* instance, const Options& options, const JobSettings& job)
{
    size_t written = 0;
    size_t skipped = 0;
    size_t failures = 0;
    for (const std::string& photo : options.photos) {
        switch (retouchFile(plugin, instance, photo, options.output, job, options.overwrite)) {
        case Outcome::Written:
            ++written;
            break;
        case Outcome::Skipped:
            ++skipped;
            break;
        case Outcome::Failed:
            ++failures;
            break;
        }
    }
    if (options.photos.size() > 1)
        printResult("%zu of %zu written, %zu skipped, %zu failed\n", written, options.photos.size(), skipped,
                    failures);
    return failures > 0 ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    Options options;
    bool help = false;
    if (const auto error = parseArguments(argc, argv, options, help)) {
        // One line that names the mistake; the whole help would bury it.
        std::fprintf(stderr, "velk: %s\nTry 'velk --help' for the options.\n", error->c_str());
        return 1;
    }
    if (help) {
        // `velk --help > options.txt` on a full disk must not pass for done.
        printResult("%s", kUsage);
        return checkedResult(0, "the help");
    }
    if (options.settingsGiven) {
        if (const auto error = checkSettingsJson(options.settingsJson))
            return fail(*error, 1);
    }
    if (options.photos.empty() && !options.edit && !options.app) {
        if (!isPhotoFile(kSamplePortrait))
            return fail(std::string("no photo given and the sample portrait ") + kSamplePortrait +
                            " is missing (install python-matplotlib-data)",
                        1);
        options.photos.push_back(kSamplePortrait);
        if (options.output.empty())
            options.output = "Retouched/grace_hopper_retouched.jpg";
    }

    Bundle plugin;
    const std::string bundle = options.bundle.empty() ? defaultBundle() : options.bundle;
    if (const auto error = loadPlugin(bundle, plugin))
        return fail(*error, 2);

    // A window comes up at once, its networks loading behind it.
    const bool window = options.edit || options.app;
    PluginOutput startOutput;
    void* instance = window ? plugin.createInstanceForWindow() : plugin.createInstance();
    forwardPluginOutput(startOutput.finish());
    if (!instance)
        return fail(kNotStarted, 2);

    int result = 0;
    JobSettings job;
    if (const auto error = resolveSettings(plugin, instance, options, job)) {
        result = fail(*error, 1);
    } else if (options.edit) {
        result = editPhoto(plugin, instance, options.photos.front(), options.output, job);
    } else if (options.app) {
        result = openApplication(plugin, instance, options.photos, job);
    } else {
        removeClaimsOnSignals();
        result = retouchAll(plugin, instance, options, job);
    }
    plugin.clearInstance(instance);
    return checkedResult(result);
}
