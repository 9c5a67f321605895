// engine: the application engine behind both hosts and the editor window.
// PhotoEngine owns the image buffers, the network fronts and their model
// bytes, the online client and the image file handler; it holds the strength,
// scale and mask settings, carries the state the editor window reads, and
// offers everything as a fixed sequence of virtual operations that the
// product class overrides. The display is reached only through the small
// interfaces of engine/Devices.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/Devices.h"
#include "engine/ImageHandler.h"
#include "engine/TextureManager.h"
#include "engine/Toasts.h"
#include "platform/image_template.h"

class AILayers;
class MVDOnlineAPI;
enum ModelSystem : int;  // ailayers/AILayers.h

// Exit state of an engine (TGUIWindow::exitState).
enum ExitState : uint32_t {
    kExitRunning = 0,
    kExitFatal = 1,          // fatal processing error
    kExitClosed = 2,         // closed without applying (also Cancel in plug-in mode)
    kExitCancelled = 3,      // cancelled through the host's abort
    kExitApplied = 4,
    kExitReloading = 5,      // model reload in progress
    kExitApplyPending = 6,   // Apply pressed while a run is active
};

// Pixels below which a whole-image copy of the processing road (the output,
// the result, the display copy) stays on the calling thread.
constexpr size_t kOutputPixelsPerThread = size_t(1) << 16;

// How long an error toast stays: until it is clicked away, in practice.
constexpr int kErrorToastMs = 36000000;

// Bytes of accumulated error text an engine keeps: ErrorMessage drops the
// oldest lines beyond it, never the newest message. A host that fails photo
// after photo (nothing clears the text but a run that succeeds) would keep
// every failure, and a host that reads the whole text after each call (as
// velk does, to tell each photo's own reason) would copy ever more of it.
constexpr size_t kMaxErrorTextBytes = 16384;

// Parameters of one processing run, taken when the run starts: the window
// keeps changing sliders, tools and the brush mask while a worker run reads
// them.
struct RunParameters {
    float sensitivity = 1.0f;   // value behind alpha
    float moles = 0.0f;         // value behind secondAlpha
    int selector = -1;          // value behind resolutionSelector
    int tool = 0;
    bool dragging = false;      // a strength slider is held
    // Copy of the brush mask, brushMaskSize bytes; null without one. Taken
    // into memory that asks for huge pages, side by side: a camera-size
    // photo's mask is 24 MB, which a plain copy faults in 4 KB pages on one
    // thread (about 0.1 s on a virtual machine).
    std::unique_ptr<unsigned char[]> brushMask;
    size_t brushMaskSize = 0;
};

class PhotoEngine;

// While alive, CalcNetDownscaleK on this thread reads the portrait scale of
// `parameters` for `engine` (the run in progress on this thread).
class ActiveRun {
public:
    ActiveRun(const PhotoEngine* engine, const RunParameters* parameters);
    ~ActiveRun();
    ActiveRun(const ActiveRun&) = delete;
    ActiveRun& operator=(const ActiveRun&) = delete;

private:
    const PhotoEngine* previousEngine;
    const RunParameters* previousRun;
};

// Progress of the tiled pass (engine/PhotoEngine_processing.cpp): stores the
// fraction, forwards 1 + 0.98 * percent to the run's progress callback, and
// answers true (stop) unless the exit state is 0 or 6 and no stop is asked.
bool pluginProgressCallback(void* engine, float percent);

// A point of the full-size image (the brush mask's coordinates).
struct ImagePoint {
    float x = 0.0f;
    float y = 0.0f;
};

// One file of the batch list.
struct BatchImage {
    std::string path;
    std::string name;          // the part after the last '/' or '\'
    void* texture = nullptr;   // thumbnail, null until loaded
    int width = 0;
    int height = 0;
    int state = 0;             // 0 pending, 3 "Already exists", 4 "Completed"
    bool writtenByRun = false; // the result beside it was written by this list's run
};

