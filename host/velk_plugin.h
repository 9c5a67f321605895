/* Morvalinde Velk: the C interface of the plug-in bundle for hosts that load
 * MorvalindeVelk.so and drive the retouching engine directly.
 *
 * An instance is an opaque engine handle from createInstance(), released with
 * clearInstance(). Images are interleaved float RGBA buffers owned by the host,
 * rows top to bottom; on output the fourth value is the engine's coverage and
 * mask channel. All functions run on the calling thread and are not reentrant
 * for one instance. */
#ifndef MORVALINDE_VELK_PLUGIN_H
#define MORVALINDE_VELK_PLUGIN_H

#include <stdbool.h>
#include <stddef.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VELK_EXPORT __attribute__((visibility("default")))
#else
#define VELK_EXPORT
#endif

/* Progress of a run in percent, rising: 1 to 99 through the network pass and
 * 99 when the output is made (it does not reach 100). processImageFromMemory
 * reports 0.001 to 0.005 for its steps before the pass, and -0.001 when it
 * fails with an exception. */
typedef void (*VelkProgressCallback)(void* instance, float value);

/* Interface version returned by getPluginVersion(). */
#define VELK_PLUGIN_VERSION 1019

/* Result codes. */
enum {
    VELK_OK = 0,
    VELK_BAD_ARGUMENT = 1,        /* processImageFromMemory: null buffer or empty size */
    VELK_APPLIED = 1,             /* showPluginWithImage: the user applied */
    VELK_REFUSED = 2,             /* no memory for the copy, or the engine refused the image */
    VELK_NO_OUTPUT_FILE = 5,      /* processImageFromFile: the output path names no file */
    VELK_EXCEPTION = 20,
    VELK_EMPTY_OUTPUT = 21,
    VELK_EDIT_EXCEPTION = 23,
    VELK_NO_RESULT = 24,          /* no output image, or the editor closed without applying */
    VELK_NO_WINDOW = 25,          /* showPluginWithImage, editImageFromFile, showApplication: the
                                     window could not be opened (no display, no OpenGL 3.3);
                                     getTextError says why */
    VELK_NOT_WRITTEN = 26,        /* editImageFromFile: the edit was applied but its result could
                                     not be written; getTextError says why */
    VELK_NULL_INSTANCE = 1001,
    VELK_NOT_READY = 1002
};

VELK_EXPORT void* createInstance(void);
/* An instance whose networks load behind the window of editImageFromFile or
 * showApplication, so that the window comes up at once; the other calls wait
 * for the networks first. When they do not load, those calls print what the
 * engine said (as createInstance does) and return VELK_NOT_READY. Null only
 * when no engine can be made. */
VELK_EXPORT void* createInstanceForWindow(void);
/* Also from the instance's own progress callback: the run stops, and the
 * instance is deleted when the call it reports on returns. */
VELK_EXPORT void clearInstance(void* instance);
VELK_EXPORT int getPluginVersion(void);
VELK_EXPORT void setIccProfile(void* instance, const unsigned char* data, unsigned size);
VELK_EXPORT int setSettingsFromJson(void* instance, const char* json);
VELK_EXPORT void getSettingsInJson(void* instance, char* buffer, int size);
VELK_EXPORT void getTextError(void* instance, char* buffer, int length);
/* Blemishes retouched by the instance's last job (the distinct blemishes under its
   output's coverage), or -1 when that job made no output. */
VELK_EXPORT int getRetouchedCount(void* instance);
VELK_EXPORT int processImageFromMemory(void* instance, float* rgba, int width, int height,
                                       VelkProgressCallback progress);
VELK_EXPORT int showPluginWithImage(void* instance, const float* rgba, int width, int height);
/* Paths are wide strings of code points, turned into UTF-8 file names; a byte
   0x80 to 0xFF of a name that is not UTF-8 is passed as U+DC80 to U+DCFF.
   option is the save's Save As flag; the mask is kept with the settings' "Layer". */
VELK_EXPORT int processImageFromFile(void* instance, const wchar_t* input, const wchar_t* output,
                                     int resolution, bool option, VelkProgressCallback progress,
                                     float alpha, float secondAlpha);

/* The editor on a photo file, with Apply and Cancel: on Apply the result is
 * written as processImageFromFile writes it (output empty: a folder
 * "Retouched" beside the photo) and VELK_APPLIED is returned; closing or
 * cancelling writes nothing (VELK_NO_RESULT). VELK_REFUSED when the photo
 * does not open, VELK_NO_WINDOW when the window does not, VELK_NOT_WRITTEN
 * when the edit was applied but its result could not be written. */
VELK_EXPORT int editImageFromFile(void* instance, const wchar_t* input, const wchar_t* output,
                                  VelkProgressCallback progress);
/* The application's window on `count` photos (none: the empty screen; one:
 * opened in the editor; more: the batch list), with Save, Save As and batch
 * runs into "Retouched" folders, until the user closes it. VELK_OK then;
 * VELK_NO_WINDOW when the window could not be opened. */
VELK_EXPORT int showApplication(void* instance, const wchar_t* const* photos, int count);

#ifdef __cplusplus
}
#endif

#endif /* MORVALINDE_VELK_PLUGIN_H */
