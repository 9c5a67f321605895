// The feedback dialog against a local HTTPS service on 127.0.0.1: what the
// form carries, how the reply decides the toast, and when nothing is sent.
#include <gtest/gtest.h>
#include <lodepng.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/PhotoEngine.h"
#include "online/MVDOnlineAPI.h"
#include "platform/settings.h"
#include "tests/editor/headless_imgui.h"
#include "tests/online/local_https_server.h"
#include "tests/support/temp_home.h"

namespace {

using velk_test::Certificate;
using velk_test::LocalServer;

constexpr const char* kSection = settings::kProductSection;
constexpr const char* kPopup = " Not happy? ";
constexpr const char* kRoot = "##MainWindow";

struct FormPart {
    std::string headers, content;
};

// The parts of a multipart/form-data body, in order.
std::vector<FormPart> partsOf(const std::string& body)
{
    // The first line of the body is the boundary line, two dashes followed by the boundary.
    // Without a CRLF there is no such line, so nothing is split.
    const size_t firstLine = body.find("\r\n");
    if (firstLine == std::string::npos)
        return {};
    // Every later boundary is preceded by a CRLF that belongs to the delimiter and not to the part
    // before it. Searching for CRLF plus the first line therefore leaves each part's content, such
    // as the PNG bytes, exactly as sent.
    const std::string delimiter = "\r\n" + body.substr(0, firstLine);
    std::vector<FormPart> parts;
    for (size_t at = firstLine + 2;;) {
        const size_t end = body.find(delimiter, at);
        if (end == std::string::npos)
            break;
        const std::string chunk = body.substr(at, end - at);
        // A chunk without a blank line has no header/content split. Parsing stops there and
        // returns only the parts found so far.
        const size_t split = chunk.find("\r\n\r\n");
        if (split == std::string::npos)
            break;
        parts.push_back({chunk.substr(0, split), chunk.substr(split + 4)});
        at = end + delimiter.size();
        // Two dashes after a delimiter mark the closing boundary; otherwise a CRLF follows and is
        // skipped. Example: "--B\r\nH\r\n\r\nX\r\n--B--" gives delimiter "\r\n--B" and end at 11,
        // so the one part has headers "H" and content "X"; at becomes 16, where "--" ends the
        // loop.
        if (body.compare(at, 2, "--") == 0)
            break;
        at += 2;
    }
    return parts;
}

// Each test gets a fresh temporary folder, a certificate made in it, and an engine that reads
// settings from kSection and trusts that certificate. The fixture's photo starts as 2 x 1 RGB.
class FeedbackDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Proxy variables are removed so the upload connects straight to the local server and not
        // through a proxy taken from the environment.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        // Toasts live in ImGui's global list, so they are cleared before and after each test; the
        // counts then only see this test's toasts.
        ImGui::ClearAllNotifications();
        folder = velk_test::makeTempDir("feedback");
        certificate = velk_test::makeCertificate(folder);
        engine.settingsSection = kSection;
        // Without this file the upload fails, as the case with an empty CA file in
        // AnyOtherReplyOrFailureIsAnErrorToast shows.
        engine.feedbackCaFile = certificate.cert;
        setPhoto(2, 1, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
    }
    void TearDown() override { ImGui::ClearAllNotifications(); }

    void setPhoto(int width, int height, const std::vector<float>& rgb)
    {
        image_template<float>& photo = engine.imageHandler.image;
        // An ASSERT in a void helper only returns from the helper; the test itself goes on.
        ASSERT_TRUE(photo.allocate(width, height, 3));
        // Copies rgb.size() floats unchecked, so the caller passes exactly width * height * 3
        // values.
        std::copy(rgb.begin(), rgb.end(), photo.data);
    }
    void frame()
    {
        // Both the button and the dialog are submitted every frame inside the root window. Popup
        // state therefore carries from one frame to the next.
        ui.frame([this] {
            ImGui::Begin(kRoot);
            engine.ShowNotHappyButton();
            engine.ShowNotHappyWindow();
            ImGui::End();
        });
    }
    // Presses the button `label` of the window drawn in the last frame, as a
    // click would, in the next frame.
    void press(const char* window, const char* label)
    {
        ImGuiWindow* drawn = HeadlessImGui::drawn(window);
        ASSERT_TRUE(drawn) << window;
        // ActivateItem only queues the activation. ImGui applies it when the item is submitted,
        // which is why the next frame() follows.
        ImGui::ActivateItem(drawn->GetID(label));
        frame();
    }
    void openDialog()
    {
        // press() looks the root window up by what the last frame drew, so the root is drawn once
        // first. The frame after the press lets the opened popup be drawn.
        frame();
        press(kRoot, kPopup);
        frame();
        ASSERT_TRUE(HeadlessImGui::drawn(kPopup));
    }
    // Presses " Send photo " and returns the one toast it left.
    ImGuiToast sendFromDialog()
    {
        openDialog();
        press(kPopup, " Send photo ");
        frame();
        EXPECT_FALSE(HeadlessImGui::drawn(kPopup));  // closed after every send
        // The snapshot is taken before the list is cleared. On an empty list a default toast is
        // returned, so back() is never called on nothing.
        const auto toasts = ImGui::notifications().snapshot();
        EXPECT_EQ(toasts.size(), 1u);
        ImGui::ClearAllNotifications();
        return toasts.empty() ? ImGuiToast{} : toasts.back();
    }
    // Writes the host under the section the engine reads. An empty host counts as offline, as the
    // last two tests show.
    void useService(const std::string& host) { setToReg(kSection, kOnlineHostKey, host); }