// The part of the engine that the window shell reads and writes.
class TGUIWindow {
public:
    int engineValid = 0;                       // 1 for a constructed engine
    std::atomic<uint32_t> exitState{kExitRunning};  // worker and window
    // 0 none, 2 loaded, 3 running, 4 stopped, 6 reset; the window, the
    // thumbnail loader and the batch run.
    std::atomic<uint32_t> batchState{0};
    TextureDevice* metalDevice = nullptr;      // set by the window when it starts
    uint8_t modalWindow = 0;                   // Show's modal flag
};

class PhotoEngine : public TGUIWindow {
public:
    PhotoEngine();
    PhotoEngine(const PhotoEngine&) = delete;
    PhotoEngine& operator=(const PhotoEngine&) = delete;

    // Virtual operations in their fixed slot order.
    virtual ~PhotoEngine();                                                       // 1, 2
    virtual int Show(bool unused, bool modal);                                     // 3
    virtual void InitAILayers(ModelSystem system);                                 // 4
    virtual bool LoadTexture(image_template<float>& image);                        // 5
    virtual bool LoadBatchTextureFromFile(BatchImage* item);                       // 6
    virtual bool LoadMainTextureFromFile(std::string path);                        // 7
    virtual void AddImages();                                                      // 8
    virtual void LoadMainImage(std::vector<std::string> paths);                    // 9
    virtual bool GetOutputImageNonMasked(image_template<float>& out, bool firstChannelOne);  // 10
    virtual bool GetOutputImageMasked(image_template<float>& out, bool firstChannelOne);     // 11
    virtual bool GetOutputImage(image_template<float>& out, void (*progress)(void*, float),
                                bool masked);                                      // 12
    virtual bool LoadModelSystem(ModelSystem system);                              // 13
    virtual bool LoadModel(ModelSystem system, bool force);                        // 14
    virtual void ClearHandles();                                                   // 15
    virtual void ClearImageData();                                                 // 16
    virtual void PostClearImage();                                                 // 17
    virtual void CancelProcessing();                                               // 18
    virtual int SetSettingsFromJson(std::string json);                             // 19
    virtual std::string GetSettingsInJson();                                       // 20
    virtual void SetAlpha(float value);                                            // 21
    virtual void SetSecondAlpha(float value);                                      // 22
    virtual void SetSkinType(int& value);                                          // 23
    virtual void SetResolution(int& value);                                        // 24
    virtual void SetMask(bool& value);                                             // 25
    virtual void SetAutoMask(bool& value);                                         // 26
    virtual void SetToast(int milliseconds, char const* content, char const* title);  // 27
    // Saves the result to path (empty: the current file). runNow: every stage
    // before returning (window-less hosts); otherwise the frames advance it.
    virtual void SaveImage(std::string path, bool saveAs, bool runNow,
                           void (*progress)(void*, float));                        // 28
    virtual void UpdateImage(bool preview, void (*progress)(void*, float), bool force);  // 29
    virtual bool processModelTiles(int tile, int overlap, bool negate,
                                   image_template<float>* image);                  // 30
    virtual float FaceSizePredict();                                               // 31
    virtual void StartBatching();                                                  // 32
    virtual void ShowBatchInterface();                                             // 33
    virtual int CalcNetDownscaleK(int netSize);                                    // 34
    // pressedDigit: the digit key pressed this frame (0 to 8), -1 for none.
    virtual bool SwitchModelRevision(int pressedDigit);                            // 35
    virtual bool RadioFaceSize();                                                  // 36
    virtual int LiveIcons();                                                       // 37
    virtual void PostWindowRender();                                               // 38
    virtual void OnModelChanged();                                                 // 39
    virtual int PutToProgress();                                                   // 40
    virtual int PutToHeader();                                                     // 41
    virtual void PutFirstSlider(int width);                                        // 42
    virtual int PutSecondSlider();                                                 // 43
    virtual bool ShowResolutionSelector();                                         // 44
    virtual void ShowProgressWindow();                                             // 45
    virtual void ShowSettings();                                                   // 46
    virtual void ShowMainImageEditor(int width, int height, int top);              // 47
    virtual void ShowNotHappyButton();                                             // 48
    virtual ImagePoint WindowToImage(float x, float y);                            // 49
    virtual float CalcScrollX(float localX, float localY, float imageX, float imageY, int, int);  // 50
    virtual float CalcScrollY(float localX, float localY, float imageX, float imageY, int, int);  // 51
    virtual void PrepareResources();                                               // 52
    virtual bool AllocateArrays();                                                 // 53
    virtual bool PostLoadTexture();                                                // 54
    virtual void PrepareImage();                                                   // 55
    virtual void ShowBatchMenu(int barHeight);                                     // 56
    virtual void ShowBatchImages(int width, int bottom, int height);               // 57
    virtual void StopNetProcessing();                                              // 58
    virtual void StartNetProcessingInThread();                                     // 59
    virtual void LoadMainWindow(int width, int height);                            // 60
    virtual void ShowImages(int width, int height);                                // 61
    virtual void RenderLoginDialog();                                              // 62
    virtual std::string GetAboutMessage();                                         // 63
    virtual void ToolsButtons();                                                   // 64
    virtual void RightButtons(int width, int height);                              // 65
    virtual void UpdateSave(bool verbose);                                         // 66
    virtual void UpdateBrush(int x, int y, bool continueStroke);                   // 67
    virtual void LoadButtonIcon(unsigned char* png, unsigned long size, void** texture);  // 68
    virtual void DisableTranslate();                                               // 69
    // The parameters a run starts with (the product adds its own slider).
    virtual RunParameters CaptureRunParameters();                                  // 70
    // The saver's output, taken a band of rows at a time. The base makes
    // GetOutputImage's masked RGBA copy in imageHandler.output and hands out
    // its rows; the product gives them from its result and label map without
    // that full-size copy. FillOutputRows puts rows [firstRow, endRow) into
    // rgba (width * 4 floats a row); false when it has none.
    virtual bool MakeOutput(void (*progress)(void*, float));
    virtual bool FillOutputRows(size_t firstRow, size_t endRow, float* rgba);
    // Counts what the output retouched (outputBlemishes); the product's.
    virtual void CountOutputBlemishes() {}

