// A filter host for tests: one document with three colour planes, a
// transparency plane and an optional selection at 8, 16 or 32 bits, served
// through channel ports and a counting buffer suite, or plane by plane with
// padded rows like an older host. Scripting parameters come from a list of
// (key, type, value); written parameters are recorded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/filter_host.h"

namespace fakehost {

struct Plane {
    int depth = 8;
    std::vector<uint8_t> bytes;  // width*height values, tightly packed
};

struct ScriptValue {
    filterhost::FourCC key;
    filterhost::FourCC type;
    double value;
};

struct FakeHostOptions {
    int width = 16;
    int height = 12;
    int depth = 8;
    int16_t imageMode = filterhost::kModeRGB8;
    filterhost::FourCC hostSig = filterhost::fourCC('8', 'B', 'I', 'M');
    bool offerSuites = true;
    bool withSelection = false;
    int selectionDepth = 8;
    bool withTransparency = true;
    int rowPadding = 0;                  // extra bytes per row in plane-by-plane transfers
    bool withDescriptor = false;
    int32_t playInfo = filterhost::kPlayDialogDontDisplay;
    std::vector<ScriptValue> script;
    int abortOnProgressCall = -1;        // abort when this progress call (0-based) is reached
    filterhost::Rect32 filterRect{};     // the part of the layer to filter; empty: all of it
    int portTile = 0;                    // channel ports move at most this many rows and columns a call
    int failPortCall = -1;               // this port read or write (0-based) fails
    int failAdvanceCall = -1;            // this plane step (0-based) fails
    int shrinkAdvanceRows = 0;           // plane steps serve this many rows fewer than asked, and say so
    bool withholdMask = false;           // plane steps serve no mask data

    // A host that moves pixels plane by plane and offers no channel ports.
    void planeByPlane()
    {
        hostSig = filterhost::kPlaneByPlaneHostSig;
        offerSuites = false;
    }
};

class FakeHost {
public:
    explicit FakeHost(const FakeHostOptions& options);
    ~FakeHost();

    // One selector call, with the data slot kept between calls like a host.
    int16_t call(int16_t selector);
    // Runs parameters (when asked), prepare, start and finish; returns the first error.
    int16_t runFilter(bool parametersSelector);
    // Ends the filter's invocation: the host lets the data slot go and keeps
    // the parameter block with the filter for a repeat.
    void endInvocation();

    filterhost::FilterRecord record{};
    std::vector<Plane> colour;     // three planes
    Plane transparency;
    Plane selection;
    intptr_t data = 0;

    int liveBuffers = 0;
    int liveHandles = 0;
    int lockedHandles = 0;  // locks not yet undone
    int progressCalls = 0;
    int portCalls = 0;
    bool suitesOffered;  // from the options; a test may change it between calls
    int advanceCalls = 0;
    std::vector<std::pair<filterhost::FourCC, double>> written;  // recorded scripting values, in order

    // The port of `plane` answers "cannot read" from now on.
    void refuseReads(const Plane& plane);
    // The port of `plane` answers "cannot write" from now on.
    void refuseWrites(const Plane& plane);

    // Value at (x, y) of a plane as a float in 0..1.
    float valueAt(const Plane& plane, int x, int y) const;
    void setValue(Plane& plane, int x, int y, float v);

    const FakeHostOptions options;

private:
    struct Port;
    std::vector<Port*> ports_;
    std::vector<filterhost::ReadChannelDesc*> descs_;
    filterhost::ReadImageDocumentDesc document_{};
    filterhost::DescriptorParameters descriptor_{};
    std::vector<std::vector<uint8_t>> transferBuffers_;
    int pendingOutPlane_ = -1;
    filterhost::Rect32 pendingOutRect_{};

    friend struct HostCallbacks;
    filterhost::ReadChannelDesc* makeChannel(Plane* plane, filterhost::ReadChannelDesc* next);
    filterhost::OSErr advance();
    void flushOutput();
};

}  // namespace fakehost
