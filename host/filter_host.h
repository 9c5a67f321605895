// The filter-host interface as this plug-in uses it: the host's filter record,
// document and channel descriptors, the channel-ports and buffer suites, the
// descriptor (scripting) procedures, handles, and the host's progress, abort
// and plane-stepping callbacks. Only what the filter entry touches is declared;
// the layout is this project's own, shared by the plug-in and its test host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace filterhost {

using OSErr = int16_t;
using FourCC = uint32_t;

// Result codes the plug-in produces.
constexpr OSErr kNoErr = 0;
constexpr OSErr kMemFullErr = -108;
constexpr OSErr kMissingSuiteErr = -30900;
constexpr OSErr kGenericErr = -1;
constexpr OSErr kFilterBadParameters = -23;
constexpr OSErr kUserCanceledErr = -128;
constexpr OSErr kReaderEndOfKeys = -1715;  // closing a reader that still had keys

// Selectors of PluginMain.
constexpr int16_t kSelectorAbout = 0;
constexpr int16_t kSelectorParameters = 1;
constexpr int16_t kSelectorPrepare = 2;
constexpr int16_t kSelectorStart = 3;
constexpr int16_t kSelectorContinue = 4;
constexpr int16_t kSelectorFinish = 5;

// Image modes.
constexpr int16_t kModeGray8 = 1;
constexpr int16_t kModeRGB8 = 3;
constexpr int16_t kModeGray16 = 10;
constexpr int16_t kModeRGB16 = 11;
constexpr int16_t kModeRGB32 = 16;

constexpr FourCC fourCC(char a, char b, char c, char d)
{
    return (FourCC(uint8_t(a)) << 24) | (FourCC(uint8_t(b)) << 16) | (FourCC(uint8_t(c)) << 8) | FourCC(uint8_t(d));
}

// A host whose signature is this (in either byte order) moves pixels plane by
// plane and offers no suites.
constexpr FourCC kPlaneByPlaneHostSig = fourCC('A', 'f', 'f', 'P');

// Scripting keys and their descriptor types.
constexpr FourCC kKeySensitivity = fourCC('S', 'e', 'n', 'F');
constexpr FourCC kKeyResolution = fourCC('I', 's', 'H', 'B');
constexpr FourCC kKeyMakeMask = fourCC('I', 's', 'M', 'B');
constexpr FourCC kTypeFloat = fourCC('d', 'o', 'u', 'b');
constexpr FourCC kTypeInteger = fourCC('l', 'o', 'n', 'g');
constexpr FourCC kTypeBoolean = fourCC('b', 'o', 'o', 'l');

struct Rect32 {
    int32_t top, left, bottom, right;
};

// Host memory handle: an opaque block whose size the host knows.
struct HandleBlock;
using Handle = HandleBlock*;

struct HandleProcs {
    Handle (*newHandle)(int32_t size);
    void (*disposeHandle)(Handle h);
    int32_t (*getSize)(Handle h);
    char* (*lock)(Handle h);
    void (*unlock)(Handle h);
};

// One channel of the document: a list entry with its ports.
struct ChannelPort;
struct ReadChannelDesc {
    ReadChannelDesc* next;
    ChannelPort* port;       // read port
    Rect32 bounds;
    int32_t depth;           // bits per value: 8, 16 or 32
    ChannelPort* writePort;
};

struct ReadImageDocumentDesc {
    int32_t depth;
    Rect32 bounds;
    ReadChannelDesc* targetCompositeChannels;
    ReadChannelDesc* targetTransparency;
    ReadChannelDesc* targetLayerMask;
    ReadChannelDesc* selection;
    ReadChannelDesc* alphaChannels;   // the document's extra channels
    const unsigned char* iccProfileData;
    uint32_t iccProfileSize;
};

struct PixelMemoryDesc {
    void* data;
    int32_t rowBits;
    int32_t colBits;
    int32_t bitOffset;
    int32_t depth;
};

