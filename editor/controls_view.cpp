// The editor's smaller controls: the default strength slider, the portrait
// scale selector with its automatic choice, the about button and the title.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "ailayers/AILayers.h"
#include "editor/imgui_compat.h"
#include "engine/PhotoEngine.h"
#include "platform/settings.h"

namespace {

constexpr float kIconSide = 24.0f;
constexpr int kScaleFramePadding = 2;
constexpr int kAboutToastMs = 60000;

const ImVec4 kScaleSelected(1.0f, 1.0f, 1.0f, 0.3f);
const ImVec4 kScaleNotSelected(0.2f, 0.2f, 0.2f, 0.6f);
const ImVec4 kWhite(1.0f, 1.0f, 1.0f, 1.0f);

struct ScaleButton {
    const char* id;
    const char* tooltip;
};
// The fixed scales, selection 1 to 3, each with the icon of the same index - 1.
const ScaleButton kScaleButtons[] = {
    {"##closeup", "Close-up portrait"},
    {"##halflength", "Half-length portrait"},
    {"##fulllength", "Full-length portrait"},
};

// A framed button showing an icon and a text after it, both vertically
// centred in the frame.
bool iconTextButton(const char* id, ImTextureID icon, const char* text, const ImVec4& background)
{
    const ImVec2 textSize = ImGui::CalcTextSize(text);
    const float padding = static_cast<float>(kScaleFramePadding);
    const float gap = 2.0f;
    const ImVec2 size(padding * 2.0f + kIconSide + gap + textSize.x,
                      padding * 2.0f + std::max(kIconSide, textSize.y));
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::PushStyleColor(ImGuiCol_Button, background);
    const bool pressed = ImGui::Button(id, size);
    ImGui::PopStyleColor();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const float iconTop = origin.y + (size.y - kIconSide) / 2.0f;
    if (icon)
        draw->AddImage(icon, ImVec2(origin.x + padding, iconTop),
                       ImVec2(origin.x + padding + kIconSide, iconTop + kIconSide));
    draw->AddText(ImVec2(origin.x + padding + kIconSide + gap, origin.y + (size.y - textSize.y) / 2.0f),
                  ImGui::GetColorU32(ImGuiCol_Text), text);
    return pressed;
}

}  // namespace

bool PhotoEngine::StrengthSlider(float resetValue)
{
    const std::string format = firstSliderLabel + ": %.0f";
    // A value typed in (Ctrl + click) stays within the slider's range too.
    bool changed = ImGui::SliderFloat("##alpha", &sliderValue, 0.0f, alphaMax, format.c_str(),
                                      ImGuiSliderFlags_AlwaysClamp);
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0)) {
        ImGui::ClearActiveID();  // the double-click ends the drag
        sliderValue = resetValue;
        changed = true;
    }
    return changed;
}

void PhotoEngine::PutFirstSlider(int width)
{
    if (firstSliderLabel.empty())
        return;
    ImGui::SetNextItemWidth(static_cast<float>(width));
    if (StrengthSlider(defaultAlpha[0] * 100.0f))
        rerunRequested = 1;
    if (rerunRequested) {
        const float value = sliderValue / 100.0f;
        if (*alpha != value)
            *alpha = value;
    }
    DisableTranslate();
}

int PhotoEngine::PutSecondSlider() { return 0; }

bool PhotoEngine::ShowResolutionSelector()
{
    ImGui::SameLine();
    ImGui::Spacing();
    if (!usesResolution)
        return false;
    return RadioFaceSize();
}

int PhotoEngine::AutoScaleIcon() const
{
    const float f = predictedFaceSize;
    if (f > 0.25f)
        return 0;
    if (static_cast<double>(f) > 0.14)
        return 1;
    if (static_cast<double>(f) > 0.001)
        return 2;
    return 3;  // no face found, no estimate, or not a number
}

bool PhotoEngine::RadioFaceSize()
{
    if (!resolutionQuestionOpen)
        previousResolution = *resolutionSelector;
    ImGui::SameLine();

    // Digit keys choose the model revision while the selector is on screen.
    SwitchModelRevision(imgui_compat::PressedDigit(8));

    bool pressed = false;
    const int selection = *resolutionSelector;
    if (iconTextButton("##autoscale", iconScale[AutoScaleIcon()], " Auto ",
                       selection == 0 ? kScaleSelected : kScaleNotSelected)) {
        *resolutionSelector = 0;
        pressed = true;
    }
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Automatic human scale detection");

    for (int i = 0; i < 3; ++i) {
        ImGui::SameLine();
        const bool selected = selection == i + 1;
        ImGui::PushStyleColor(ImGuiCol_Button, selected ? kScaleSelected : kScaleNotSelected);
        if (imgui_compat::ImageButton(kScaleButtons[i].id, iconScale[i], ImVec2(kIconSide, kIconSide),
                                      ImVec2(0, 0), ImVec2(1, 1), ImVec4(0, 0, 0, 0), kWhite,
                                      kScaleFramePadding)) {
            *resolutionSelector = i + 1;
            pressed = true;
        }
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", kScaleButtons[i].tooltip);
    }

    // The stored percentage is read every frame, so a change made in the
    // settings file while the window is open restarts processing too.
    scalePercentage = static_cast<float>(
        getFromRegInt(settingsSection, "scaleFactor", settings::kScaleFactorDefault,
                      settings::kScaleFactorMin, settings::kScaleFactorMax));
    const int factor = CalcNetDownscaleK(netSize);
    // A press restarts processing only when the network would see the photo
    // at another scale, or a revision was chosen since the model was loaded.
    bool changed = pressed && (downscaleK != factor || modelRevision != revisionInUse);
    changed = changed || scalePercentage != previousScalePercentage;
    previousScalePercentage = scalePercentage;
    downscaleK = factor;
    return changed;
}

int PhotoEngine::LiveIcons() { return 0; }

void PhotoEngine::ShowSettings() {}

void PhotoEngine::RenderLoginDialog()
{
    if (!ImGui::Button("  About  "))
        return;
    ImGui::ClearAllNotifications();
    SetToast(kAboutToastMs, productName + versionSuffix + "\nDevice used:\n" + GetAboutMessage(),
             "About this software");
}

std::string PhotoEngine::GetAboutMessage()
{
    // While the networks load the fronts belong to their loader.
    const bool loaded = !NetworksLoading();
    AILayers* first = !loaded || aiLayers.empty() ? nullptr : aiLayers[0];
    char engineText[1024] = "No data";
    if (first) {
        int deviceCount = 0;
        first->getNNEngineInformation(title.c_str(), engineText, &deviceCount);
        engineText[sizeof(engineText) - 1] = '\0';
    }
    const size_t modelBytes = !loaded || modelData.empty() ? 0 : modelData[0].size();
    const std::string modelText = first ? first->getModelInformation(title.c_str(), 0) : "No data";
    return std::string(engineText) + "\n\n" + "Model memory: <" + std::to_string(modelBytes) +
           "> (" + modelText + ")\n" + "GUI GPU disable <" +
           getFromReg(settingsSection, "DISABLE_GPU", "0") + ">\nGPU device index <" +
           getFromReg(settingsSection, "ailayersFlags", "0") + ">\n";
}

std::string PhotoEngine::GetTitle()
{
    // A photo from a host has no file: the title then ends with the blank.
    const size_t slash = currentPath.find_last_of('/');
    const std::string fileName = slash == std::string::npos ? currentPath : currentPath.substr(slash + 1);
    return productName + versionSuffix + " " + fileName;
}