    // Plain operations.
    void SetToast(int milliseconds, std::string content, std::string title);
    // Appends text to the error text (a line feed between texts), keeps the
    // first title, shows a toast; leaves errorFlag alone. Older lines beyond
    // kMaxErrorTextBytes go.
    void ErrorMessage(std::string title, std::string text);
    void Prepare();  // once, when the window starts: resources, then the image
    // GetOutputImage's final full-resolution run and its checks: true when
    // resultImage holds a retouched output.
    bool RunForOutput(void (*progress)(void*, float));
    // The window-should-close handler; false when the window must stay: the
    // save armed just before failed, and its toast says why.
    bool Close();
    // Runs the armed saver's remaining stages at once, until it writes the
    // file or fails (engine/FileRoad.cpp).
    void FinishSave();
    // Writes a save the window armed and has not written yet (the frames run
    // it a second or so after the press), after the run in flight whose
    // result it takes: before the window goes or lets go of the photo the
    // save was asked for. Nothing during a batch run, whose saver it is, or
    // once the window is ending. False when an armed save was tried and not
    // written.
    bool WriteArmedSave();
    void AssignAlphaPointer(float* value);
    void AssignSecondAlphaPointer(float* value);
    // Replaces the texture in *texture by one made from float RGBA pixels on
    // metalDevice and queues the old one; nothing without a device.
    void LoadTextureFromBytesLocal(float* rgba, void** texture, int width, int height);
    // The same for a handle that frames read while another thread replaces it.
    void LoadTextureFromBytesLocal(float* rgba, std::atomic<void*>& texture, int width,
                                   int height);
    void ClearBatching();
    // Makes the display copy (the photo reduced to displayImage) if it is
    // still to be made; false without a photo or display buffer. LoadTexture
    // leaves it to the first that needs it (the window's textures, a preview
    // run), so a host's run without a window never fills those pages.
    bool EnsureDisplayCopy();

