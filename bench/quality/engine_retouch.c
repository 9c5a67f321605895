/* Retouches one photo with the built plug-in bundle, the way a C host does:
 * dlopen, createInstance, setSettingsFromJson, processImageFromMemory. The
 * quality report feeds it raw pictures and scores what comes back.
 *
 * usage: engine_retouch BUNDLE.so PHOTO.f32 WIDTH HEIGHT SCALE OUTDIR SENS:MOLES...
 *
 * PHOTO.f32 holds WIDTH x HEIGHT interleaved float RGB values, rows top to
 * bottom. SCALE is the portrait scale of the settings ("Scale": 0 automatic,
 * 1 close-up, 2 half length, 3 full length). For every SENS:MOLES pair
 * (percent, e.g. 100:0) the photo is retouched once and the engine's RGBA
 * answer (fourth value: 1 inside a kept blemish label, else 0) is written to
 * OUTDIR/retouched_SENS_MOLES.f32. Prints one line per run. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/velk_plugin.h"

static void* symbol(void* bundle, const char* name)
{
    void* f = dlsym(bundle, name);
    if (!f)
        fprintf(stderr, "the bundle does not export %s\n", name);
    return f;
}

static float* readPhoto(const char* path, long pixels)
{
    FILE* in = fopen(path, "rb");
    float* rgb = malloc((size_t)pixels * 3 * sizeof(float));
    size_t got = 0;
    if (in && rgb)
        got = fread(rgb, sizeof(float) * 3, (size_t)pixels, in);
    if (in)
        fclose(in);
    if (got != (size_t)pixels) {
        fprintf(stderr, "cannot read %ld pixels from %s\n", pixels, path);
        free(rgb);
        return NULL;
    }
    return rgb;
}

int main(int argc, char** argv)
{
    if (argc < 8) {
        fprintf(stderr, "usage: engine_retouch BUNDLE.so PHOTO.f32 WIDTH HEIGHT SCALE OUTDIR SENS:MOLES...\n");
        return 2;
    }
    const int width = atoi(argv[3]), height = atoi(argv[4]), scale = atoi(argv[5]);
    const char* outDir = argv[6];
    if (width < 1 || height < 1 || scale < 0 || scale > 3) {
        fprintf(stderr, "bad size or scale\n");
        return 2;
    }
    const long pixels = (long)width * height;
    float* rgb = readPhoto(argv[2], pixels);
    float* rgba = malloc((size_t)pixels * 4 * sizeof(float));
    if (!rgb || !rgba)
        return 2;

    void* bundle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!bundle) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    void* (*create)(void) = (void* (*)(void))symbol(bundle, "createInstance");
    void (*clear)(void*) = (void (*)(void*))symbol(bundle, "clearInstance");
    int (*settings)(void*, const char*) = (int (*)(void*, const char*))symbol(bundle, "setSettingsFromJson");
    void (*errorText)(void*, char*, int) = (void (*)(void*, char*, int))symbol(bundle, "getTextError");
    int (*fromMemory)(void*, float*, int, int, VelkProgressCallback) =
        (int (*)(void*, float*, int, int, VelkProgressCallback))symbol(bundle, "processImageFromMemory");
    if (!create || !clear || !settings || !errorText || !fromMemory)
        return 2;
    void* instance = create();
    if (!instance) {
        fprintf(stderr, "createInstance failed\n");
        return 3;
    }

    int status = 0;
    for (int a = 7; a < argc; ++a) {
        int sensitivity = -1, moles = -1;
        if (sscanf(argv[a], "%d:%d", &sensitivity, &moles) != 2 || sensitivity < 0 || sensitivity > 100 ||
            moles < 0 || moles > 100) {
            fprintf(stderr, "bad run %s (want SENS:MOLES in percent)\n", argv[a]);
            status = 2;
            break;
        }
        char json[128];
        snprintf(json, sizeof(json), "{\"Alpha1\":%g,\"Alpha2\":%g,\"Scale\":%d,\"Layer\":1}",
                 sensitivity / 100.0, moles / 100.0, scale);
        if (settings(instance, json) != 0) {
            fprintf(stderr, "settings refused: %s\n", json);
            status = 3;
            break;
        }
        for (long i = 0; i < pixels; ++i) {
            memcpy(rgba + 4 * i, rgb + 3 * i, 3 * sizeof(float));
            rgba[4 * i + 3] = 1.0f;
        }
        const int code = fromMemory(instance, rgba, width, height, NULL);
        if (code != 0) {
            char text[2048];
            errorText(instance, text, sizeof(text));
            fprintf(stderr, "run %s failed with %d: %s\n", argv[a], code, text);
            status = 3;
            break;
        }
        char path[4096];
        snprintf(path, sizeof(path), "%s/retouched_%d_%d.f32", outDir, sensitivity, moles);
        FILE* out = fopen(path, "wb");
        const size_t written = out ? fwrite(rgba, sizeof(float) * 4, (size_t)pixels, out) : 0;
        if (!out || fclose(out) != 0 || written != (size_t)pixels) {
            fprintf(stderr, "cannot write %s\n", path);
            status = 3;
            break;
        }
        printf("%s\n", path);
        fflush(stdout);
    }
    clear(instance);
    free(rgb);
    free(rgba);
    return status;
}