    HeadlessImGui ui{1000.0f, 800.0f};
    PhotoEngine engine;
    std::string folder;
    Certificate certificate;
};

TEST_F(FeedbackDialog, FormCarriesPhotoEmailAndProductInOrder)
{
    // The expected bytes pair with these floats: values below 0 and NaN give 0, values above 1
    // give 255, and the rest are scaled by 255 and rounded. For example 0.5 × 255 = 127.5 gives
    // 128, and 0.998 × 255 = 254.49 gives 254.
    const float nan = std::nanf("");
    // 2 x 2, rows top to bottom, R G B per pixel.
    setPhoto(2, 2, {1.2f, -0.1f, 0.5f, 0.0f, 1.0f, 0.2f, nan, 0.998f, 0.001f, 0.25f, 0.75f, -5.0f});
    const std::vector<unsigned char> expectedBytes = {255, 0, 128, 0, 255, 51, 0, 254, 0, 64, 191, 0};
    engine.userEmail = "abc";
    // The server replies according to the behaviour name given. A port above 0 means it started
    // and listens.
    LocalServer server(certificate, "upload-ok", folder);
    ASSERT_GT(server.port, 0);
    useService(server.host());

    const ImGuiToast toast = sendFromDialog();
    EXPECT_STREQ(toast.content, "Thank you!");
    EXPECT_STREQ(toast.title, "Your photo has been uploaded");
    // A success toast goes away after 5000 ms, while the error toasts below stay for 30000 ms.
    EXPECT_EQ(toast.dismissTime, 5000);

    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "/submitimage.php\t\t");
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(server.uploadType().rfind("multipart/form-data; boundary=", 0), 0u) << server.uploadType();
    const std::vector<FormPart> parts = partsOf(server.uploadBody());
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_NE(parts[0].headers.find("Content-Disposition: form-data; name=\"userfile\"; filename=\"data\""),
              std::string::npos) << parts[0].headers;
    EXPECT_NE(parts[0].headers.find("Content-Type: image/png"), std::string::npos) << parts[0].headers;
    EXPECT_EQ(parts[1].headers, "Content-Disposition: form-data; name=\"email\"");
    EXPECT_EQ(parts[1].content, "616263");
    EXPECT_EQ(parts[2].headers, "Content-Disposition: form-data; name=\"product\"");
    EXPECT_EQ(parts[2].content, "Morvalinde Velk MacOS");

    // Setting info_raw to LCT_RGB asks lodepng for 8-bit RGB output. info_png then reports what
    // the file itself stored, which is checked to be 8-bit RGB without alpha.
    lodepng::State state;
    state.info_raw.colortype = LCT_RGB;
    std::vector<unsigned char> decoded;
    unsigned width = 0, height = 0;
    ASSERT_EQ(lodepng::decode(decoded, width, height, state,
                              reinterpret_cast<const unsigned char*>(parts[0].content.data()),
                              parts[0].content.size()),
              0u);
    EXPECT_EQ(state.info_png.color.colortype, LCT_RGB);
    EXPECT_EQ(state.info_png.color.bitdepth, 8u);
    EXPECT_EQ(width, 2u);
    EXPECT_EQ(height, 2u);
    EXPECT_EQ(decoded, expectedBytes);
}