    // Processing road (engine/PhotoEngine_processing.cpp).
    // Model reload and restart of processing.
    void ReUpdateImage(bool resetNetwork);
    // The parameters of the run starting on this thread: those taken when the
    // worker was started, on the worker; a fresh capture elsewhere.
    RunParameters TakeRunParameters();
    // The portrait-scale selector of the run on this thread, else the live one.
    int CurrentSelector() const;
    // Set while a join waits for the worker; the progress callback then asks
    // the tiled pass to stop.
    std::atomic<bool> stopRequested{false};
    // Set by a host that deletes the engine while a call of another thread
    // still runs on it: the run stops at its next tile, and the deletion
    // waits for the call (hostCallMutex) to end.
    std::atomic<bool> hostClosing{false};
    // Held by each C-interface call for as long as it works on this engine
    // (recursive: a host's progress callback may call in again).
    std::recursive_mutex hostCallMutex;
    // C-interface calls on this engine that have begun and not yet ended,
    // counting those that still wait for hostCallMutex: the deletion waits
    // for all of them, not only for the one holding the mutex.
    std::atomic<int> hostCalls{0};
    // The networks of every engine in the process run one at a time: the
    // inference library admits one run per process and refuses a second one
    // outright. Runs, model loading and unloading take this lock, so that
    // engines on different threads wait for each other instead.
    static std::recursive_mutex& NetworkMutex();
    // This engine's turn at the networks for one of its runs: the lock
    // held, or not held when the run was stopped or the engine closed while
    // it waited. The run holding the turn may be the one closing this
    // engine (its host's progress callback deletes another instance), and
    // the deletion waits for this engine's call, which must then give up.
    std::unique_lock<std::recursive_mutex> WaitForNetworkTurn();
    // Runs a worker thread's body: an exception there would end the host
    // application, so it becomes the engine's error instead (out of memory
    // in its own words).
    template <typename Body>
    void RunGuarded(Body&& body);
    void ReportWorkerException(std::exception_ptr error);
    // resultImage holds a completed repair of the current image (cleared by a
    // new image, a model change and a clear).
    std::atomic<bool> repairCompleted{false};
    // Blemishes retouched in the last masked output (the distinct labels
    // under its coverage); -1 until a job makes one. Read by hosts that tell
    // the user what a run did.
    std::atomic<int> outputBlemishes{-1};  // a host may ask while another thread's job runs
    // Written by the window thread before the worker starts, read by it.
    RunParameters workerParameters;
    bool workerParametersReady = false;

    // Model system: the bytes of a model resource ("cnn" for the OpenCL
    // system, else "pb"); device and model choices for the next start.
    std::vector<unsigned char> LoadResourceToVector(std::string name, ModelSystem system);
    bool switchGPU(int index);
    bool disableGPU(int value);  // a negative value toggles
    std::string CheckVersion(bool verbose);

    // Networks loaded behind the window, so that a host can open the window
    // at once: InitAILayers, LoadModelSystem and LoadModel run on a thread of
    // their own (networkLoader) while the window shows the progress popup.
    // That thread writes the model system's fields (aiLayers, modelData,
    // deviceNames, onlineApi, useGpuInGui, modelSystem, modelRevision,
    // modelPending); no other thread touches them until networksLoad has
    // left kNetworksLoading, which the loader stores last.
    enum NetworksLoad : int { kNetworksReady = 0, kNetworksLoading = 1, kNetworksFailed = 2 };
    std::atomic<int> networksLoad{kNetworksReady};  // the loader writes, every thread reads
    void StartLoadingNetworks(ModelSystem system);
    // The loader's body: the three steps, then networksLoad.
    void LoadNetworks(ModelSystem system, ToastClock::time_point started);
    bool NetworksLoading() const { return networksLoad.load() == kNetworksLoading; }
    // Waits for a load started so; true when the networks are there (also
    // when no load was started: hosts load them on their own thread).
    bool WaitForNetworks();
    // Once per frame on the window's thread: when the load has ended, joins
    // the loader and opens what waited for the networks (afterNetworksLoad,
    // then photosAfterLoad); a failed load, or an action that answers false,
    // ends the window.
    void TakeLoadedNetworks();
    // Set by the host before Show and by the window while the networks load
    // (photos chosen or dropped meanwhile); window thread only.
    std::function<bool()> afterNetworksLoad;
    std::vector<std::string> photosAfterLoad;
    // Set when the window could not be opened at all (no window shell, no
    // display, no OpenGL 3.3, another window open), so that a host tells that
    // apart from a window the user closed; the host clears it before Show.
    bool windowUnavailable = false;
    // Started and joined by the thread that runs the window.
    std::thread networkLoader;
    // What a failed load said in its toasts, for a host to print; written by
    // the loader like the model system's fields.
    std::vector<std::string> networkLoadMessages;