// "Photoshop ChannelPorts Suite for Plug-ins", version 3.
struct ChannelPortsSuite {
    OSErr (*readPixelsFromLevel)(ChannelPort* port, int32_t level, Rect32* rect, PixelMemoryDesc* dst);
    OSErr (*writePixelsToBaseLevel)(ChannelPort* port, Rect32* rect, const PixelMemoryDesc* src);
    OSErr (*canRead)(ChannelPort* port, bool* canRead);
    OSErr (*canWrite)(ChannelPort* port, bool* canWrite);
};

// "Photoshop Buffer Suite for Plug-ins", version 2.
struct BufferID;
struct BufferSuite {
    char* (*newBuffer)(uint32_t size, BufferID** id);   // null on failure
    void (*dispose)(BufferID** id);                     // clears *id
};

constexpr const char* kChannelPortsSuiteName = "Photoshop ChannelPorts Suite for Plug-ins";
constexpr int32_t kChannelPortsSuiteVersion = 3;
constexpr const char* kBufferSuiteName = "Photoshop Buffer Suite for Plug-ins";
constexpr int32_t kBufferSuiteVersion = 2;

// Suite broker.
struct SPBasicSuite {
    int32_t (*acquireSuite)(const char* name, int32_t version, const void** suite);  // 0 on success
    int32_t (*releaseSuite)(const char* name, int32_t version);
};

// Descriptor (scripting) procedures.
struct DescriptorReader;
struct DescriptorWriter;
struct ReadDescriptorProcs {
    DescriptorReader* (*openReader)(void* descriptor, const FourCC* keys);
    OSErr (*closeReader)(DescriptorReader* reader);
    bool (*getKey)(DescriptorReader* reader, FourCC* key, FourCC* type, int32_t* flags);
    OSErr (*getFloat)(DescriptorReader* reader, double* value);
    OSErr (*getInteger)(DescriptorReader* reader, int32_t* value);
    OSErr (*getBoolean)(DescriptorReader* reader, bool* value);
};
struct WriteDescriptorProcs {
    DescriptorWriter* (*openWriter)();
    OSErr (*closeWriter)(DescriptorWriter* writer, void** descriptor);
    OSErr (*putFloat)(DescriptorWriter* writer, FourCC key, const double* value);
    OSErr (*putInteger)(DescriptorWriter* writer, FourCC key, int32_t value);
    OSErr (*putBoolean)(DescriptorWriter* writer, FourCC key, bool value);
};

// Play-info values: whether the host asks for the dialog.
constexpr int32_t kPlayDialogDontDisplay = 0;
constexpr int32_t kPlayDialogDisplay = 1;
constexpr int32_t kPlayDialogSilent = 2;

struct DescriptorParameters {
    int32_t playInfo;
    int32_t recordInfo;
    void* descriptor;
    WriteDescriptorProcs* writeDescriptorProcs;
    ReadDescriptorProcs* readDescriptorProcs;
};

struct AboutRecord {
    SPBasicSuite* sSPBasic;
};

struct FilterRecord {
    FourCC hostSig;
    Handle parameters;
    HandleProcs* handleProcs;
    SPBasicSuite* sSPBasic;
    DescriptorParameters* descriptorParameters;
    ReadImageDocumentDesc* documentInfo;

    int16_t imageMode;
    int16_t planes;
    int32_t depth;
    Rect32 filterRect;

    // Plane-by-plane transfer: the plug-in sets the request, calls
    // advanceState, and the host fills the data pointers.
    int16_t inLoPlane, inHiPlane;
    Rect32 inRect;
    void* inData;
    int32_t inRowBytes;
    int16_t outLoPlane, outHiPlane;
    Rect32 outRect;
    void* outData;
    int32_t outRowBytes;
    bool haveMask;
    Rect32 maskRect;
    const void* maskData;
    int32_t maskRowBytes;

    OSErr (*advanceState)();
    void (*progressProc)(int32_t done, int32_t total);
    bool (*abortProc)();
};

}  // namespace filterhost
