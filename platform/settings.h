// Settings store: every persisted setting is a text value under a section and
// a key ("<section>_<key>") in one XML property list, the settings file of
// platform/folders.h. Each read parses the file, each write rewrites it
// atomically; the first read of a key stores its default so the file lists
// every setting in use. Values an older installation kept in the host
// application's defaults move into the file the first time they are read.
// All functions are safe to call from any thread and from several processes
// at once (each operation holds a lock on the settings folder), and never
// throw: a damaged integer value reads as the default, so that one bad entry
// in the file can neither stop the models from loading nor end the process
// from a read that no caller guards.
#pragma once

#include <chrono>
#include <string>

// The stored text of section_key. When the file lacks it: a value migrated
// from the host's old defaults, else defaultValue; either is stored first. A
// stored value of a type with no text (a real, an array) reads as
// defaultValue and is left in the file.
std::string getFromReg(std::string section, std::string key, std::string defaultValue);

// Stores value under section_key, keeping every other entry of the file.
void setToReg(std::string section, std::string key, std::string value);

// getFromReg with the decimal text of defaultValue, read as an integer the way
// std::stoi reads (leading blanks, sign, digits; anything after the digits is
// ignored). Text that is empty, does not begin with a number or does not fit
// in an int yields defaultValue.
int getFromRegInt(std::string section, std::string key, int defaultValue);
// The same, clamped to [minValue, maxValue].
int getFromRegInt(std::string section, std::string key, int defaultValue, int minValue,
                  int maxValue);

// Adds one to the count at section_key (read as getFromRegInt reads it with
// a default of 0) and stores it in the same store operation, so that counts
// made by several threads or processes at once all add up; a count at
// INT_MAX stays there. Returns the stored count.
int addOneToRegInt(std::string section, std::string key);

namespace settings {

// Sections in use. The product section is the engine's settingsSection.
inline constexpr const char* kProductSection = "Morvalinde Velk";
inline constexpr const char* kInferenceSection = "AILayers";  // inference front
inline constexpr const char* kOpenCLSection = "AIlayers";     // OpenCL engine (lower-case l)

// Every settings key of the system with the default its readers pass.
struct KeyDefault {
    const char* section;
    const char* key;
    const char* defaultValue;  // nullptr: written only, never read with a default
};

inline constexpr KeyDefault kKeys[] = {
    {kProductSection, "ailayersFlags", "0"},       // chosen OpenCL device, position in the rated list
    {kProductSection, "DISABLE_GPU", "0"},         // 1 = OpenCL off in the editor
    {kProductSection, "modelrevision", "1"},       // model revision 0..8
    {kProductSection, "onlinemodel", "1"},
    {kProductSection, "scaleFactor", "100"},       // percent, clamped 5..400
    {kProductSection, "faceSize", "1"},            // '1' = use the predicted portrait scale
    {kProductSection, "textureMode", "1"},         // first digit: texture mode of the fill
    {kProductSection, "WIN_MAX", ""},
    {kProductSection, "resolution", "0"},          // portrait scale -1..3; empty = -1
    {kProductSection, "reluindex", "0"},           // count of final output runs
    {kInferenceSection, "logging", "0"},           // non-zero = inference front log on
    {kInferenceSection, "tilessplit", "0"},        // count of tiled prediction runs
    {kInferenceSection, "Device", nullptr},        // engine and device of the last tiled run
    {kInferenceSection, "ailayersstatus", "0"},
    {kOpenCLSection, "logging", "0"},              // exactly "1" = OpenCL engine log on
    {kOpenCLSection, "OpenCLPlatformSkip", "0"},   // bit i = skip OpenCL platform i
    {kInferenceSection, "OpenCLPlatformSkip", "0"},
    {kProductSection, "onlineHost", ""},           // service host (host or host:port); empty = offline
    {kProductSection, "supportEmail", "support@morvalinde.invalid"},  // completes the feedback size messages
};

// Support address named when a feedback photo is too big to send.
inline constexpr const char* kSupportEmailKey = "supportEmail";
inline constexpr const char* kSupportEmailDefault = "support@morvalinde.invalid";

// Scale factor limits of its clamped read.
inline constexpr int kScaleFactorDefault = 100;
inline constexpr int kScaleFactorMin = 5;
inline constexpr int kScaleFactorMax = 400;

// How long a store operation waits for another process's lock on the
// settings folder (10 s unless set). After that it reports the stuck lock on
// standard error and goes on reading without storing anything.
void setLockTimeout(std::chrono::milliseconds timeout);

// The std::stoi-style prefix parse used by getFromRegInt: false when the text
// does not begin with a number or the number does not fit in an int.
bool parseIntPrefix(const std::string& text, int& value);

}  // namespace settings
