#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "host/filter_entry.h"
#include "host/layer_io.h"
#include "retouch/PhotoCreator.h"
#include "tests/host/fake_filter_host.h"

using namespace filterhost;
using fakehost::FakeHost;
using fakehost::FakeHostOptions;

namespace {

struct EngineSettings {
    float sensitivity;
    float moles;
    int resolution;
    bool makeMask;
};

// An engine whose output is the inverted photo, with a fourth channel of 0 in
// column 0 and 1 elsewhere; it reports progress three times and stops when
// the host aborts. Its window can be made to throw, or be the engine's own,
// which cannot open in this program.
class InvertingEngine : public PhotoEngine {
public:
    static inline int shows = 0;
    static inline int created = 0;
    static inline int alive = 0;
    static inline bool showThrows = false;
    static inline bool windowFails = false;  // the engine's own window, which cannot open here
    // What the window leaves in the settings when it applies, and the
    // settings the last output was made with.
    static inline bool windowChangesSettings = false;
    static inline EngineSettings windowSettings{};
    static inline EngineSettings usedSettings{};
    static inline int windowExit = kExitApplied;  // how the window ends

    InvertingEngine()
    {
        ++created;
        ++alive;
    }
    ~InvertingEngine() override { --alive; }
    void InitAILayers(ModelSystem) override {}
    bool LoadModelSystem(ModelSystem) override { return true; }
    bool LoadModel(ModelSystem, bool) override { return true; }
    bool LoadTexture(image_template<float>& image) override
    {
        imageHandler.image = image;
        return true;
    }
    int Show(bool standalone, bool modal) override
    {
        ++shows;
        if (showThrows)
            throw std::runtime_error("window failed");
        if (windowFails)
            return PhotoEngine::Show(standalone, modal);  // this program has no window shell
        if (windowChangesSettings) {
            *alpha = windowSettings.sensitivity;
            *secondAlpha = windowSettings.moles;
            *resolutionSelector = windowSettings.resolution;
            *maskFlag = windowSettings.makeMask;
        }
        return windowExit;
    }
    bool GetOutputImage(image_template<float>& out, void (*progress)(void*, float), bool) override
    {
        usedSettings = {*alpha, *secondAlpha, *resolutionSelector, *maskFlag};
        for (int i = 0; i < 3; ++i) {
            progress(this, 30.0f * i);
            if (exitState == kExitCancelled)
                return false;
        }
        const image_template<float>& in = imageHandler.image;
        out.allocate(in.width, in.height, 4);
        for (int y = 0; y < in.height; ++y)
            for (int x = 0; x < in.width; ++x) {
                const size_t i = static_cast<size_t>(y) * in.width + x;
                for (int c = 0; c < 3; ++c)
                    out.data[4 * i + c] = 1.0f - in.data[3 * i + c];
                out.data[4 * i + 3] = x == 0 ? 0.0f : 1.0f;
            }
        return true;
    }
};

PhotoEngine* makeInvertingEngine() { return new InvertingEngine; }

class FilterEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        setFilterEngineFactory(makeInvertingEngine);
        InvertingEngine::shows = 0;
        InvertingEngine::created = 0;
        InvertingEngine::alive = 0;
        InvertingEngine::showThrows = false;
        InvertingEngine::windowFails = false;
        InvertingEngine::windowChangesSettings = false;
        InvertingEngine::windowExit = kExitApplied;
    }
    void TearDown() override
    {
        setFilterEngineFactory(nullptr);
        InvertingEngine::showThrows = false;
        InvertingEngine::windowFails = false;
    }
};

// Fills the document with a gradient and marks the selection's left half
// with 127 (kept) and the right half with 128 (taken).
void paint(FakeHost& host)
{
    for (int y = 0; y < host.options.height; ++y)
        for (int x = 0; x < host.options.width; ++x) {
            for (int c = 0; c < 3; ++c)
                host.setValue(host.colour[c], x, y, (x + 2 * y + 5 * c) % 17 / 20.0f);
            host.setValue(host.transparency, x, y, 0.75f);
        }
    if (host.options.withSelection)
        for (int y = 0; y < host.options.height; ++y)
            for (int x = 0; x < host.options.width; ++x)
                host.setValue(host.selection, x, y, x < host.options.width / 2 ? 127 / 255.0f : 128 / 255.0f);
}

float tolerance(int depth) { return depth == 8 ? 1.0f / 255 : depth == 16 ? 1.0f / 32768 : 1e-6f; }

}  // namespace

