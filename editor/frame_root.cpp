// The frame root: what one frame of the editor window shows (the editor
// screen, the empty screen or the batch screens, and the popups over them),
// and the actions deferred until after the frame.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "editor/imgui_compat.h"
#include "editor/toasts_view.h"
#include "engine/PhotoEngine.h"

namespace {

// An armed saver runs when the frame counter reaches a multiple of this.
constexpr int kSaveFrameStep = 60;

constexpr ImGuiWindowFlags kPopupFlags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoScrollbar |
                                         ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_AlwaysAutoResize;

const ImVec4 kActionText(0.9f, 0.9f, 0.9f, 0.97f);
const ImVec4 kActionButton(0.023f, 0.388f, 0.858f, 0.97f);
const ImVec4 kActionHovered(0.023f, 0.388f, 0.858f, 0.65f);

// The width a button with this label takes.
float buttonWidth(const char* label)
{
    return ImGui::CalcTextSize(label).x + 2.0f * ImGui::GetStyle().FramePadding.x;
}

// The next item on the same line at x, or right after the last item when
// that ends beyond x: buttons placed by the window's width never overlap
// what is already on the line.
void SameLineAtLeast(float x)
{
    ImGui::SameLine();
    ImGui::SameLine(std::max(x, ImGui::GetCursorPosX()));
}

// The colours of the blue action buttons (Apply, Start Processing, Resume).
class ActionColours {
public:
    ActionColours()
    {
        ImGui::PushStyleColor(ImGuiCol_Text, kActionText);
        ImGui::PushStyleColor(ImGuiCol_Button, kActionButton);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kActionHovered);
    }
    ~ActionColours() { ImGui::PopStyleColor(3); }
    ActionColours(const ActionColours&) = delete;
    ActionColours& operator=(const ActionColours&) = delete;
};

}  // namespace

bool PhotoEngine::LoadWindow(int width, int height)
{
    TakeLoadedNetworks();
    // An armed saver waits for the next multiple of the step, then runs
    // every frame (the counter stays put) until it disarms itself. During a
    // batch run the saver belongs to the batch thread, which drives it itself.
    // It also waits for a worker run in flight (the scale changed right after
    // " Save "): its output is made from that run's result, and made before
    // the run ends it failed the save.
    if (batchState != 3 && savePending && runningThreads.load() == 0 && frameCounter % kSaveFrameStep == 0)
        UpdateSave(false);
    else
        ++frameCounter;

    LoadMainWindow(width, height);
    FinishPendingApply();

    const uint32_t state = exitState.load();
    if (state == kExitRunning || state == kExitApplyPending)
        return true;
    isProcessing.store(false);
    StopNetProcessing();
    return false;
}

void PhotoEngine::FinishPendingApply()
{
    // An Apply that waited for a run ends once no run is in flight: applied
    // when the run brought its network result, else back to editing with the
    // run's error on screen. The worker makes the same change as it ends;
    // this covers a run that ended between the Apply's check and its store.
    if (exitState.load() != kExitApplyPending || runningThreads.load() > 0)
        return;
    if (netOutputReady.load() || repairCompleted.load())
        ChangeExitState(kExitApplyPending, kExitApplied);
    else
        ChangeExitState(kExitApplyPending, kExitRunning);
}

void PhotoEngine::ShowPendingError()
{
    if (batchState == 3 || errorFlag.exchange(0) == 0)
        return;
    std::string text, heading;
    {
        // The text stays: later errors add to it and hosts still read it.
        std::lock_guard<std::mutex> lock(errorMutex);
        text = errorText;
        heading.swap(errorTitle);
    }
    if (text.empty())
        return;
    SetToast(kErrorToastMs, text.c_str(), heading.c_str());
}

bool PhotoEngine::IsImageLoaded() const { return imageHandler.image.data != nullptr; }

std::string PhotoEngine::ZoomLabel() const
{
    return std::to_string(static_cast<int>(targetZoom / 0.01f)) + "%";
}