TEST_F(FeedbackDialog, LargeFormGoesWithoutAContinueHandshake)
{
    // A noisy photo whose PNG passes the size above which the transfer library
    // would otherwise ask the server for "100 Continue" first.
    const int side = 700;
    std::vector<float> noise(static_cast<size_t>(side) * side * 3);
    unsigned state = 12345;
    for (float& v : noise) {
        // A linear congruential step from a fixed seed gives the same photo on every run. Bits 16
        // to 23 give 0 to 255, which is then divided by 255.
        state = state * 1103515245u + 12345u;
        v = static_cast<float>((state >> 16) & 0xFF) / 255.0f;
    }
    setPhoto(side, side, noise);
    LocalServer server(certificate, "upload-ok", folder);
    ASSERT_GT(server.port, 0);
    useService(server.host());
    // Sends without the dialog; the call returns the reply body, here "ok".
    EXPECT_EQ(engine.SendFeedbackPhoto(), "ok");
    const std::vector<FormPart> parts = partsOf(server.uploadBody());
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_GT(parts[0].content.size(), 1024u * 1024u);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "/submitimage.php\t\t");
}

TEST_F(FeedbackDialog, EmailIsSentAsUppercaseHex)
{
    struct Case {
        std::string email, hex;
    };
    // Each byte of the email becomes two uppercase hex digits, including control and high bytes
    // such as 0x01 and 0xAB. The empty email gives an empty field, not a missing part.
    const Case cases[] = {{"", ""}, {"abc", "616263"}, {"\x01\xab z@", "01AB207A40"}};
    LocalServer server(certificate, "upload-ok", folder);
    ASSERT_GT(server.port, 0);
    useService(server.host());
    for (const Case& c : cases) {
        engine.userEmail = c.email;
        EXPECT_EQ(engine.SendFeedbackPhoto(), "ok");
        const std::vector<FormPart> parts = partsOf(server.uploadBody());
        ASSERT_EQ(parts.size(), 3u) << c.hex;
        EXPECT_EQ(parts[1].content, c.hex);
    }
}

TEST_F(FeedbackDialog, AnyOtherReplyOrFailureIsAnErrorToast)
{
    LocalServer newline(certificate, "upload-ok-newline", folder);
    ASSERT_GT(newline.port, 0);
    LocalServer endless(certificate, "upload-endless", folder);
    ASSERT_GT(endless.port, 0);
    // Answers that did not take the photo, whatever their body says.
    LocalServer tooLarge(certificate, "upload-too-large", folder);
    ASSERT_GT(tooLarge.port, 0);
    LocalServer errorOk(certificate, "upload-error-ok", folder);
    ASSERT_GT(errorOk.port, 0);
    LocalServer redirectOk(certificate, "upload-redirect-ok", folder);
    ASSERT_GT(redirectOk.port, 0);
    // A port with nothing listening, so the connection itself fails.
    const std::string closed = "127.0.0.1:" + std::to_string(velk_test::closedPort());
    struct Case {
        std::string host, caFile, content;
    };
    const Case cases[] = {
        {newline.host(), certificate.cert, "ok\n"},  // the reply must be exactly "ok"
        {endless.host(), certificate.cert, "Failed"},
        {closed, certificate.cert, "Failed"},
        {newline.host(), "", "Failed"},  // the test certificate is not in the system's store
        {tooLarge.host(), certificate.cert, "Failed"},  // not its HTML page
        {errorOk.host(), certificate.cert, "Failed"},
        {redirectOk.host(), certificate.cert, "Failed"},
    };
    for (const Case& c : cases) {
        // Adds the host and CA file to every failure reported in this iteration.
        SCOPED_TRACE(c.host + " " + c.caFile);
        useService(c.host);
        // An empty CA file leaves only the system's store to verify the certificate.
        engine.feedbackCaFile = c.caFile;
        const ImGuiToast toast = sendFromDialog();
        EXPECT_STREQ(toast.content, c.content.c_str());
        EXPECT_STREQ(toast.title, "Morvalinde Velk Error");
        EXPECT_EQ(toast.dismissTime, 30000);
    }
    EXPECT_EQ(newline.requests().size(), 1u);  // the untrusted transfer never got through
    EXPECT_EQ(redirectOk.requests().size(), 1u);   // the redirect was not followed
}

