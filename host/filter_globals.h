// The filter plug-in's state between selector calls (kept in the host's data
// slot) and the 20-byte parameter block the host stores with the filter.
#pragma once

#include <cstdint>

#include "host/filter_host.h"

struct Globals {
    filterhost::OSErr* result;                 // refreshed on every call
    filterhost::FilterRecord* filterRecord;    // refreshed on every call
    float sensitivity;                         // first strength (1.0 = 100 %)
    float secondValue;                         // second strength (moles)
    int32_t skinType;
    bool makeMask;                             // write the fourth channel into transparency
    int32_t resolution;                        // portrait scale: 0 auto, 1 to 3 manual
    bool autoMask;
    filterhost::ReadImageDocumentDesc* documentDescriptor;
    const filterhost::ChannelPortsSuite* channelPortsSuite;
    const filterhost::BufferSuite* bufferSuite;
    filterhost::BufferID* buffers[3];          // host buffers released at the end of a start
};

// Parameter block layout.
namespace parameter_block {
constexpr int32_t kSize = 20;
constexpr int kSensitivity = 0;   // float
constexpr int kSecondValue = 4;   // float
constexpr int kResolution = 8;    // int32
constexpr int kSkinType = 12;     // int32
constexpr int kMakeMask = 16;     // u8
constexpr int kAutoMask = 17;     // u8
constexpr int kShowDialog = 18;   // u8

struct Values {
    float sensitivity = 1.0f;
    float secondValue = 0.0f;
    int32_t resolution = 0;
    int32_t skinType = 2;
    bool makeMask = false;
    bool autoMask = false;
    bool showDialog = false;
};
}  // namespace parameter_block