namespace {

// Space is the compare key. It is also the key with which Dear ImGui's
// keyboard navigation presses the item it has focused, and that focus lands
// on a button after any arrow key, unseen: " Apply " would then close the
// editor. While Space is down no item of this frame is pressed by it.
void KeepSpaceForComparing()
{
    if (!imgui_compat::IsKeyDown(imgui_compat::KeySpace))
        return;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    g.NavActivateId = 0;
    g.NavActivateDownId = 0;
    g.NavActivatePressedId = 0;
}

}  // namespace

void PhotoEngine::LoadMainWindow(int width, int height)
{
    KeepSpaceForComparing();
    sliderValue = *alpha * 100.0f;
    ShowPendingError();

    // At the top left of the work area: below the window shell's menu bar.
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->WorkPos);
    ImGui::SetNextWindowSize(ImVec2(static_cast<float>(width), static_cast<float>(height)));
    const ImGuiWindowFlags rootFlags =
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
        ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::Begin("##MainWindow", nullptr, rootFlags);

    // Enter is the Apply shortcut, also while a run's progress shows, but not
    // in a dialog that asks the user something ("Not happy?", the question on
    // a changed scale): there it must not apply the edit and end the window.
    enterPressed = imgui_compat::IsKeyPressed(imgui_compat::KeyEnter, true) &&
                   !ImGui::IsPopupOpen(notHappyTitle.c_str()) && !ImGui::IsPopupOpen("Resolution Was Changed");
    ShowNotHappyWindow();
    // Centred in every frame: it cannot be moved, and a window made smaller
    // while it is open would leave some of its answers outside.
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (ImGui::BeginPopupModal("Resolution Was Changed", nullptr, kPopupFlags)) {
        ShowResolutionWasChangedQuestion();
        ImGui::EndPopup();
    }

    const ImGuiStyle& style = ImGui::GetStyle();
    const int barHeight = static_cast<int>(ImGui::CalcTextSize("Aj").y + 200.0f +
                                           style.CellPadding.y +
                                           static_cast<float>(static_cast<int>(style.ScrollbarSize)));

    // One popup identity while its visible title changes.
    const std::string progressName = progressTitle + "###progress";
    // Centred in every frame, not only when it appears: the window may shrink
    // during a run, and the popup's " Cancel " must stay inside it.
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    if (ImGui::BeginPopupModal(progressName.c_str(), nullptr, kPopupFlags)) {
        ShowProgressWindow();
        ImGui::EndPopup();
    } else if (resolutionChanged) {
        resolutionChanged = 0;
        // The file in progress stops at its next tile and stays pending: no run
        // may hold the engine's image while the question is open.
        StopBatching();
        batchState = 4;
        ImGui::OpenPopup("Resolution Was Changed");
    } else if (ProgressWanted() && exitState.load() != kExitApplyPending) {
        // While an Apply waits for the run, its own popup takes the place of
        // this one: two popups opened at one level close each other.
        ImGui::OpenPopup(progressName.c_str());
    }

    // The batch menu below draws the scale selector again while the question
    // is open; "Cancel the change" needs the selection from before the change.
    resolutionQuestionOpen = ImGui::IsPopupOpen("Resolution Was Changed");

    // A batch run loads, retouches and clears the engine's image on its own
    // thread: the editor shows it only outside a run.
    if (batchState != 3 && IsImageLoaded())
        ShowMainImageEditor(width, height, barHeight);
    else
        ShowEmptyScreen();

    if (batchState == 2 || batchState == 4 || batchState == 6)
        ShowBatchMenu(barHeight);
    ShowBatchImages(width, height, barHeight);

    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 5.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.169f, 0.169f, 0.169f, 0.392f));
    ImGui::RenderNotifications(static_cast<int>(ImGui::GetWindowWidth()),
                               static_cast<int>(ImGui::GetWindowHeight()));
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    ImGui::End();
}