TEST_F(FilterEntry, SelectionAndMaskAtEveryDepth)
{
    for (const bool planeByPlane : {false, true})
        for (const int depth : {8, 16, 32}) {
            SCOPED_TRACE(std::to_string(depth) + (planeByPlane ? " plane by plane" : " channel ports"));
            FakeHostOptions options;
            options.depth = depth;
            options.imageMode = depth == 8 ? kModeRGB8 : depth == 16 ? kModeRGB16 : kModeRGB32;
            options.withSelection = true;
            options.selectionDepth = depth;
            options.withDescriptor = true;
            options.script = {{kKeyMakeMask, kTypeBoolean, 1}};
            if (planeByPlane) {
                options.planeByPlane();
                options.rowPadding = 3;
            }
            FakeHost host(options);
            paint(host);
            std::vector<fakehost::Plane> original = host.colour;
            fakehost::Plane originalAlpha = host.transparency;

            ASSERT_EQ(host.runFilter(false), 0);
            for (int y = 0; y < options.height; ++y)
                for (int x = 0; x < options.width; ++x) {
                    const bool selected = x >= options.width / 2;
                    for (int c = 0; c < 3; ++c) {
                        const float was = host.valueAt(original[c], x, y);
                        const float now = host.valueAt(host.colour[c], x, y);
                        if (!selected)
                            EXPECT_EQ(was, now) << x << "," << y;
                        else
                            EXPECT_NEAR(now, 1.0f - was, tolerance(depth)) << x << "," << y;
                    }
                    const float alpha = host.valueAt(host.transparency, x, y);
                    if (selected)
                        EXPECT_EQ(alpha, 1.0f);
                    else
                        EXPECT_EQ(alpha, host.valueAt(originalAlpha, x, y));
                }
            EXPECT_EQ(host.liveBuffers, 0);
        }
}

TEST_F(FilterEntry, MakeMaskWritesTransparencyAndWhite)
{
    FakeHostOptions options;
    options.withDescriptor = true;
    options.script = {{kKeyMakeMask, kTypeBoolean, 1}};
    FakeHost host(options);
    paint(host);
    ASSERT_EQ(host.runFilter(false), 0);
    for (int y = 0; y < options.height; ++y) {
        EXPECT_EQ(host.valueAt(host.transparency, 0, y), 0.0f);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(host.valueAt(host.colour[c], 0, y), 1.0f);  // fourth value 0: white
        EXPECT_EQ(host.valueAt(host.transparency, 1, y), 1.0f);
    }
}

TEST_F(FilterEntry, WithoutMakeMaskTransparencyIsUntouched)
{
    FakeHost host(FakeHostOptions{});
    paint(host);
    const fakehost::Plane alpha = host.transparency;
    ASSERT_EQ(host.runFilter(false), 0);
    EXPECT_EQ(host.transparency.bytes, alpha.bytes);
}

