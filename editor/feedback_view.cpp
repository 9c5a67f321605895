// The feedback dialog: a user who is unhappy with the result sends the photo
// to the maker's service. The upload runs inside the frame and blocks it
// until the transfer ends.
#include <imgui.h>
#include <lodepng.h>

#include "engine/PhotoEngine.h"
#include "online/FeedbackUpload.h"
#include "online/MVDOnlineAPI.h"
#include "platform/settings.h"
#include "platform/web_page.h"

namespace {

constexpr long long kMaxFeedbackPixels = 36000000;
constexpr size_t kMaxFeedbackPngBytes = 41943040;  // 40 MiB

constexpr const char* kSendLabel = " Send photo ";
constexpr const char* kCloseLabel = "  Close  ";
constexpr const char* kLicenceLabel = "End-User License Agreement.";
constexpr const char* kAgreeingText = "By submitting the photo you are agreeing to our ";

const ImVec4 kBlue(0.023f, 0.388f, 0.858f, 0.97f);
const ImVec4 kBlueHovered(0.023f, 0.388f, 0.858f, 0.65f);
const ImVec4 kLinkBackground(0.1f, 0.1f, 0.1f, 1.0f);

// Maps a 0..1 channel value to a rounded byte. For example, 0.5 gives 128.0 and so 128, 1.0 gives
// 255.5 and is capped at 255, and values below 0 give 0.
unsigned char toByte(float v)
{
    const float scaled = v * 255.0f + 0.5f;
    // A NaN fails every comparison, so the negated test sends it to 0 together with negative
    // values.
    if (!(scaled >= 0.0f))  // also NaN
        return 0;
    if (scaled >= 255.0f)
        return 255;
    return static_cast<unsigned char>(scaled);
}

// The photo as an 8-bit RGB PNG; false when it cannot be encoded.
bool encodePhoto(const image_template<float>& photo, std::vector<unsigned char>& png)
{
    // Without pixel data, a positive size and at least three channels, the photo is refused, and
    // SendFeedbackPhoto reports "Encoding Failed".
    if (!photo.data || photo.width <= 0 || photo.height <= 0 || photo.channels < 3)
        return false;
    const size_t pixels = static_cast<size_t>(photo.width) * static_cast<size_t>(photo.height);
    const size_t channels = static_cast<size_t>(photo.channels);
    // Only the first three channels of each pixel are kept, read at the photo's own stride: with 4
    // channels, pixel i's red is at i*4. Any further channel is dropped.
    std::vector<unsigned char> rgb(pixels * 3);
    for (size_t i = 0; i < pixels; ++i)
        for (size_t c = 0; c < 3; ++c)
            rgb[i * 3 + c] = toByte(photo.data[i * channels + c]);
    // Both the raw input and the written PNG are declared 8-bit RGB, and auto_convert is off, so
    // lodepng keeps that colour type rather than choosing one. A result of 0 means success.
    lodepng::State state;
    state.info_raw.colortype = LCT_RGB;
    state.info_raw.bitdepth = 8;
    state.info_png.color.colortype = LCT_RGB;
    state.info_png.color.bitdepth = 8;
    state.encoder.auto_convert = 0;
    return lodepng::encode(png, rgb, static_cast<unsigned>(photo.width), static_cast<unsigned>(photo.height),
                           state) == 0;
}

}  // namespace

std::string PhotoEngine::FeedbackServiceAddress()
{
    // An empty stored host yields an empty address, which both callers read as being offline.
    const std::string host = serviceHostFrom(getFromReg(settingsSection, kOnlineHostKey, ""));
    return host.empty() ? std::string() : "https://" + host;
}