    // Image files, standalone mode.
    void LoadImageFromFile(std::string path);
    // Opens the file in the editor and starts its run; a file that does not
    // open leaves the editor empty and a toast that names it.
    bool OpenImageFile(const std::string& path);
    bool IsICCChanged();

    // The error channel. Workers write it while the window reads it: the texts
    // are under errorMutex; errorFlag is set after the text it announces.
    std::string GetErrorText() const;
    std::string GetErrorTitle() const;
    void SetErrorText(std::string text);         // replaces the text
    void SetErrorTextIfEmpty(std::string text);
    void RaiseError(std::string text);           // replaces the text, then sets the flag
    void ClearError();                           // text, title and flag
    std::atomic<uint8_t> errorFlag{0};           // an error text waits to be shown
    // A problem that did not stop the run (its output is complete): shown as
    // a toast, and kept apart from the error text, which tells a host that
    // the run failed. TakeWarnings hands the kept ones over once.
    void AddWarning(std::string text);
    std::vector<std::string> TakeWarnings();

    // Exit state transitions between the worker and the window. A fatal 1 is
    // never overwritten by SetExitState.
    bool ChangeExitState(uint32_t from, uint32_t to);
    bool SetExitState(uint32_t to);

    // Processing road and model system.
    float predictedFaceSize = -1.0f;
    int netSize = 80;
    int downscaleK = -1;
    std::atomic<float> progressFraction{0.0f};   // worker writes, window reads
    std::atomic<bool> isProcessing{false};       // worker and window
    std::string statusText;
    ImageHandler imageHandler;
    // The colour profile a host gave with setIccProfile (empty: none). The C
    // interface puts it back into the image handler after each clear; a
    // photo's own profile, loaded by the file road, never takes its place.
    std::vector<unsigned char> hostProfile;
    int displayWidth = 0, displayHeight = 0;
    int faceInputWidth = 0, faceInputHeight = 0;
    image_template<float> resultImage;
    image_template<float> displayImage;
    // displayImage still waits for the photo's reduction (EnsureDisplayCopy).
    // Set by LoadTexture, cleared by whoever fills the display: the window's
    // thread or the worker, which the window stops and starts around it.
    std::atomic<bool> displayCopyPending{false};
    // Exchanged atomically: the worker replaces it while every frame draws it.
    void* originalTexture = nullptr;
    std::atomic<void*> processedTexture{nullptr};
    void (*progressCallback)(void*, float) = nullptr;
    std::string progressTitle = "Progress";
    std::string title;
    float* secondAlpha;
    float* alpha;
    int* skinType;
    std::string autoMaskLabel;
    uint8_t usesResolution = 1;
    uint8_t usesMask = 1;
    uint8_t needsLayerMask = 0;
    MVDOnlineAPI* onlineApi = nullptr;            // owned
    std::string productPrefix;
    TextureManager textureManager;
    int sourceDepth = 0;
    std::vector<char*> deviceNames;
    uint8_t useGpuInGui = 1;
    std::vector<std::vector<unsigned char>> modelData;  // never moved while fronts live
    std::vector<AILayers*> aiLayers;              // owned; 0 retouching, 1 face size
    uint8_t reloadRequested = 0;
    uint8_t rerunRequested = 0;
    float alphaMax = 100.0f, secondAlphaMax = 100.0f;
    std::atomic<bool> netOutputReady{false};      // worker and window
    uint8_t faceSizePredicted = 0;
    std::vector<std::string> modelNames;
    uint8_t sliderDragging = 0;
    uint8_t standalone = 0;
    unsigned char* brushMask = nullptr;
    image_template<float> netOutput;              // points into the first front's data
    std::atomic<int> runningThreads{0};           // worker and window
    float targetZoom = 1.0f;
    float displayScale = 1.0f;
    bool* maskFlag;
    bool* autoMaskFlag;
    int* resolutionSelector;
    int previousResolution = 0;
    // The batch list's question about a scale change made during its run is
    // on screen: previousResolution keeps the selection from before the
    // change until the question is answered (set by the frame root).
    bool resolutionQuestionOpen = false;
    int modelRevision = -1;
    int modelPending = -1;
    // The revision the loaded model was taken at (read by the last LoadModel):
    // a revision chosen since then with the digit keys makes a scale press
    // restart processing.
    int revisionInUse = -1;
    float alphaValue = 1.0f, secondAlphaValue = 1.0f;
    float sliderValue = 100.0f;
    float defaultAlpha[2] = {1.0f, 1.0f};
    int skinTypeValue = 2;
    int brushRadius = 10, tool = 0;
    ModelSystem modelSystem;
    std::string maskLabel, firstSliderLabel, secondSliderLabel;
    std::string versionSuffix = " v.1.019";
    std::string productName;
    std::thread workerThread;
    std::thread batchThread, thumbnailThread;
    std::string currentPath;
    uint8_t savePending = 0;
    int saveStage = -1;
    std::string savePath;
    // The save was asked for in the window (Save, Save As): a toast says
    // where it was written. Hosts and the batch run report their own way.
    bool saveConfirmed = false;
    // The target was chosen in the Save As dialog: once written it is the
    // file being edited, so that the next Save goes there and not over the
    // photo the user saved a copy of.
    bool saveOpensTarget = false;
    // The last save asked for wrote its file (a host without the window,
    // which sees no toast, tells a failed save by it).
    bool saveWritten = false;
    void (*saveProgressCallback)(void*, float) = nullptr;
    uint8_t resolutionChanged = 0;
    std::string settingsSection;
    std::string notHappyTitle = " Not happy? ";
    uint32_t deferredAction = 0;

