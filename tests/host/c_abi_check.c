/* Loads the built plug-in bundle the way a C host does and checks its
 * exported interface: the export list, the version and the answers to bad
 * arguments. Usage: c_abi_check BUNDLE.so */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/velk_plugin.h"

/* Counted by CHECK; main reports them and returns 1 if any check failed. */
static int failures = 0;
static int checks = 0;

/* Counts every check and, on failure, prints the file, line and condition text, then carries on so
   one run shows every failure; the do-while form lets it stand as a single statement after an if. */
#define CHECK(cond)                                                   \
    do {                                                              \
        ++checks;                                                     \
        if (!(cond)) {                                                \
            ++failures;                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                             \
    } while (0)

/* True when stat succeeds, whether the path is a file or a folder. */
static int exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

/* Copies in 64 KB chunks; returns 0 when either file cannot be opened, closing the input if only
   the output failed, and otherwise judges success by closing the output. */
static int copyFile(const char* from, const char* to)
{
    FILE* in = fopen(from, "rb");
    FILE* out = in ? fopen(to, "wb") : NULL;
    char chunk[65536];
    size_t n;
    if (!out) {
        if (in)
            fclose(in);
        return 0;
    }
    while ((n = fread(chunk, 1, sizeof(chunk), in)) > 0)
        fwrite(chunk, 1, n, out);
    fclose(in);
    return fclose(out) == 0;
}

/* swprintf with %s converts the narrow path to wide characters and cuts it to `size` wide
   characters, terminator included. */
static void widen(const char* text, wchar_t* out, size_t size) { swprintf(out, size, L"%s", text); }

/* Keeps the first 16 progress values the bundle reports, while progressCount counts every call, so
   the tests can check both the values and how many calls came. */
static float progressValues[16];
static int progressCount = 0;

static void onProgress(void* instance, float value)
{
    (void)instance;
    if (progressCount < 16)
        progressValues[progressCount] = value;
    ++progressCount;
}

/* Returns 2 for a usage or load problem, 1 when a check failed and 0 when all passed. */
int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: c_abi_check BUNDLE.so\n");
        return 2;
    }
    /* RTLD_NOW resolves every symbol at load time, so a bundle with an unresolved dependency fails
       here rather than during a call; RTLD_LOCAL keeps its symbols out of the global namespace. */
    void* bundle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!bundle) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }

    /* Every name a C host looks up; each must resolve. */
    static const char* const exported[] = {
        "createInstance",      "clearInstance",          "getPluginVersion",     "setIccProfile",
        "setSettingsFromJson", "getSettingsInJson",      "getTextError",         "processImageFromMemory",
        "showPluginWithImage", "processImageFromFile",   "PluginMain",           "getRetouchedCount",
    };
    for (size_t i = 0; i < sizeof(exported) / sizeof(exported[0]); ++i)
        CHECK(dlsym(bundle, exported[i]) != NULL);
    /* Internal functions stay hidden. */
    CHECK(dlsym(bundle, "_Z17wstring_to_stringRKNSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEEE") == NULL);
    /* Two internal C++ symbols must not be exported. */
    CHECK(dlsym(bundle, "_Z11InitGlobalsPc") == NULL);

    /* Each pointer is cast to the signature the test calls it with, which must match the bundle's
       export for the calls below to be valid. */
    int (*version)(void) = (int (*)(void))dlsym(bundle, "getPluginVersion");
    int (*fromMemory)(void*, float*, int, int, VelkProgressCallback) =
        (int (*)(void*, float*, int, int, VelkProgressCallback))dlsym(bundle, "processImageFromMemory");
    int (*show)(void*, const float*, int, int) = (int (*)(void*, const float*, int, int))dlsym(bundle, "showPluginWithImage");
    int (*fromFile)(void*, const wchar_t*, const wchar_t*, int, bool, VelkProgressCallback, float, float) =
        (int (*)(void*, const wchar_t*, const wchar_t*, int, bool, VelkProgressCallback, float, float))dlsym(
            bundle, "processImageFromFile");
    int (*settingsIn)(void*, const char*) = (int (*)(void*, const char*))dlsym(bundle, "setSettingsFromJson");
    void (*settingsOut)(void*, char*, int) = (void (*)(void*, char*, int))dlsym(bundle, "getSettingsInJson");
    void (*errorText)(void*, char*, int) = (void (*)(void*, char*, int))dlsym(bundle, "getTextError");
    void (*clear)(void*) = (void (*)(void*))dlsym(bundle, "clearInstance");
    void (*icc)(void*, const unsigned char*, unsigned) = (void (*)(void*, const unsigned char*, unsigned))dlsym(bundle, "setIccProfile");
    /* A missing export would leave one of these pointers null, so the run stops here before
       anything is called through one. */
    if (failures) {
        fprintf(stderr, "%d passed, %d failed\n", checks - failures, failures);
        return 1;
    }

    /* The bundle must report exactly the version this test expects. */
    CHECK(version() == 1019);

    /* A null instance: the code functions answer 1001, the others do nothing. */
    float pixel[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    /* Reset so the next check sees only the progress reports from this one call. */
    progressCount = 0;
    CHECK(fromMemory(NULL, pixel, 1, 1, onProgress) == 1001);
    /* Even a rejected call with a null instance reports one progress value before it returns. */
    CHECK(progressCount == 1 && progressValues[0] == 0.001f);
    CHECK(show(NULL, pixel, 1, 1) == 1001);
    CHECK(fromFile(NULL, L"in.jpg", L"", 0, false, NULL, 1.0f, 0.0f) == 1001);
    CHECK(settingsIn(NULL, "{}") == 1001);
    /* Seven letters plus the terminator fill the buffer, so any write by the null-instance calls
       shows in the comparison. */
    char buffer[8] = "xxxxxxx";
    settingsOut(NULL, buffer, sizeof(buffer));
    errorText(NULL, buffer, sizeof(buffer));
    CHECK(strcmp(buffer, "xxxxxxx") == 0);
    /* A null profile with a nonzero length must not crash when the instance is null. */
    icc(NULL, NULL, 5);
    clear(NULL);

    /* With the real networks: a small buffer is retouched in place. */
    void* (*create)(void) = (void* (*)(void))dlsym(bundle, "createInstance");
    /* Builds a real instance, so the checks below go through the full processing path. */
    void* instance = create();
    CHECK(instance != NULL);
    if (instance) {
        enum { W = 64, H = 48 };
        /* Static, so the 49152 bytes of floats stay off the stack. */
        static float rgba[W * H * 4];
        for (int i = 0; i < W * H; ++i) {
            rgba[4 * i + 0] = 0.8f;
            rgba[4 * i + 1] = 0.6f;
            rgba[4 * i + 2] = 0.5f;
            /* The fourth channel starts far outside 0..1; after processing every value must lie
               within that range. */
            rgba[4 * i + 3] = -7.0f;
        }
        progressCount = 0;
        CHECK(fromMemory(instance, rgba, W, H, onProgress) == 0);
        /* A full run reports at least five progress values, the first two ones as 0.001 and 0.005. */
        CHECK(progressCount >= 5 && progressValues[0] == 0.001f && progressValues[4] == 0.005f);
        int fourthInRange = 1;
        for (int i = 0; i < W * H; ++i)
            if (!(rgba[4 * i + 3] >= 0.0f && rgba[4 * i + 3] <= 1.0f))
                fourthInRange = 0;
        CHECK(fourthInRange);
        /* A null buffer and a negative width are rejected with 1; a zero height when showing gives
           2. */
        CHECK(fromMemory(instance, NULL, W, H, NULL) == 1);
        CHECK(fromMemory(instance, rgba, -W, H, NULL) == 1);
        CHECK(show(instance, rgba, 0, H) == 2);
        /* A missing input file still returns 0 here; the error text is read next. */
        CHECK(fromFile(instance, L"/nonexistent/in.jpg", L"", 0, false, NULL, 1.0f, 0.0f) == 0);
        char small[4];
        errorText(instance, small, sizeof(small));
        /* The error text is cut to fit a 4-byte buffer and terminated, so it is three characters
           long. */
        CHECK(strlen(small) == 3);
        char one[1] = {'x'};
        /* A one-byte buffer has room only for the terminator. */
        settingsOut(instance, one, 1);
        CHECK(one[0] == 0);
        char json[128];
        settingsOut(instance, json, sizeof(json));
        /* Settings come back as this exact JSON text. */
        CHECK(strcmp(json, "{\"Alpha1\":1.0,\"Alpha2\":0.0,\"Layer\":0,\"Scale\":-1}") == 0);

        /* Where processImageFromFile puts its results. */
        const char* sample = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
        /* Below the test's own home folder, inside the build tree. */
        char folder[256];
        /* mkdtemp replaces the six X's with a unique name and creates the folder; the test uses
           HOME and falls back to /tmp. */
        snprintf(folder, sizeof(folder), "%s/files-XXXXXX", getenv("HOME") ? getenv("HOME") : "/tmp");
        /* The file checks run only when the sample picture exists and the scratch folder could be
           made. */
        if (exists(sample) && mkdtemp(folder)) {
            char input[512], expected[512], path[512];
            wchar_t winput[256], woutput[256];
            snprintf(input, sizeof(input), "%s/a.jpg", folder);
            CHECK(copyFile(sample, input));
            widen(input, winput, 256);

            /* With an empty output path the result goes to a Retouched subfolder next to the
               input, named with a _retouched suffix. */
            CHECK(fromFile(instance, winput, L"", -1, false, NULL, 1.0f, 0.0f) == 0);
            snprintf(expected, sizeof(expected), "%s/Retouched/a_retouched.jpg", folder);
            CHECK(exists(expected));

            /* An output path whose last part has no extension is taken as a folder: the call
               returns 5 and the folder exists afterwards. */
            snprintf(path, sizeof(path), "%s/only_a_folder", folder);
            widen(path, woutput, 256);
            CHECK(fromFile(instance, winput, woutput, -1, false, NULL, 1.0f, 0.0f) == 5);
            CHECK(exists(path));

            /* A dot in a folder above does not make the last part a file. */
            snprintf(path, sizeof(path), "%s/dotted.folder", folder);
            /* A dot only in a parent folder's name must not make the last part count as a file
               name. */
            CHECK(mkdir(path, 0700) == 0);
            snprintf(path, sizeof(path), "%s/dotted.folder/inner", folder);
            widen(path, woutput, 256);
            CHECK(fromFile(instance, winput, woutput, -1, false, NULL, 1.0f, 0.0f) == 5);
            CHECK(exists(path));

            /* A last part with an extension is a file path: the missing parent folder is created
               and the picture is written there. */
            snprintf(path, sizeof(path), "%s/new/b.png", folder);
            widen(path, woutput, 256);
            CHECK(fromFile(instance, winput, woutput, 1, true, NULL, 0.5f, 0.0f) == 0);
            CHECK(exists(path));
        }
        /* Frees the instance before the bundle is unloaded. */
        clear(instance);
    }

    fprintf(stderr, "%d passed, %d failed\n", checks - failures, failures);
    dlclose(bundle);
    /* Unloads the bundle only after every call into it is done. */
    return failures ? 1 : 0;
}