std::string PhotoEngine::SendFeedbackPhoto()
{
    const std::string service = FeedbackServiceAddress();
    // Without a service, the offline text becomes the result and is shown as an error toast.
    if (service.empty())
        return kFeedbackOfflineText;
    const std::string support =
        getFromReg(settingsSection, settings::kSupportEmailKey, settings::kSupportEmailDefault);

    FeedbackForm form;
    form.email = hexUpper(userEmail);
    form.product = settingsSection + " MacOS";
    const image_template<float>& photo = imageHandler.image;
    // The product is taken in long long so that two int sizes cannot overflow. The pixel limit is
    // checked before any buffer is built; the byte limit can only be checked after encoding.
    if (static_cast<long long>(photo.width) * photo.height > kMaxFeedbackPixels)
        return "Image is too big. Please, send it to our support email: " + support + ".";
    if (!encodePhoto(photo, form.png))
        return "Encoding Failed";
    if (form.png.size() > kMaxFeedbackPngBytes)
        return "Data is too big. Please, send it to our support email: " + support + ".";
    // The caller treats exactly "ok" as success and shows any other text as the error message.
    return postFeedbackForm(service + kSubmitImagePath, form, feedbackCaFile);
}

void PhotoEngine::ShowNotHappyButton()
{
    // The popup id is the button's title, so ShowNotHappyWindow must open the modal under the same
    // string.
    if (ImGui::Button(notHappyTitle.c_str()))
        ImGui::OpenPopup(notHappyTitle.c_str());
    ImGui::SameLine();
}

void PhotoEngine::ShowNotHappyWindow()
{
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize;
    // Centred in every frame, not only when it appears: it cannot be moved,
    // and after the window shrank its buttons lay outside it, where nothing
    // could close it while it blocked the editor.
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // The modal is drawn only while open, and EndPopup is called only after BeginPopupModal
    // succeeded.
    if (!ImGui::BeginPopupModal(notHappyTitle.c_str(), nullptr, flags))
        return;
    const ImGuiStyle& style = ImGui::GetStyle();
    if (headerTexture)
        ImGui::Image(headerTexture, ImVec2(758, 185), ImVec2(0, 0), ImVec2(1, 1), ImVec4(1, 1, 1, 1),
                     ImVec4(0, 0, 0, 0));
    ImGui::SetWindowFontScale(0.82f);
    ImGui::Text("For better result, you can change the portrait scale at the bottom left of the window.");
    ImGui::Text("If you are still unhappy with the result, please send us the photo so we could improve our "
                "neural net.");
    ImGui::Text("%s", kAgreeingText);

    // The button is placed right after the sentence, measured with one extra leading space. It is
    // then raised by half the inner spacing so its label sits on the text's line.
    ImGui::SameLine(ImGui::CalcTextSize((std::string(" ") + kAgreeingText).c_str()).x);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - style.ItemInnerSpacing.y / 2);
    // The same background for rest and hover makes the button read as a link in the text.
    ImGui::PushStyleColor(ImGuiCol_Button, kLinkBackground);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kLinkBackground);
    if (ImGui::Button(kLicenceLabel)) {
        const std::string service = FeedbackServiceAddress();
        if (service.empty())
            SetToast(30000, std::string(kLicenceOfflineText), settingsSection + " Error");
        else
            openWebPage(service + kLicencePagePath);
    }
    ImGui::PopStyleColor(2);
    DisableTranslate();
    ImGui::Spacing();
    ImGui::Spacing();

    // Send and Close are right-aligned: the window width minus both label widths, the two item
    // spacings and the window padding.
    ImGui::SameLine(ImGui::GetWindowWidth() - ImGui::CalcTextSize(kSendLabel).x - ImGui::CalcTextSize(kCloseLabel).x -
                    2 * style.ItemSpacing.x - style.DisplayWindowPadding.x);
    ImGui::PushStyleColor(ImGuiCol_Button, kBlue);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kBlueHovered);
    const bool send = ImGui::Button(kSendLabel);
    ImGui::PopStyleColor(2);
    if (send) {
        // The upload blocks this frame. The popup is closed whatever the outcome: a success toast
        // lasts 5 seconds, an error toast 30.
        const std::string result = SendFeedbackPhoto();
        ImGui::CloseCurrentPopup();
        if (result == "ok")
            SetToast(5000, std::string("Thank you!"), std::string("Your photo has been uploaded"));
        else
            SetToast(30000, result, settingsSection + " Error");
    }
    ImGui::SameLine();
    if (ImGui::Button(kCloseLabel))
        ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}