    // ---- editor window: frame root ----
    // One frame of the window; false once the window must end.
    bool LoadWindow(int width, int height);
    bool IsDragDropEnabled();
    bool enterPressed = false;     // Enter pressed in this frame (the Apply shortcut)
    bool showingOriginal = false;  // the photo is shown without retouching
    // Counts frames (wrapping at 256) to pace an armed saver; window thread.
    uint8_t frameCounter = 0;
    // The main image has pixel data.
    bool IsImageLoaded() const;
    // The zoom target as a whole percentage, "150%".
    std::string ZoomLabel() const;
    // A pending error becomes one toast, except during a batch run.
    void ShowPendingError();
    // An Apply that waited for a run: applied or back to editing once no run
    // is in flight.
    void FinishPendingApply();
    void ShowEmptyScreen();                 // no image: about, select or batch start
    // " – ", the zoom label, " + ", centred, or further left when they would
    // run under the buttons that start at rightX.
    void ShowZoomControls(float centreX, float rightX);
    // Where the bottom bar's buttons on the right begin (before " Cancel "):
    // " Not happy? " with Apply, or with Save and Save As, or Start / Resume.
    float BottomButtonsX();
    // The progress popup is wanted: a run, a batch run or the networks'
    // loading is under way.
    bool ProgressWanted() const;
    // The popup's status line: the batch run's file and how many are left,
    // else the saver's text, else what the run works on.
    std::string ProgressStatus() const;