TEST_F(FeedbackDialog, NothingLeavesWithoutAServiceOrWithATooBigPhoto)
{
    LocalServer server(certificate, "upload-ok", folder);
    ASSERT_GT(server.port, 0);
    struct Case {
        std::string host;
        int width, height;
        std::string support;  // empty: the default
        std::string content;
    };
    const std::string tooBig = "Image is too big. Please, send it to our support email: ";
    // The cases are no host, a plain-http host, and a 6000 x 6001 photo with the default and then
    // a custom support email. The support address chosen ends the refusal text.
    const Case cases[] = {
        {"", 2, 1, "", PhotoEngine::kFeedbackOfflineText},
        {"http://" + server.host(), 2, 1, "", PhotoEngine::kFeedbackOfflineText},  // never in the clear
        {server.host(), 6000, 6001, "", tooBig + "support@morvalinde.invalid."},
        {server.host(), 6000, 6001, "help@127.0.0.1", tooBig + "help@127.0.0.1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        useService(c.host);
        setToReg(kSection, settings::kSupportEmailKey, c.support.empty() ? settings::kSupportEmailDefault : c.support);
        // Only the size is read before the refusal: the storage stays 2 x 1.
        image_template<float>& photo = engine.imageHandler.image;
        photo.width = c.width;
        photo.height = c.height;
        const ImGuiToast toast = sendFromDialog();
        // Restored right after the send, so the size agrees with the 2 x 1 storage again before
        // the next case and teardown.
        photo.width = 2;
        photo.height = 1;
        EXPECT_STREQ(toast.content, c.content.c_str());
        EXPECT_STREQ(toast.title, "Morvalinde Velk Error");
    }
    // None of the four refusals reached the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(FeedbackDialog, CloseSendsNothing)
{
    LocalServer server(certificate, "upload-ok", folder);
    ASSERT_GT(server.port, 0);
    useService(server.host());
    openDialog();
    // Button IDs come from the exact label, spaces included.
    press(kPopup, "  Close  ");
    frame();
    EXPECT_FALSE(HeadlessImGui::drawn(kPopup));
    EXPECT_EQ(ImGui::notifications().size(), 0u);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(FeedbackDialog, LicenceLinkOpensTheServicePage)
{
    // A stand-in opener on PATH records the address it is given.
    const std::string record = folder + "/opened";
    const std::string opener = folder + "/xdg-open";
    // The script writes its arguments to a .tmp file and then renames it. The polling loop
    // therefore never reads a half-written record.
    velk_test::writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"" + record + "\"\n");
    chmod(opener.c_str(), 0700);
    // getenv returns null when PATH is unset, so an empty string is kept instead.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The folder goes first on PATH, so the opener the engine starts is the script written above.
    setenv("PATH", (folder + ":" + oldPath).c_str(), 1);

    useService("127.0.0.1:8443");
    openDialog();
    press(kPopup, "End-User License Agreement.");
    std::string opened;
    // The opener runs as a separate process, so the test polls for up to 400 × 25 ms = 10 s.
    for (int i = 0; i < 400 && opened.empty(); ++i) {
        opened = velk_test::readFile(record);
        if (opened.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The link is built from the service host set above, with https in front.
    EXPECT_EQ(opened, "https://127.0.0.1:8443/EULA.html\n");
    EXPECT_TRUE(HeadlessImGui::drawn(kPopup));  // the dialog stays open

    useService("");  // offline: nothing to open, the user is told
    // The record is removed, so the final readFile proves that nothing was opened while offline.
    std::remove(record.c_str());
    press(kPopup, "End-User License Agreement.");
    const auto toasts = ImGui::notifications().snapshot();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_STREQ(toasts[0].content, PhotoEngine::kLicenceOfflineText);
    // PATH is restored before the last check, for the tests that follow.
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(velk_test::readFile(record), "");
}

}  // namespace

// The window made smaller (to its least size, say) while the dialog is open:
// the dialog, which cannot be moved, stays inside it, so " Send photo " and
// "  Close  " can still be pressed; nothing else can while it is open.
TEST_F(FeedbackDialog, StaysInsideTheWindowWhenTheWindowShrinks)
{
    engine.headerTexture = reinterpret_cast<void*>(1);  // the header's 758 x 185 points
    ImGuiIO& io = ImGui::GetIO();
    // The dialog opens on a 1280 x 860 display, which then shrinks to 800 x 600. The two frames
    // let the popup take its new place before its four edges are checked.
    io.DisplaySize = ImVec2(1280.0f, 860.0f);
    openDialog();
    io.DisplaySize = ImVec2(800.0f, 600.0f);
    frame();
    frame();
    const ImGuiWindow* dialog = HeadlessImGui::drawn(kPopup);
    ASSERT_TRUE(dialog);
    EXPECT_GE(dialog->Pos.x, 0.0f);
    EXPECT_GE(dialog->Pos.y, 0.0f);
    EXPECT_LE(dialog->Pos.x + dialog->Size.x, 800.0f);
    EXPECT_LE(dialog->Pos.y + dialog->Size.y, 600.0f);
    // Close still works after the shrink, which is what keeping the dialog inside the window is
    // for.
    press(kPopup, "  Close  ");
    frame();
    EXPECT_FALSE(HeadlessImGui::drawn(kPopup));
    engine.headerTexture = nullptr;
}
