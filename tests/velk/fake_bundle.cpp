// A stand-in for the plug-in bundle that velk loads: its editor is not
// drawn, it ends at once the way the test names in VELK_FAKE_EDITOR, leaving
// the error text a real editor's session would leave, and its file job
// writes what VELK_FAKE_RUN says. velk's reports are tested with it without
// a display or the networks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/velk_plugin.h"

namespace {

struct Instance {
    std::string errorText;
    std::string settings;  // the last JSON set
    int retouched = -1;    // the last job's count
};

}  // namespace

extern "C" {

void* createInstance(void) { return new Instance; }
void* createInstanceForWindow(void) { return new Instance; }
void clearInstance(void* instance) { delete static_cast<Instance*>(instance); }
int getPluginVersion(void) { return VELK_PLUGIN_VERSION; }
void setIccProfile(void*, const unsigned char*, unsigned) {}
int setSettingsFromJson(void* instance, const char* json)
{
    static_cast<Instance*>(instance)->settings = json ? json : "";
    return 0;
}
void getSettingsInJson(void* instance, char* buffer, int size)
{
    const std::string& settings = static_cast<Instance*>(instance)->settings;
    const std::string json = settings.empty() ? "{}" : settings;
    if (buffer && size > static_cast<int>(json.size()))
        std::strcpy(buffer, json.c_str());
}
void getTextError(void* instance, char* buffer, int length)
{
    if (!buffer || length < 1)
        return;
    std::memset(buffer, 0, static_cast<size_t>(length));
    std::strncpy(buffer, static_cast<Instance*>(instance)->errorText.c_str(), static_cast<size_t>(length) - 1);
}
int getRetouchedCount(void* instance) { return static_cast<Instance*>(instance)->retouched; }
int processImageFromMemory(void*, float*, int, int, VelkProgressCallback) { return VELK_NO_RESULT; }
int showPluginWithImage(void*, const float*, int, int) { return VELK_NO_RESULT; }
// VELK_FAKE_RUN: "written-at SECONDS" writes the result to the output path
// (velk's -o, ASCII) with that modification time, as a file system that
// keeps times to the second gives a result written in the same second as
// the one it replaces; anything else writes nothing. VELK_FAKE_WAIT names a
// file the job waits for (at most a minute) before it ends, as a long run
// would take its time.
int processImageFromFile(void* instance, const wchar_t*, const wchar_t* output, int, bool, VelkProgressCallback,
                         float, float)
{
    Instance* engine = static_cast<Instance*>(instance);
    engine->retouched = -1;
    if (const char* wait = std::getenv("VELK_FAKE_WAIT")) {
        struct stat st {};
        for (int i = 0; i < 6000 && ::stat(wait, &st) != 0; ++i)
            ::usleep(10000);
    }
    const char* how = std::getenv("VELK_FAKE_RUN");
    long seconds = 0;
    if (!how || std::sscanf(how, "written-at %ld", &seconds) != 1 || !output)
        return VELK_NO_RESULT;
    std::string path;
    for (const wchar_t* c = output; *c; ++c)
        path += static_cast<char>(*c);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return VELK_NO_RESULT;
    std::fputs("a result", file);
    std::fclose(file);
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    engine->retouched = 0;
    return 0;
}

// VELK_FAKE_EDITOR: "stopped" the run was cut short by the Cancel, which
// leaves the engine's text for a run without output; "failed" the run
// failed with a reason before the user closed the editor; "applied" the user
// applied an edit whose run made no output; anything else the window was
// closed with nothing said.
int editImageFromFile(void* instance, const wchar_t*, const wchar_t*, VelkProgressCallback)
{
    const char* how = std::getenv("VELK_FAKE_EDITOR");
    const std::string script = how ? how : "";
    Instance* engine = static_cast<Instance*>(instance);
    if (script == "stopped")
        engine->errorText = "Failed to process image";
    else if (script == "failed")
        engine->errorText = "CL_OUT_OF_RESOURCES\nFailed to process image";
    if (script == "applied") {
        // Applied, but the run made no output to write.
        engine->errorText = "Failed to process image";
        return VELK_NOT_WRITTEN;
    }
    return VELK_NO_RESULT;
}

// The settings the window would start from, on the plug-in's output (which
// velk passes on to standard error).
int showApplication(void* instance, const wchar_t* const*, int)
{
    std::printf("application settings: %s\n", static_cast<Instance*>(instance)->settings.c_str());
    return VELK_OK;
}

}  // extern "C"
