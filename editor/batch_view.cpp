// The batch list on screen: the strip of thumbnails, its menu bar, the batch
// buttons of the bottom bar and the question after a scale change.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <memory>
#include <string>

#include "editor/imgui_compat.h"
#include "engine/PhotoEngine.h"

namespace {

const ImVec4 kBatchTextColour(0.9f, 0.9f, 0.9f, 0.97f);
const ImVec4 kBatchButtonColour(0.023f, 0.388f, 0.858f, 0.97f);
const ImVec4 kBatchHoveredColour(0.023f, 0.388f, 0.858f, 0.65f);

constexpr float kStripFontScale = 0.65f;
// The "Completed" and "Already exists" notes over a tile, relative to the strip.
constexpr float kTileNoteScale = 1.5384616f;
constexpr float kDeleteIconSize = 20.0f;

float textWidth(const char* text) { return ImGui::CalcTextSize(text).x; }

// A button's width: its label and the frame padding on both sides.
float buttonWidth(const char* label)
{
    return textWidth(label) + 2.0f * ImGui::GetStyle().FramePadding.x;
}

bool batchButton(const char* label)
{
    ImGui::PushStyleColor(ImGuiCol_Text, kBatchTextColour);
    ImGui::PushStyleColor(ImGuiCol_Button, kBatchButtonColour);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kBatchHoveredColour);
    const bool pressed = ImGui::Button(label);
    ImGui::PopStyleColor(3);
    return pressed;
}

}  // namespace

void PhotoEngine::ShowBatchInterface()
{
    const uint32_t state = batchState;
    if (state != 0)
        tool = 0;
    // After the zoom controls, also when the window is too narrow for the
    // place its width gives.
    const float x = BottomButtonsX();
    ImGui::SameLine();
    const float after = ImGui::GetCursorPosX();
    if (state == 2 || state == 4) {
        ImGui::SameLine(std::max(x, after));
        if (batchButton(state == 2 ? " Start " : " Resume ##batching"))
            StartBatching();
        return;
    }
    if (state == 0) {
        ImGui::SameLine(std::max(x, after));
        ShowNotHappyButton();
        ImGui::SameLine();
        if (ImGui::Button(" Save "))
            deferredAction = 1;
        ImGui::SameLine();
        if (ImGui::Button(" Save As "))
            deferredAction = 2;
    }
}

void PhotoEngine::ShowBatchMenu(int barHeight)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    const float width = ImGui::GetWindowWidth();
    ImGui::SetCursorPosY(ImGui::GetWindowHeight() - static_cast<float>(barHeight) - 48.0f +
                         1.5f * style.FramePadding.y);

    const bool imageLoaded = imageHandler.image.data != nullptr;
    if (!imageLoaded) {
        // A drawn second slider continues the line itself; without one the
        // strength slider opens the bar (a SameLine here would put it beside
        // whatever was drawn last above the bar).
        PutSecondSlider();
        if (!firstSliderLabel.empty()) {
            ImGui::PushItemWidth(width / 4.5f);
            const bool changed = StrengthSlider(100.0f);
            ImGui::PopItemWidth();
            rerunRequested = changed ? 1 : 0;
            if (changed && *alpha != sliderValue / 100.0f)
                *alpha = sliderValue / 100.0f;
            DisableTranslate();
        }
        ImGui::SameLine();
        ShowResolutionSelector();
    }

    float right = buttonWidth(" Add Images ") + buttonWidth(" Clear List ") + style.ItemSpacing.x +
                  style.DisplayWindowPadding.x;
    if (imageLoaded && batchState != 3) {
        const char* start = batchState == 4 ? " Resume " : " Start ";
        right += buttonWidth(start) + buttonWidth(" Cancel ") + 2.0f * style.ItemSpacing.x;
    }
    ImGui::SameLine(width - right);
    if (ImGui::Button(" Add Images "))
        deferredAction = 3;
    ImGui::SameLine();
    if (ImGui::Button(" Clear List ")) {
        ClearBatching();
        batchState = 0;
        if (standalone)
            ClearImageData();
    }
}

void PhotoEngine::ShowBatchImages(int width, int bottom, int height)
{
    if (batchState == 0)
        return;
    if (BatchCount() == 0) {
        batchState = 0;
        return;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    // The strip spans the window inside the margin the window clips its
    // contents to: placed at its very edges, the first tile's name and the
    // ends of the strip's scroll bar were cut off.
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float left = std::max(0.0f, window->InnerClipRect.Min.x - window->Pos.x);
    const float right = std::max(0.0f, window->Pos.x + static_cast<float>(width) - window->InnerClipRect.Max.x);
    ImGui::SetCursorPos(ImVec2(left, static_cast<float>(bottom - height) -
                                         static_cast<float>(static_cast<int>(style.DisplayWindowPadding.y) / 2)));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_HorizontalScrollbar |
                                   ImGuiWindowFlags_AlwaysHorizontalScrollbar;
    ImGui::BeginChild("##showbatchimages",
                      ImVec2(std::max(1.0f, static_cast<float>(width) - left - right), static_cast<float>(height)),
                      false, flags);
    ImGui::SetWindowFontScale(kStripFontScale);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.1f, 0.1f, 0.1f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.1f, 0.1f, 0.1f, 9.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.1f, 0.1f, 0.1f, 5.0f));
    bool loading = false;
    unsigned cursorX = 0;
    // Removing a tile shifts the ones after it: the next one is drawn in
    // the next frame.
    const size_t count = BatchCount();
    for (size_t i = 0; i < count; ++i) {
        const size_t before = BatchCount();
        DrawBatchImage(static_cast<int>(i), static_cast<unsigned>(height), loading, cursorX);
        if (BatchCount() != before)
            break;
    }
    if (loading) {
        ImGui::SameLine();
        ImGui::SetCursorPosY(static_cast<float>(height / 2));
        ImGui::TextUnformatted("     Loading...     ");
    }
    ImGui::PopStyleColor(3);
    ImGui::SetWindowFontScale(1.0f);
    ImGui::EndChild();
}

