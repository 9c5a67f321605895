// retouch: the blemish retouching pipeline. PhotoCreator is the product's
// engine: it names the product and its networks, draws the product's two
// sliders, and runs the retouching (probability map by tiles, high-pass,
// threshold by the sensitivity, labelling and fill of the blemishes, blend
// with the brush mask, false-colour preview while the user edits). Hosts
// create it as `new PhotoCreator(false)`.
#pragma once

#include <atomic>
#include <vector>

#include "engine/PhotoEngine.h"
#include "platform/image_template.h"
#include "retouch/blemish_labels.h"
#include "retouch/image_operations.h"
#include "retouch/pipeline_stages.h"

class PhotoCreator : public PhotoEngine {
public:
    explicit PhotoCreator(bool standaloneMode);
    ~PhotoCreator() override;

    bool GetOutputImageMasked(image_template<float>& out, bool firstChannelOne) override;
    // The saver's masked output from the result and label map, without a
    // full-size float copy.
    bool MakeOutput(void (*progress)(void*, float)) override;
    bool FillOutputRows(size_t firstRow, size_t endRow, float* rgba) override;
    void CountOutputBlemishes() override;
    void PostClearImage() override;
    void UpdateImage(bool preview, void (*progress)(void*, float), bool force) override;
    int PutToHeader() override;            // editor/PhotoCreator_sliders.cpp
    void PutFirstSlider(int width) override;  // editor/PhotoCreator_sliders.cpp
    int PutSecondSlider() override;        // editor/PhotoCreator_sliders.cpp
    bool AllocateArrays() override;

    // The run also reads the second slider's hold.
    RunParameters CaptureRunParameters() override;

    float molesValue = 0.0f;         // second slider position, 0 .. secondAlphaMax
    bool secondSliderDragging = false;
    // Channels of the network output, known after the first run; the worker
    // writes it while the window's header reads it.
    std::atomic<int> netOutputChannels{1};
    BlemishLabelMap labelMap;  // one label per photo pixel

    // Tile side and overlap of the network pass, at network scale.
    static constexpr int kTile = 768;
    static constexpr int kOverlap = 128;

private:
    // The stages after the network pass; false when the run ended on an error.
    bool RunStages(const RunParameters& run, bool preview, bool& found);
    // The buffers of the masked output are there and of the photo's size.
    bool MaskedOutputPossible() const;
    void FillMasked(bool firstChannelOne, size_t begin, size_t end, float* rgba) const;

    // The last network pass failed; the worker writes it, the window reads it.
    std::atomic<bool> networkPassFailed{false};

    // The photo's low band near the blemishes, kept between the editor's
    // re-runs of one photo.
    TiledBlur lowBand;
    // The threshold of re-runs of one map, written only where it changes.
    pipeline::BlockThreshold blockThreshold;
    // Boxes outside which resultImage equals the photo after the last full
    // repair (maxima exclusive), so that the next one restores only them;
    // unknown (false) until a repair of the current buffers has run.
    std::vector<math_utils::Rect> resultChanged;
    bool resultChangedKnown = false;
    // Whether displayImage is the reduction of resultImage apart from the
    // boxes in displayStale, where resultImage changed since.
    bool displayShowsResult = false;
    std::vector<math_utils::Rect> displayStale;
    static constexpr size_t kMaxStaleDisplayBoxes = 1 << 16;
    // Adds the boxes of resultChanged to displayStale.
    void noteResultChanges();
};