void PhotoEngine::ShowEmptyScreen()
{
    RenderLoginDialog();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float aboutWidth = buttonWidth("  About  ");
    if (batchState == 0) {
        const ImVec2 centre = ImGui::GetMainViewport()->GetCenter();
        ImGui::SetCursorPos(ImVec2(centre.x - (aboutWidth / 2.0f + style.ItemSpacing.x), centre.y));
        // The file dialog must not open inside a frame.
        if (ImGui::Button("  Select Image  "))
            deferredAction = 3;
    } else if (batchState == 2 || batchState == 4) {
        const float windowWidth = ImGui::GetWindowWidth();
        const float windowHeight = ImGui::GetWindowHeight();
        ImGui::SetCursorPos(ImVec2(
            (windowWidth - aboutWidth - style.ItemSpacing.x) / 2.0f - buttonWidth(" Start Processing "),
            windowHeight / 2.0f - windowHeight / 4.8f));
        ImGui::TextUnformatted("Choose a photo to adjust the settings or ");
        ImGui::SameLine();
        ActionColours colours;
        if (ImGui::Button(batchState == 2 ? " Start Processing " : " Resume "))
            StartBatching();
    }
}

void PhotoEngine::ShowMainImageEditor(int, int height, int barHeight)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    const float windowWidth = ImGui::GetWindowWidth();
    const ImVec2 centre = ImGui::GetMainViewport()->GetCenter();

    ImGui::SetWindowFontScale(1.0f);
    ImGui::Spacing();

    // "Original": the photo without retouching while held (or Space is down).
    const bool wasOriginal = showingOriginal;
    if (wasOriginal) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.9f, 0.9f, 0.9f, 0.65f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.023f, 0.388f, 0.858f, 0.95f));
    }
    const bool pressed = ImGui::Button("Original");
    const bool held = pressed || ImGui::IsItemActive();
    const bool hovered = ImGui::IsItemHovered();
    if (wasOriginal)
        ImGui::PopStyleColor(2);
    showingOriginal = held || imgui_compat::IsKeyDown(imgui_compat::KeySpace);
    if (hovered && !held)
        ImGui::SetTooltip("Hold to view original photo");
    ImGui::SameLine();

    // The strength slider: centred unless the header already holds controls.
    const bool header = PutToHeader() != 0;
    const float maskWidth = maskLabel.empty() ? 0.0f : ImGui::CalcTextSize(maskLabel.c_str()).x;
    const int sliderWidth = static_cast<int>(windowWidth / 2.0f - maskWidth);
    if (header)
        ImGui::SameLine();
    else
        ImGui::SetCursorPosX(centre.x - static_cast<float>(sliderWidth) / 2.0f + style.FramePadding.x);
    PutFirstSlider(sliderWidth);

    if (!standalone && usesMask && !maskLabel.empty()) {
        ImGui::SameLine(windowWidth - ImGui::GetFrameHeight() - maskWidth -
                        style.DisplayWindowPadding.x);
        ImGui::Checkbox(maskLabel.c_str(), maskFlag);
    } else {
        ImGui::Spacing();
    }
    ImGui::Spacing();
    ImGui::Spacing();

    // Tools on the left, buttons on the right, the photo between them.
    const ImVec2 start = ImGui::GetCursorPos();
    const int batchBar = batchState != 0 ? barHeight : 0;
    ToolsButtons();
    ImGui::SetCursorPosY(start.y);
    RightButtons(static_cast<int>(3.0f * style.ScrollbarSize - 20.0f),
                 static_cast<int>(static_cast<float>(height) - ImGui::GetCursorPosY() - 55.0f -
                                  static_cast<float>(batchBar)));
    ImGui::SetCursorPos(start);
    ShowImages(static_cast<int>(windowWidth - 3.0f * style.ScrollbarSize), height - batchBar);

    if (batchState == 0)
        ImGui::SetCursorPosY(ImGui::GetWindowHeight() - style.DisplayWindowPadding.y - 16.0f);
    RenderLoginDialog();

    if (reloadRequested) {
        reloadRequested = 0;
        ReUpdateImage(false);
    }
    if (rerunRequested) {
        rerunRequested = 0;
        // Returns at once while a worker run is active.
        UpdateImage(true, nullptr, false);
    }

    ImGui::SameLine();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 2.0f);
    if (ShowResolutionSelector()) {
        netOutputReady.store(false);
        StopNetProcessing();
        LoadModel(modelSystem, true);
        StartNetProcessingInThread();
    }

    const float rightX = BottomButtonsX();
    ShowZoomControls(centre.x, rightX);

    if (!standalone) {
        SameLineAtLeast(rightX);
        ShowNotHappyButton();
        ActionColours colours;
        ImGui::SetNextWindowPos(centre, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
        if (ImGui::BeginPopupModal("ProgressApply", nullptr,
                                   kPopupFlags | ImGuiWindowFlags_NoTitleBar)) {
            ImGui::TextUnformatted("Processing in progress...");
            // A failed run sends the editor back to editing.
            if (exitState.load() != kExitApplyPending)
                ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
        ImGui::SameLine();
        if (ImGui::Button(" Apply ") || enterPressed) {
            // While a run is active the apply waits for it.
            ChangeExitState(kExitRunning,
                            runningThreads.load() > 0 ? kExitApplyPending : kExitApplied);
        }
    } else {
        ShowBatchInterface();
    }

    if (exitState.load() == kExitApplyPending) {
        ImGui::SetNextWindowPos(centre, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
        ImGui::OpenPopup("ProgressApply");
    }

    SameLineAtLeast(windowWidth - ImGui::CalcTextSize(" Cancel").x - style.DisplayWindowPadding.x -
                    style.ItemSpacing.x);
    if (ImGui::Button(" Cancel "))
        CancelProcessing();
}

float PhotoEngine::BottomButtonsX()
{
    const ImGuiStyle& style = ImGui::GetStyle();
    const float width = ImGui::GetWindowWidth();
    const float notHappy = ImGui::CalcTextSize(notHappyTitle.c_str()).x;
    if (!standalone)
        return width - (notHappy + 4.0f * style.ItemSpacing.x) - buttonWidth(" Apply ") - buttonWidth(" Cancel ") -
               style.DisplayWindowPadding.x;
    if (batchState == 2 || batchState == 4)
        return width - ImGui::CalcTextSize(" Cancel ").x - 2.0f * style.DisplayWindowPadding.x -
               ImGui::CalcTextSize(batchState == 2 ? " Start " : " Resume ").x;
    if (batchState == 0)
        return width - (notHappy + 6.0f * style.ItemSpacing.x) - ImGui::CalcTextSize(" Save ").x -
               ImGui::CalcTextSize(" Save As ").x - ImGui::CalcTextSize(" Cancel ").x - style.DisplayWindowPadding.x;
    // Nothing but " Cancel ".
    return width - ImGui::CalcTextSize(" Cancel").x - style.DisplayWindowPadding.x - style.ItemSpacing.x;
}

void PhotoEngine::ShowZoomControls(float centreX, float rightX)
{
    const std::string label = ZoomLabel();
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float group = 36.0f + spacing + ImGui::CalcTextSize(label.c_str()).x + spacing + 36.0f;
    float x = centreX - ImGui::CalcTextSize(" - ").x - ImGui::CalcTextSize(" 100% ").x / 2.0f - 36.0f + 24.0f + 2.0f;
    // In a narrow window the centred controls would lie under " Not happy? "
    // and " + " could not be clicked: they move left, short of the buttons,
    // but not over the portrait-scale selector before them.
    ImGui::SameLine();
    const float earliest = ImGui::GetCursorPosX();
    if (x + group + spacing > rightX)
        x = std::max(earliest, rightX - group - spacing);
    ImGui::SameLine(x);
    // The image view keeps the target within its limits.
    if (ImGui::Button(" \xE2\x80\x93 ", ImVec2(36.0f, 0.0f)))
        targetZoom -= 0.5f;
    ImGui::SameLine();
    ImGui::TextUnformatted(label.c_str());
    ImGui::SameLine();
    if (ImGui::Button(" + ", ImVec2(36.0f, 0.0f)))
        targetZoom += 0.5f;
}

void PhotoEngine::ShowProgressWindow()
{
    ImGui::SetWindowFontScale(0.85f);
    // The status line and the saver's state belong to the batch thread while
    // a batch runs.
    const bool batchRunning = batchState == 3;
    if (!batchRunning && !savePending)
        PutToProgress();
    const std::string status = ProgressStatus();
    if (!status.empty())
        ImGui::TextUnformatted(status.c_str());
    ImGui::ProgressBar(progressFraction.load(), ImVec2(400.0f, 25.0f), "");
    if (!ProgressWanted())
        ImGui::CloseCurrentPopup();

    // While the networks load there is nothing to rescale, and Cancel ends a
    // host's editor, as its own Cancel does; the application waits.
    if (NetworksLoading()) {
        if (!standalone) {
            ImGui::SameLine();
            if (ImGui::Button(" Cancel ", ImVec2(0.0f, ImGui::GetStyle().FramePadding.y + 24.0f)))
                ChangeExitState(kExitRunning, kExitClosed);
        }
        return;
    }
    ImGui::SameLine();
    ImGui::Spacing();
    ImGui::SameLine();
    // During a batch run any other selection asks what to do, whether or not
    // the file in progress would be seen at another scale: the files done
    // and those to come may well be, and the run went on silently with the
    // new scale, leaving the list retouched at two.
    const int selectionBefore = *resolutionSelector;
    if ((batchRunning || (batchState == 0 && !savePending)) &&
        (ShowResolutionSelector() || (batchRunning && *resolutionSelector != selectionBefore))) {
        if (batchState == 3) {
            // The root asks whether the batch starts over with the new scale.
            ImGui::CloseCurrentPopup();
            resolutionChanged = 1;
        } else {
            ReUpdateImage(true);
        }
    }
    ImGui::SameLine();
    if (ImGui::Button(" Cancel ", ImVec2(0.0f, ImGui::GetStyle().FramePadding.y + 24.0f)))
        CancelProcessing();
}

bool PhotoEngine::ProgressWanted() const
{
    // A batch run keeps the popup between its files, when no file is loaded.
    return isProcessing.load() || batchState == 3 || NetworksLoading();
}

std::string PhotoEngine::ProgressStatus() const
{
    if (NetworksLoading())
        return "Loading the retouching networks (the first start also builds their programs)";
    // During a batch run the saver's text and the current file belong to the
    // batch thread; its own status is kept under the batch lock.
    if (batchState == 3)
        return BatchStatus();
    if (!statusText.empty())
        return statusText;
    if (!isProcessing.load())
        return {};
    if (currentPath.empty())
        return "Retouching the photo";
    const size_t slash = currentPath.find_last_of('/');
    return "Retouching " + (slash == std::string::npos ? currentPath : currentPath.substr(slash + 1));
}

void PhotoEngine::PostWindowRender()
{
    // Saving and native dialogs never run inside a frame.
    switch (deferredAction) {
    case 1:
        deferredAction = 0;
        SaveImage("", false, false, nullptr);
        break;
    case 2:
        deferredAction = 0;
        SaveImage("", true, false, nullptr);
        break;
    case 3:
        deferredAction = 0;
        AddImages();
        break;
    default:
        break;
    }
}

bool PhotoEngine::IsDragDropEnabled() { return true; }
int PhotoEngine::PutToProgress() { return 0; }
int PhotoEngine::PutToHeader() { return 0; }
void PhotoEngine::DisableTranslate() {}
