// A stand-in for the plug-in bundle that velk loads: its editor is not
// drawn, it ends at once the way the test names in VELK_FAKE_EDITOR, leaving
// the error text a real editor's session would leave. velk's reports are
// tested with it without a display or the networks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/velk_plugin.h"

namespace {

struct Instance {
    std::string errorText;
    std::string settings;  // the last JSON set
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
int getRetouchedCount(void*) { return -1; }
int processImageFromMemory(void*, float*, int, int, VelkProgressCallback) { return VELK_NO_RESULT; }
int showPluginWithImage(void*, const float*, int, int) { return VELK_NO_RESULT; }
int processImageFromFile(void*, const wchar_t*, const wchar_t*, int, bool, VelkProgressCallback, float, float)
{
    return VELK_NO_RESULT;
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
