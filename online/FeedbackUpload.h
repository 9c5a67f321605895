// The feedback upload: the photo a user is unhappy with, posted to the
// service's submission address as a multipart form over HTTPS.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Path of the submission address and of the licence agreement page on the
// service host.
inline constexpr const char* kSubmitImagePath = "/submitimage.php";
inline constexpr const char* kLicencePagePath = "/EULA.html";
// Largest reply chunk kept; a larger one is accepted but dropped, so a long
// reply can never read as a short answer.
inline constexpr size_t kMaxReplyChunkBytes = 100000;
// Seconds without a byte moving after which an upload is given up. The
// transfer has no overall limit (a large photo on a slow line may take long),
// but the editor waits on it, so a server or network path that has gone
// silent must not hold the window for ever. It is also the longest the
// service's answer may take from its first byte to its last.
inline constexpr long kFeedbackStallSeconds = 30;

// Body receiver of the upload: appends the n = size * count bytes to the
// std::string at reply when data and reply are given and 0 < n <= 100000;
// returns n in every case.
size_t AILayersWriteCallback(char* data, size_t size, size_t count, void* reply);

// The form's fields, in the order they are sent.
struct FeedbackForm {
    std::vector<unsigned char> png;  // "userfile": a file "data" of type image/png
    std::string email;               // "email": already hexadecimal
    std::string product;             // "product"
};

// Posts the form to url (HTTPS only, certificate and host verified against
// caFile, or the system's store when empty; no redirect, no overall time
// limit, but a connection or transfer that stalls for stallSeconds fails, and
// so does an answer not whole stallSeconds after its first byte).
// libcurl's verbose log goes to standard error with credentials hidden.
// Result: the reply body of a 2xx answer; "Failed1" when no transfer handle
// could be made; "Failed" when the transfer failed or the service answered
// with another status (its body is not returned).
std::string postFeedbackForm(const std::string& url, const FeedbackForm& form, const std::string& caFile,
                             long stallSeconds = kFeedbackStallSeconds);

// Each byte of text as two uppercase hexadecimal digits, high digit first.
std::string hexUpper(const std::string& text);
