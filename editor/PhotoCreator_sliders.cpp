// The product's two strength sliders in the editor's header line: the
// sensitivity and, when the network delivers a moles channel, the moles
// strength. Immediate-mode screen code, called once per frame.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "retouch/PhotoCreator.h"

void PhotoCreator::PutFirstSlider(int width)
{
    if (firstSliderLabel.empty())
        return;
    ImGui::SetNextItemWidth(static_cast<float>(width));
    if (StrengthSlider(defaultAlpha[0] * 100.0f))
        rerunRequested = 1;
    if (rerunRequested) {
        const float v = sliderValue / 100.0f;
        if (!(v == *alpha && sliderDragging)) {
            *alpha = v;
            sliderDragging = 1;
        }
    } else if (sliderDragging && !ImGui::IsItemActive()) {
        sliderDragging = 0;
        rerunRequested = 1;
    }
    DisableTranslate();
}

int PhotoCreator::PutSecondSlider()
{
    if (netOutputChannels.load() < 2)
        return 1;
    // The slider starts from the second strength a host may have set.
    if (!secondSliderDragging) {
        const float strength = std::isnan(*secondAlpha) ? 0.0f : std::clamp(*secondAlpha, 0.0f, 1.0f);
        molesValue = strength * 100.0f;
    }
    const std::string format = secondSliderLabel + ": %.0f";
    ImGui::SetNextItemWidth(static_cast<float>(static_cast<int>(ImGui::GetWindowWidth() / 5)));
    // A value typed in (Ctrl + click) stays within the slider's range too.
    bool changed = ImGui::SliderFloat("##secondalpha", &molesValue, 0.0f, secondAlphaMax, format.c_str(),
                                      ImGuiSliderFlags_AlwaysClamp);
    const bool active = ImGui::IsItemActive();
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0)) {
        // The double-click ends the drag: a press still held would set the
        // value under the pointer again in the next frames.
        ImGui::ClearActiveID();
        molesValue = defaultAlpha[1] * 100.0f;
        changed = true;
    }
    if (changed)
        rerunRequested = 1;
    DisableTranslate();
    if (active) {
        const float v = molesValue / 100.0f;
        if (v != *secondAlpha) {
            *secondAlpha = v;
            // Not forced: while a worker run is active it keeps the result to
            // itself; the re-run on release brings the repair.
            UpdateImage(true, nullptr, false);
        }
        secondSliderDragging = true;
        rerunRequested = 1;
    } else if (secondSliderDragging) {
        secondSliderDragging = false;
        rerunRequested = 1;
    }
    ImGui::SameLine();
    return 1;
}

int PhotoCreator::PutToHeader()
{
    PutSecondSlider();
    ImGui::SameLine();
    const float x = ImGui::GetCursorPosX();
    ImGui::Spacing();
    return x > ImGui::GetWindowWidth() / 4.5f ? 1 : 0;
}