    // ---- editor window: image view ----
    float currentZoom = 1.0f;
    float fitScale = 1.0f;
    float imageOrigin[2] = {0.0f, 0.0f};
    int drawnSize[2] = {0, 0};
    // The view's scroll offsets as they stand in this frame (read from the
    // view when it opens, then moved by the zoom easing and by panning).
    float viewScroll[2] = {0.0f, 0.0f};
    // The photo point the eased zoom keeps under the pointer, while it eases
    // and the pointer rests.
    ImagePoint zoomAnchor{0.0f, 0.0f};
    bool zoomAnchored = false;
    // The photo point in the middle of the view at the end of the last frame,
    // and the display size it was taken on: when the fit changes (the window
    // resized, the batch bar come or gone) the view keeps that point in its
    // middle instead of its scroll offsets, which would show another part of
    // a zoomed photo.
    ImagePoint viewCentre{0.0f, 0.0f};
    int viewCentreDisplay[2] = {0, 0};
    // The pointer in the previous frame it hovered the image, and whether a
    // brush stroke is in progress and continues from its last point.
    float viewLastMouse[2] = {0.0f, 0.0f};
    bool strokeDown = false;

    // ---- editor window: tools ----
    // Last painted point of the brush [0] and of the eraser [1] in image
    // pixels; (-1, -1) until the mode first paints.
    float brushLastPos[2][2] = {{-1.0f, -1.0f}, {-1.0f, -1.0f}};
    bool brushModeInStroke[2] = {false, false};  // brush, eraser used in the current stroke
    // A mask made anew or changed as a whole keeps no last painted point, so
    // the next dab paints even where the last stroke ended, and a stroke that
    // goes on starts again at the pointer.
    void ForgetBrushPoints()
    {
        for (float* last : brushLastPos)
            last[0] = last[1] = -1.0f;
        brushModeInStroke[0] = brushModeInStroke[1] = false;
    }

    // ---- editor window: controls and title ----
    std::string GetTitle();
    // The strength slider "##alpha" over sliderValue (0 to alphaMax, shown as
    // the first slider's label and the percentage) at the current item width;
    // a double-click ends the drag and sets `resetValue`. True when changed.
    bool StrengthSlider(float resetValue);
    float scalePercentage = 100.0f;          // stored "scaleFactor" as read in this frame
    float previousScalePercentage = 100.0f;  // the same, one call earlier
    // Which of the four scale icons the automatic button shows for the face
    // size estimate: 0 close-up .. 2 full-length, 3 no face found.
    int AutoScaleIcon() const;

    // ---- editor window: resources ----
    // The editor's own textures, null until the resources are loaded.
    void* headerTexture = nullptr;
    void* iconSwap = nullptr;
    void* iconZoom = nullptr;
    void* iconBrush = nullptr;
    void* iconEraser = nullptr;
    void* iconDelete = nullptr;
    void* iconScale[4] = {nullptr, nullptr, nullptr, nullptr};