void PhotoEngine::DrawBatchImage(int index, unsigned height, bool& loading, unsigned& cursorX)
{
    std::shared_ptr<BatchImage> shared;
    BatchImage item;
    {
        std::lock_guard<std::mutex> lock(batchMutex);
        if (index < 0 || static_cast<size_t>(index) >= batchImages.size())
            return;
        shared = batchImages[static_cast<size_t>(index)];
        item = *shared;
    }
    if (!item.texture) {
        loading = true;
        return;
    }
    const std::string childId = "##child" + std::to_string(index);
    ImGui::BeginChild(childId.c_str(), ImVec2(static_cast<float>(item.width), 0.0f), false,
                      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                          ImGuiWindowFlags_NoScrollWithMouse);
    if (DrawBatchImageHeader(index, &item)) {
        if (RemoveBatchItem(shared)) {
            if (item.path == currentPath)
                ClearImageData();
            if (thumbnailThread.joinable())
                LoadBatching();
        }
        ImGui::EndChild();
        return;
    }
    const float alpha = item.state == 3 || item.state == 4 ? 0.3f : 1.0f;
    const std::string thumbId = "##thumb" + std::to_string(index);
    const bool clicked = imgui_compat::ImageButton(
        thumbId.c_str(), item.texture,
        ImVec2(static_cast<float>(item.width), static_cast<float>(item.height)), ImVec2(0, 0),
        ImVec2(1, 1), ImVec4(0, 0, 0, 0), ImVec4(1, 1, 1, alpha), 0);
    // A file gone from the disk since its thumbnail was made says so.
    if (clicked && (batchState == 2 || batchState == 4))
        OpenImageFile(item.path);
    if (item.state == 3 || item.state == 4) {
        // The note is placed from the strip's cursor after the tile, but drawn
        // inside the tile: the tile is a child window and would cover anything
        // the strip draws under it.
        const ImGuiWindow* strip = ImGui::GetCurrentWindow()->ParentWindow;
        const float stripLeft = strip->Pos.x - strip->Scroll.x;
        const float next = ImGui::GetWindowPos().x + static_cast<float>(item.width) + ImGui::GetStyle().ItemSpacing.x;
        const int noteX = static_cast<int>(next - stripLeft) - item.width / 2 - 50;
        const int noteY = static_cast<int>(height / 2) - 5;
        ImGui::SetCursorScreenPos(ImVec2(stripLeft + static_cast<float>(noteX),
                                         strip->Pos.y - strip->Scroll.y + static_cast<float>(noteY)));
        // A tile's font scale multiplies the strip's.
        ImGui::SetWindowFontScale(kTileNoteScale);
        ImGui::TextUnformatted(item.state == 3 ? "Already exists" : "Completed");
        ImGui::SetWindowFontScale(1.0f);
    }
    ImGui::EndChild();
    ImGui::SameLine();
    cursorX = static_cast<unsigned>(ImGui::GetCursorPosX());
}

bool PhotoEngine::DrawBatchImageHeader(int index, BatchImage* item)
{
    const float top = ImGui::GetCursorPosY();
    bool deleted = false;
    const std::string table = "##null" + std::to_string(index);
    if (ImGui::BeginTable(table.c_str(), 2)) {
        const std::string one = "##one" + std::to_string(index);
        const std::string two = "##two" + std::to_string(index);
        // The two columns and the padding between them fill the tile's
        // width; without room for that padding the delete icon was cut off.
        const float between = 2.0f * ImGui::GetStyle().CellPadding.x;
        ImGui::TableSetupColumn(one.c_str(), ImGuiTableColumnFlags_WidthFixed,
                                std::max(1.0f, static_cast<float>(item->width) - kDeleteIconSize - between));
        ImGui::TableSetupColumn(two.c_str(), ImGuiTableColumnFlags_WidthFixed, kDeleteIconSize);
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::TextUnformatted(item->name.c_str());
        ImGui::TableSetColumnIndex(1);
        if (batchState == 2 || batchState == 4) {
            const std::string id = "##delete" + std::to_string(index);
            deleted = imgui_compat::ImageButton(id.c_str(), iconDelete,
                                                ImVec2(kDeleteIconSize, kDeleteIconSize),
                                                ImVec2(0, 0), ImVec2(1, 1), ImVec4(0, 0, 0, 0),
                                                ImVec4(1, 1, 1, 1), 0);
        }
        ImGui::EndTable();
    }
    ImGui::SetCursorPosY(top + kDeleteIconSize + ImGui::GetStyle().ItemSpacing.y);
    return deleted;
}

void PhotoEngine::ShowResolutionWasChangedQuestion()
{
    if (ImGui::Button(" Start over again ")) {
        {
            std::lock_guard<std::mutex> lock(batchMutex);
            for (const auto& item : batchImages)
                item->state = 0;
        }
        StartBatching();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button(" Resume ")) {
        StartBatching();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button(" Cancel the change ")) {
        *resolutionSelector = previousResolution;
        ImGui::CloseCurrentPopup();
    }
}