// The engine's fourth channel (0 in column 0 here) turns the colour white only
// where it also becomes the layer's transparency. Without "Make Mask", or on a
// layer without transparency, every pixel takes the engine's colour: the real
// engine marks only its spots, so compositing there would whiten the photo.
TEST_F(FilterEntry, CoverageWhitensOnlyUnderTheWrittenTransparency)
{
    struct Case {
        const char* name;
        bool makeMask;
        bool withTransparency;
        bool planeByPlane;
        bool whiteColumn;
    };
    const Case cases[] = {
        {"make mask, transparency", true, true, false, true},
        {"make mask, transparency, plane by plane", true, true, true, true},
        {"no make mask", false, true, false, false},
        {"no make mask, plane by plane", false, true, true, false},
        {"make mask, no transparency", true, false, false, false},
        {"make mask, no transparency, plane by plane", true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostOptions options;
        options.withTransparency = c.withTransparency;
        options.withDescriptor = true;
        options.script = {{kKeyMakeMask, kTypeBoolean, c.makeMask ? 1.0 : 0.0}};
        if (c.planeByPlane)
            options.planeByPlane();
        FakeHost host(options);
        paint(host);
        const auto original = host.colour;
        ASSERT_EQ(host.runFilter(false), 0);
        for (int y = 0; y < options.height; ++y)
            for (int x = 0; x < options.width; ++x)
                for (int p = 0; p < 3; ++p) {
                    const float expected = x == 0 && c.whiteColumn ? 1.0f : 1.0f - host.valueAt(original[p], x, y);
                    ASSERT_NEAR(host.valueAt(host.colour[p], x, y), expected, 1.0f / 255) << x << "," << y;
                }
    }
}

TEST_F(FilterEntry, AbortOnFirstProgressWritesNothing)
{
    FakeHostOptions options;
    options.abortOnProgressCall = 0;
    FakeHost host(options);
    paint(host);
    const auto colour = host.colour;
    EXPECT_EQ(host.call(kSelectorPrepare), 0);
    EXPECT_EQ(host.call(kSelectorStart), kUserCanceledErr);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(host.colour[c].bytes, colour[c].bytes);
    EXPECT_EQ(host.liveBuffers, 0);
}

// Every row runs with the dialog requested: however the run ends, the engine
// is deleted, no host buffer is left and the request is cleared.
TEST_F(FilterEntry, HostResultTable)
{
    struct Case {
        const char* name;
        FourCC hostSig;
        bool offerSuites;
        int16_t mode;
        int16_t expected;
        int enginesCreated;
        bool showThrows = false;
        bool windowFails = false;
    };
    const FourCC photoshop = fourCC('8', 'B', 'I', 'M');
    const Case cases[] = {
        {"no suites", photoshop, false, kModeRGB8, kMissingSuiteErr, 0},
        {"plane-by-plane host", kPlaneByPlaneHostSig, false, kModeRGB8, 0, 1},
        {"byte-swapped signature", __builtin_bswap32(kPlaneByPlaneHostSig), false, kModeRGB8, 0, 1},
        {"grey document", photoshop, true, kModeGray8, kFilterBadParameters, 1},
        {"unsupported mode", photoshop, true, 7, kGenericErr, 1},
        {"window throws", photoshop, true, kModeRGB8, kGenericErr, 1, true},
        // Not the user's cancel, which a host answers with nothing.
        {"window cannot be opened", photoshop, true, kModeRGB8, kFilterBadParameters, 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InvertingEngine::created = 0;
        InvertingEngine::showThrows = c.showThrows;
        InvertingEngine::windowFails = c.windowFails;
        FakeHostOptions options;
        options.hostSig = c.hostSig;
        options.offerSuites = c.offerSuites;
        options.imageMode = c.mode;
        FakeHost host(options);
        if (c.mode == kModeGray8) {
            host.record.planes = 1;
            host.record.documentInfo->targetCompositeChannels->next = nullptr;
        }
        paint(host);
        const auto colour = host.colour;
        EXPECT_EQ(host.runFilter(true), c.expected);
        EXPECT_EQ(InvertingEngine::created, c.enginesCreated);
        EXPECT_EQ(InvertingEngine::alive, 0);
        EXPECT_EQ(host.liveBuffers, 0);
        EXPECT_EQ(host.lockedHandles, 0);
        parameter_block::Values values;
        ASSERT_TRUE(ReadParameterBlock(&host.record, values));
        EXPECT_FALSE(values.showDialog);
        if (c.expected != 0) {
            for (int p = 0; p < 3; ++p)
                EXPECT_EQ(host.colour[p].bytes, colour[p].bytes);
        }
    }
}

// A grey document has one colour plane, whatever number of planes or
// channels the host offers: the planes after it are the layer's transparency
// and the document's extra channels, which must not be taken for green and
// blue and overwritten with the result.
TEST_F(FilterEntry, GreyDocumentsPlanesAfterTheGreyAreNoColour)
{
    struct Case {
        const char* name;
        int16_t mode;
        int depth;
        int16_t planes;  // 0: channel ports, three extra channels and no target composite
    };
    const Case cases[] = {
        {"grey, transparency and an extra channel", kModeGray8, 8, 3},
        {"grey, transparency and two extra channels", kModeGray8, 8, 4},
        {"16-bit grey, transparency and two extra channels", kModeGray16, 16, 4},
        {"grey by channel ports, three extra channels", kModeGray8, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostOptions options;
        options.imageMode = c.mode;
        options.depth = c.depth;
        if (c.planes != 0)
            options.planeByPlane();
        FakeHost host(options);
        if (c.planes != 0) {
            host.record.planes = c.planes;
        } else {
            ReadImageDocumentDesc* document = host.record.documentInfo;
            document->alphaChannels = document->targetCompositeChannels;
            document->targetCompositeChannels = nullptr;
        }
        paint(host);
        const auto planes = host.colour;
        const auto alpha = host.transparency;
        EXPECT_EQ(host.runFilter(false), kFilterBadParameters);
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(host.colour[p].bytes, planes[p].bytes) << "plane " << p;
        EXPECT_EQ(host.transparency.bytes, alpha.bytes);
    }
}

// A channel the host cannot read ends the run before anything is written:
// while the planes are read as a read error, during the write-back as a
// failed channel read.
TEST_F(FilterEntry, UnreadableChannelWritesNothing)
{
    struct Case {
        const char* name;
        int unreadable;  // 0 to 2: a colour plane; 3: the selection
        bool withoutPort;
        int16_t expected;
    };
    const Case cases[] = {
        {"green cannot be read", 1, false, kFilterBadParameters},
        {"green has no read port", 1, true, kFilterBadParameters},
        {"selection cannot be read", 3, false, kMissingSuiteErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostOptions options;
        options.withSelection = true;
        FakeHost host(options);
        paint(host);
        ReadImageDocumentDesc* document = host.record.documentInfo;
        if (c.withoutPort)
            document->targetCompositeChannels->next->port = nullptr;
        else
            host.refuseReads(c.unreadable < 3 ? host.colour[c.unreadable] : host.selection);
        const auto colour = host.colour;
        EXPECT_EQ(host.runFilter(false), c.expected);
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(host.colour[p].bytes, colour[p].bytes);
        EXPECT_EQ(host.liveBuffers, 0);
    }
}

// A channel the write-back touches that the host keeps from being written,
// by its answer or by giving it no write port, fails the run before anything
// is written: the layer is not left half changed under a success.
TEST_F(FilterEntry, UnwritableChannelFailsTheRun)
{
    struct Case {
        const char* name;
        bool withoutPort;
        bool transparency;  // the transparency channel, with "Make Mask"; else green
    };
    const Case cases[] = {
        {"green cannot be written", false, false},
        {"green has no write port", true, false},
        {"transparency has no write port", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostOptions options;
        options.withDescriptor = true;
        options.script = {{kKeyMakeMask, kTypeBoolean, c.transparency ? 1.0 : 0.0}};
        FakeHost host(options);
        paint(host);
        ReadImageDocumentDesc* document = host.record.documentInfo;
        ReadChannelDesc* channel = c.transparency ? document->targetTransparency : document->targetCompositeChannels->next;
        if (c.withoutPort)
            channel->writePort = nullptr;
        else
            host.refuseWrites(host.colour[1]);
        const auto colour = host.colour;
        const auto alpha = host.transparency;
        EXPECT_EQ(host.runFilter(false), kMissingSuiteErr);
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(host.colour[p].bytes, colour[p].bytes) << "plane " << p;
        EXPECT_EQ(host.transparency.bytes, alpha.bytes);
        EXPECT_EQ(host.liveBuffers, 0);
    }
}

TEST_F(FilterEntry, EmptyRectangleFailsBeforeAnything)
{
    FakeHost host(FakeHostOptions{});
    host.record.documentInfo = nullptr;
    host.record.filterRect = Rect32{5, 5, 5, 9};
    EXPECT_EQ(host.runFilter(false), kFilterBadParameters);
    EXPECT_EQ(InvertingEngine::created, 0);
}

// A port call gives a buffer's row length in bits as a 32-bit count. A layer
// (or its selection) whose row does not fit in it is refused before the engine
// or any buffer is made: the count would wrap, and the host would write its
// rows outside the buffer.
TEST_F(FilterEntry, RowsTooWideForThePortsAreRefused)
{
    struct Case {
        const char* name;
        int depth;
        int selectionDepth;  // 0: no selection
        int32_t width;
    };
    const Case cases[] = {
        {"32-bit colour", 32, 0, int32_t(1) << 26},
        {"16-bit colour", 16, 0, int32_t(1) << 27},
        {"8-bit colour, 32-bit selection", 8, 32, int32_t(1) << 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostOptions options;
        options.depth = c.depth;
        options.imageMode = c.depth == 8 ? kModeRGB8 : c.depth == 16 ? kModeRGB16 : kModeRGB32;
        options.withSelection = c.selectionDepth != 0;
        options.selectionDepth = c.selectionDepth != 0 ? c.selectionDepth : 8;
        FakeHost host(options);
        paint(host);
        const auto colour = host.colour;
        // Two rows of the width, as the host's descriptors tell the layer.
        const Rect32 wide{0, 0, 2, c.width};
        ReadImageDocumentDesc* document = host.record.documentInfo;
        document->bounds = wide;
        host.record.filterRect = wide;
        for (ReadChannelDesc* channel : {document->targetCompositeChannels, document->targetCompositeChannels->next,
                                         document->targetCompositeChannels->next->next, document->targetTransparency,
                                         document->selection})
            if (channel)
                channel->bounds = wide;
        EXPECT_EQ(host.runFilter(false), kFilterBadParameters);
        EXPECT_EQ(InvertingEngine::created, 0);
        EXPECT_EQ(host.liveBuffers, 0);
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(host.colour[p].bytes, colour[p].bytes);
    }
}

// The run's host buffer is made for the layer's depth. A channel of another
// depth among those it moves (a host whose composite's channels differ, or a
// transparency of its own depth written with "Make Mask") is refused before
// anything is made: the port call gave the host the channel's own depth, and
// a deeper one had the host write its rows past the buffer.
TEST_F(FilterEntry, ChannelsOfAnotherDepthAreRefused)
{
    struct Case {
        const char* name;
        int depth;
        int channel;  // 0 to 2 colour, 3 the transparency
        int channelDepth;
        bool makeMask;
    };
    const Case cases[] = {
        {"a deeper green", 8, 1, 32, false},
        {"a shallower blue", 32, 2, 16, false},
        {"a deeper transparency written", 16, 3, 32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostOptions options;
        options.depth = c.depth;
        options.imageMode = c.depth == 8 ? kModeRGB8 : c.depth == 16 ? kModeRGB16 : kModeRGB32;
        FakeHost host(options);
        paint(host);
        fakehost::Plane& plane = c.channel < 3 ? host.colour[c.channel] : host.transparency;
        plane.depth = c.channelDepth;
        plane.bytes.assign(plane.bytes.size() / (c.depth / 8) * (c.channelDepth / 8), 0);
        ReadImageDocumentDesc* document = host.record.documentInfo;
        ReadChannelDesc* channel = document->targetCompositeChannels;
        for (int i = 0; i < c.channel && i < 2; ++i)
            channel = channel->next;
        (c.channel < 3 ? channel : document->targetTransparency)->depth = c.channelDepth;
        if (c.makeMask) {
            ASSERT_EQ(host.call(kSelectorPrepare), 0);
            parameter_block::Values values;
            ASSERT_TRUE(ReadParameterBlock(&host.record, values));
            values.makeMask = true;
            ASSERT_TRUE(WriteParameterBlock(&host.record, values));
            host.endInvocation();
        }
        const auto colour = host.colour;
        EXPECT_EQ(host.runFilter(false), kFilterBadParameters);
        EXPECT_EQ(InvertingEngine::created, 0);
        EXPECT_EQ(host.liveBuffers, 0);
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(host.colour[p].bytes, colour[p].bytes);
    }
}

TEST_F(FilterEntry, ParameterBlockLifeCycle)
{
    FakeHost host(FakeHostOptions{});
    paint(host);
    EXPECT_EQ(host.call(kSelectorParameters), 0);
    parameter_block::Values values;
    ASSERT_TRUE(ReadParameterBlock(&host.record, values));
    EXPECT_TRUE(values.showDialog);
    EXPECT_FLOAT_EQ(values.sensitivity, 1.0f);
    EXPECT_EQ(values.skinType, 2);

    // The start shows the window once and clears the request.
    EXPECT_EQ(host.call(kSelectorStart), 0);
    EXPECT_EQ(InvertingEngine::shows, 1);
    ASSERT_TRUE(ReadParameterBlock(&host.record, values));
    EXPECT_FALSE(values.showDialog);
    EXPECT_EQ(host.call(kSelectorStart), 0);
    EXPECT_EQ(InvertingEngine::shows, 1);

    // A block too small to read is recreated with the defaults.
    host.record.handleProcs->disposeHandle(host.record.parameters);
    host.record.parameters = host.record.handleProcs->newHandle(8);
    EXPECT_EQ(host.call(kSelectorPrepare), 0);
    EXPECT_EQ(host.record.handleProcs->getSize(host.record.parameters), parameter_block::kSize);
    ASSERT_TRUE(ReadParameterBlock(&host.record, values));
    EXPECT_FLOAT_EQ(values.sensitivity, 1.0f);
}

// A repeat of the filter in a new invocation, whose globals start afresh,
// runs with the settings the last run left in the parameter block and shows
// no window; a block of garbage gives the nearest settings there are.
TEST_F(FilterEntry, ANewInvocationRunsWithTheStoredSettings)
{
    FakeHost host(FakeHostOptions{});
    paint(host);
    InvertingEngine::windowChangesSettings = true;
    InvertingEngine::windowSettings = {0.3f, 0.6f, 2, true};
    ASSERT_EQ(host.runFilter(true), 0);
    host.endInvocation();
    ASSERT_EQ(host.runFilter(false), 0);
    EXPECT_EQ(InvertingEngine::shows, 1);
    EXPECT_FLOAT_EQ(InvertingEngine::usedSettings.sensitivity, 0.3f);
    EXPECT_FLOAT_EQ(InvertingEngine::usedSettings.moles, 0.6f);
    EXPECT_EQ(InvertingEngine::usedSettings.resolution, 2);
    EXPECT_TRUE(InvertingEngine::usedSettings.makeMask);

    struct Case {
        const char* name;
        parameter_block::Values stored;
        EngineSettings used;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {"no numbers", {nan, nan, 0, 2, false, false, false}, {1.0f, 0.0f, 0, false}},
        {"out of range", {7.5f, 1e30f, 77, 2, true, false, false}, {1.0f, 1.0f, 3, true}},
        {"below the range", {-3.0f, -0.5f, -9, 2, false, false, false}, {0.0f, 0.0f, -1, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.endInvocation();
        ASSERT_TRUE(WriteParameterBlock(&host.record, c.stored));
        ASSERT_EQ(host.runFilter(false), 0);
        EXPECT_FLOAT_EQ(InvertingEngine::usedSettings.sensitivity, c.used.sensitivity);
        EXPECT_FLOAT_EQ(InvertingEngine::usedSettings.moles, c.used.moles);
        EXPECT_EQ(InvertingEngine::usedSettings.resolution, c.used.resolution);
        EXPECT_EQ(InvertingEngine::usedSettings.makeMask, c.used.makeMask);
    }
}

// The window's sliders write into the globals as they move. A window left
// without Apply (its Cancel, or closed) changes nothing: the next start, in
// the same invocation or a repeat of the filter, runs with the settings the
// window started from, and they are what is stored and recorded.
TEST_F(FilterEntry, ADialogLeftWithoutApplyKeepsTheSettings)
{
    FakeHostOptions options;
    options.withDescriptor = true;
    FakeHost host(options);
    paint(host);
    InvertingEngine::windowChangesSettings = true;
    InvertingEngine::windowSettings = {0.3f, 0.6f, 2, true};
    host.record.descriptorParameters->playInfo = kPlayDialogDisplay;
    ASSERT_EQ(host.runFilter(true), 0);
    host.endInvocation();

    for (const int exit : {int(kExitClosed), int(kExitCancelled)}) {
        SCOPED_TRACE(exit);
        InvertingEngine::windowSettings = {0.8f, 0.1f, 1, false};
        InvertingEngine::windowExit = exit;
        host.record.descriptorParameters->playInfo = kPlayDialogDisplay;
        host.written.clear();
        EXPECT_EQ(host.runFilter(true), kUserCanceledErr);
        parameter_block::Values stored;
        ASSERT_TRUE(ReadParameterBlock(&host.record, stored));
        EXPECT_FLOAT_EQ(stored.sensitivity, 0.3f);
        EXPECT_FLOAT_EQ(stored.secondValue, 0.6f);
        EXPECT_EQ(stored.resolution, 2);
        EXPECT_TRUE(stored.makeMask);
        for (const auto& [key, value] : host.written) {
            if (key == kKeySensitivity) {
                EXPECT_NEAR(value, 30.0, 1e-4);
            }
        }

        // The same globals, then a new invocation: both run as before the window.
        host.record.descriptorParameters->playInfo = kPlayDialogDontDisplay;
        for (const bool repeat : {false, true}) {
            if (repeat)
                host.endInvocation();
            InvertingEngine::usedSettings = {};
            ASSERT_EQ(host.call(kSelectorStart), 0);
            EXPECT_FLOAT_EQ(InvertingEngine::usedSettings.sensitivity, 0.3f);
            EXPECT_FLOAT_EQ(InvertingEngine::usedSettings.moles, 0.6f);
            EXPECT_EQ(InvertingEngine::usedSettings.resolution, 2);
            EXPECT_TRUE(InvertingEngine::usedSettings.makeMask);
        }
        host.endInvocation();
    }
}

TEST_F(FilterEntry, ScriptingReadAndWrite)
{
    struct Case {
        const char* name;
        std::vector<fakehost::ScriptValue> script;
        float sensitivity;
        int32_t resolution;
        bool makeMask;
    };
    const FourCC unknown = fourCC('Z', 'z', 'z', 'z');
    const std::vector<Case> cases = {
        {"all keys", {{kKeySensitivity, kTypeFloat, 40}, {kKeyResolution, kTypeInteger, 2}, {kKeyMakeMask, kTypeBoolean, 1}},
         0.4f, 2, true},
        {"zero sensitivity", {{kKeySensitivity, kTypeFloat, 0}}, 0.01f, 0, false},
        {"sensitivity not a number", {{kKeySensitivity, kTypeFloat, std::nan("")}, {kKeyResolution, kTypeInteger, 1}},
         1.0f, 1, false},
        {"unknown key stops", {{kKeyResolution, kTypeInteger, 3}, {unknown, kTypeInteger, 1}, {kKeySensitivity, kTypeFloat, 10}},
         1.0f, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostOptions options;
        options.withDescriptor = true;
        options.script = c.script;
        FakeHost host(options);
        paint(host);
        ASSERT_EQ(host.runFilter(false), 0);
        parameter_block::Values values;
        ASSERT_TRUE(ReadParameterBlock(&host.record, values));
        EXPECT_FLOAT_EQ(values.sensitivity, c.sensitivity);
        EXPECT_EQ(values.resolution, c.resolution);
        EXPECT_EQ(values.makeMask, c.makeMask);
        ASSERT_EQ(host.written.size(), 3u);
        EXPECT_EQ(host.written[0].first, kKeyMakeMask);
        EXPECT_EQ(host.written[1].first, kKeyResolution);
        EXPECT_EQ(host.written[2].first, kKeySensitivity);
        EXPECT_NEAR(host.written[2].second, c.sensitivity * 100.0, 1e-4);
    }

    // A sensitivity of 0 in the parameter block is recorded as 100.
    FakeHostOptions options;
    options.withDescriptor = true;
    FakeHost host(options);
    ASSERT_EQ(host.call(kSelectorPrepare), 0);
    parameter_block::Values values;
    ASSERT_TRUE(ReadParameterBlock(&host.record, values));
    values.sensitivity = 0.0f;
    ASSERT_TRUE(WriteParameterBlock(&host.record, values));
    EXPECT_EQ(host.call(kSelectorFinish), 0);
    ASSERT_EQ(host.written.size(), 3u);
    EXPECT_EQ(host.written[2].second, 100.0);
}

// A filter rectangle that is a part of the layer (a rectangular selection, as
// a host gives it): the run sees the whole layer, and only the pixels inside
// the rectangle, and inside the selection when there is one, take the result.
TEST_F(FilterEntry, OnlyTheFilterRectangleChanges)
{
    struct Case {
        const char* name;
        bool planeByPlane;
        bool withSelection;
        bool makeMask;
        bool selectionBoundsAreTheRectangle = false;  // the selection channel's bounds, not the layer's
    };
    const Case cases[] = {
        {"channel ports", false, false, false},
        {"channel ports, selection, make mask", false, true, true},
        {"channel ports, selection bounded by the rectangle", false, true, true, true},
        {"plane by plane", true, false, false},
        {"plane by plane, selection, make mask", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostOptions options;
        options.filterRect = Rect32{3, 4, 9, 13};
        options.withSelection = c.withSelection;
        options.withDescriptor = true;
        options.script = {{kKeyMakeMask, kTypeBoolean, c.makeMask ? 1.0 : 0.0}};
        if (c.planeByPlane) {
            options.planeByPlane();
            options.rowPadding = 2;
        }
        FakeHost host(options);
        paint(host);
        if (c.selectionBoundsAreTheRectangle)
            host.record.documentInfo->selection->bounds = options.filterRect;
        const auto colour = host.colour;
        const auto alpha = host.transparency;
        ASSERT_EQ(host.runFilter(false), 0);
        const Rect32& r = options.filterRect;
        for (int y = 0; y < options.height; ++y)
            for (int x = 0; x < options.width; ++x) {
                const bool inside = y >= r.top && y < r.bottom && x >= r.left && x < r.right &&
                                    (!c.withSelection || x >= options.width / 2);
                for (int p = 0; p < 3; ++p) {
                    const float was = host.valueAt(colour[p], x, y);
                    ASSERT_NEAR(host.valueAt(host.colour[p], x, y), inside ? 1.0f - was : was, 1.0f / 255)
                        << x << "," << y;
                }
                ASSERT_EQ(host.valueAt(host.transparency, x, y),
                          inside && c.makeMask ? 1.0f : host.valueAt(alpha, x, y))
                    << x << "," << y;
            }
        EXPECT_EQ(host.liveBuffers, 0);
        // The host's channels keep the bounds it gave them.
        const ReadImageDocumentDesc* document = host.record.documentInfo;
        for (const ReadChannelDesc* channel :
             {document->targetCompositeChannels, document->targetCompositeChannels->next, document->targetTransparency})
            EXPECT_EQ(channel->bounds.bottom - channel->bounds.top, options.height);
    }
}

// Hosts that move pixels in pieces, fail a call or hand over something else
// than was asked. A port that reads or writes a tile at a time, telling which,
// gets the rest asked for; a failed read or a plane step that serves fewer
// rows or no selection mask ends the run with nothing written; and the host's
// next start on the same globals runs as if the failure had not been.
TEST_F(FilterEntry, HostsThatMovePiecesOrFail)
{
    struct Case {
        const char* name;
        bool planeByPlane;
        int portTile;
        int failPortCall;
        int failAdvanceCall;
        int shrinkAdvanceRows;
        bool withholdMask;
        int16_t expected;
    };
    const Case cases[] = {
        {"ports move 5x5 tiles", false, 5, -1, -1, 0, false, 0},
        {"ports move single pixels", false, 1, -1, -1, 0, false, 0},
        {"second port read fails", false, 0, 1, -1, 0, false, kFilterBadParameters},
        {"selection read fails", false, 0, 3, -1, 0, false, kMissingSuiteErr},
        {"a tile read fails", false, 5, 4, -1, 0, false, kFilterBadParameters},
        {"second plane step fails", true, 0, -1, 1, 0, false, kGenericErr},
        {"plane steps serve fewer rows", true, 0, -1, -1, 2, false, kGenericErr},
        {"plane steps serve no mask", true, 0, -1, -1, 0, true, kGenericErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostOptions options;
        options.width = 13;
        options.height = 11;
        options.withSelection = true;
        options.portTile = c.portTile;
        options.failPortCall = c.failPortCall;
        options.failAdvanceCall = c.failAdvanceCall;
        options.shrinkAdvanceRows = c.shrinkAdvanceRows;
        options.withholdMask = c.withholdMask;
        if (c.planeByPlane)
            options.planeByPlane();
        FakeHost host(options);
        paint(host);
        const auto colour = host.colour;
        EXPECT_EQ(host.runFilter(false), c.expected);
        for (int y = 0; y < options.height; ++y)
            for (int x = 0; x < options.width; ++x)
                for (int p = 0; p < 3; ++p) {
                    const float was = host.valueAt(colour[p], x, y);
                    const bool changes = c.expected == 0 && x >= options.width / 2;
                    ASSERT_NEAR(host.valueAt(host.colour[p], x, y), changes ? 1.0f - was : was, 1.0f / 255)
                        << x << "," << y;
                }
        EXPECT_EQ(host.liveBuffers, 0);
        EXPECT_EQ(host.lockedHandles, 0);
        if (c.expected != 0 && c.shrinkAdvanceRows == 0 && !c.withholdMask) {
            // The failing call was a single one: the next start succeeds.
            EXPECT_EQ(host.runFilter(false), 0);
            for (int x = options.width / 2; x < options.width; ++x)
                EXPECT_NEAR(host.valueAt(host.colour[0], x, 5), 1.0f - host.valueAt(colour[0], x, 5), 1.0f / 255);
        }
    }
}

// The host's abort at any point of the run leaves the layer as it was.
TEST_F(FilterEntry, AbortAtAnyProgressWritesNothing)
{
    for (const bool planeByPlane : {false, true})
        for (const int at : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::to_string(at) + (planeByPlane ? " plane by plane" : " channel ports"));
            FakeHostOptions options;
            options.abortOnProgressCall = at;
            options.withDescriptor = true;
            options.script = {{kKeyMakeMask, kTypeBoolean, 1}};
            if (planeByPlane)
                options.planeByPlane();
            FakeHost host(options);
            paint(host);
            const auto colour = host.colour;
            const auto alpha = host.transparency;
            EXPECT_EQ(host.runFilter(false), kUserCanceledErr);
            for (int p = 0; p < 3; ++p)
                EXPECT_EQ(host.colour[p].bytes, colour[p].bytes);
            EXPECT_EQ(host.transparency.bytes, alpha.bytes);
            EXPECT_EQ(host.liveBuffers, 0);
        }
}

// A host that could not give its suites on one call, and gives them on the
// next, gets the filter run then: the globals kept in its data slot do not
// hold on to the earlier failure.
TEST_F(FilterEntry, SuitesMissingOnceAreAskedForAgain)
{
    FakeHostOptions options;
    options.offerSuites = false;
    FakeHost host(options);
    paint(host);
    const auto colour = host.colour;
    EXPECT_EQ(host.runFilter(false), kMissingSuiteErr);
    EXPECT_EQ(host.colour[0].bytes, colour[0].bytes);
    host.suitesOffered = true;
    ASSERT_EQ(host.runFilter(false), 0);
    EXPECT_NEAR(host.valueAt(host.colour[0], 3, 2), 1.0f - host.valueAt(colour[0], 3, 2), 1.0f / 255);
    EXPECT_EQ(host.lockedHandles, 0);
}