    // ---- batch list ----
    void ShowResolutionWasChangedQuestion();
    // One tile of the strip; loading is set for an item without thumbnail.
    void DrawBatchImage(int index, unsigned height, bool& loading, unsigned& cursorX);
    // The tile's name row; true when its delete icon was clicked.
    bool DrawBatchImageHeader(int index, BatchImage* item);
    // Appends a file to the list unless the same path is there already.
    void AddImageToListFiles(std::string path);
    // Starts the thumbnail loader, or lets a running one pick up new items.
    void LoadBatching();
    // Stops a running batch run (state 4, resumable) and waits for it.
    void StopBatching();
    // Copies of the items in list order (for screens and reports).
    std::vector<BatchImage> BatchItems() const;
    size_t BatchCount() const;
    // Takes an item out of the list; its thumbnail is queued for release.
    // False when it was not (or no longer) in the list.
    bool RemoveBatchItem(const std::shared_ptr<BatchImage>& item);
    // Where the batch run writes the result of `input`: a folder "Retouched"
    // beside it, the name with "_retouched" before the extension.
    static std::string RetouchedPath(const std::string& input);
    // The list. Items are shared so that the loader and the batch run keep
    // the item they work on valid while the window grows or shrinks the list.
    // Under batchMutex: the vector and every field of its items.
    std::vector<std::shared_ptr<BatchImage>> batchImages;
    mutable std::mutex batchMutex;       // the window, the loader and the batch run
    // The file the batch run is retouching: its name, its place among the
    // files the run has taken up and how many are still to do after it
    // (empty and 0 outside a run). Written by the batch run, read by the
    // window's progress popup; under batchMutex.
    std::string batchFileName;
    size_t batchFileNumber = 0;
    size_t batchFilesLeft = 0;
    // "Retouching b.jpg (2 of 3, 1 left)"; empty outside a batch run.
    std::string BatchStatus() const;
    std::atomic<bool> more{false};       // items were added: the loader makes another pass
    std::atomic<bool> endThread{false};  // the loader has made its last pass
    // Bodies of the loader thread and of the batch run thread.
    void LoadThumbnails();
    void RunBatch();
    // Retouches one file of the run into RetouchedPath; its new item state
    // (0 when it failed or the run was stopped during it).
    int RetouchBatchFile(const std::string& path, bool overwrite, bool& written);
    // The previous (direction -1) or next (+1) image file of the folder of
    // `path` in case-insensitive name order; empty when there is none.
    std::string shiftFileInFolder(std::string path, std::vector<std::string> extensions,
                                  int direction, bool unused);

    // ---- feedback ----
    void ShowNotHappyWindow();
    // "https://" + the service host of the settings; empty when none is set
    // (offline).
    std::string FeedbackServiceAddress();
    // Sends the main image as a PNG with userEmail and the product name to the
    // service. Result: "ok" from the service, else the text the error toast
    // shows. Nothing is sent while offline or when the photo is too big.
    std::string SendFeedbackPhoto();
    std::string userEmail;  // sent with a feedback photo; empty unless the application sets it
    // Certificate file the service's certificate must chain to; empty means
    // the system's certificate store.
    std::string feedbackCaFile;
    static constexpr const char* kFeedbackOfflineText =
        "The photo was not sent: no service address is set in the settings (offline).";
    static constexpr const char* kLicenceOfflineText =
        "The licence agreement cannot be opened: no service address is set in the settings (offline).";

    // Display doors; the hosts set them, tests set fakes.
    WindowRunner* windowRunner = nullptr;
    FileDialog* fileDialog = nullptr;

    // Held while the settings JSON is taken in or written out, and while a
    // host's file job sets the settings it runs with: a host may read the
    // settings on one thread while another sets them, and a read must give
    // settings that were set, not a mix of two. The C interface's threads.
    std::mutex settingsMutex;

    // Storage behind the setting pointers.
    bool maskFlagValue = false;
    bool autoMaskValue = false;
    int resolutionValue = -1;

protected:
    // Asks a running worker and batch run to stop and waits for them (the
    // batch list goes with them). Every subclass whose UpdateImage uses its
    // own members calls this first in its destructor.
    void EndWorker();

private:
    mutable std::mutex errorMutex;  // worker threads write, the window reads
    std::string errorText;
    std::string errorTitle;         // title of the pending error, first one kept
    std::vector<std::string> warnings;
};

template <typename Body>
void PhotoEngine::RunGuarded(Body&& body)
{
    try {
        body();
    } catch (...) {
        ReportWorkerException(std::current_exception());
    }
}

// Process default of the window runner of new engines (set once by the host
// that links the editor window).
void setDefaultWindowRunner(WindowRunner* runner);
WindowRunner* defaultWindowRunner();

// Makes the online client in InitAILayers (an engine that already holds one
// keeps it). Null restores the default: an MVDOnlineAPI for the engine's
// settings section, title and product prefix, which asks the discovery host
// of the settings (offline when none is set).
using OnlineClientFactory = MVDOnlineAPI* (*)(const PhotoEngine& engine);
void setOnlineClientFactory(OnlineClientFactory factory);
