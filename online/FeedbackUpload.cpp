#include "online/FeedbackUpload.h"

#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>

size_t AILayersWriteCallback(char* data, size_t size, size_t count, void* reply)
{
    const size_t bytes = size * count;
    if (data && reply && bytes > 0 && bytes <= kMaxReplyChunkBytes)
        static_cast<std::string*>(reply)->append(data, bytes);
    return bytes;
}

std::string hexUpper(const std::string& text)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(text.size() * 2);
    for (unsigned char c : text) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 0x0F]);
    }
    return hex;
}

namespace {

void addTextPart(curl_mime* mime, const char* name, const std::string& text)
{
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, name);
    curl_mime_data(part, text.data(), text.size());
}

// The service answers a short text. A reply that outgrows the largest chunk
// kept ends the transfer, which then fails, so a server that never stops
// cannot fill the memory or hold the editor.
size_t keepBoundedReply(char* data, size_t size, size_t count, void* reply)
{
    if (static_cast<std::string*>(reply)->size() + size * count > kMaxReplyChunkBytes)
        return 0;
    return AILayersWriteCallback(data, size, count, reply);
}

// Once the service's answer has begun, it must be whole within
// stallSeconds. The stall limit alone ends only a transfer that moves less
// than a byte a second: a server that dribbled its answer a byte every 0.9 s
// held the editor, which waits on the upload, for the day its 100000 bytes
// take. The clock starts with the answer's first byte, not when the last
// byte of the photo leaves, so that neither a slow line still carrying the
// photo out of the system's send buffer nor the service's own work on it
// counts.
struct AnswerClock {
    long stallSeconds = 0;
    bool begun = false;
    std::chrono::steady_clock::time_point begunAt;
};

int answerWithinLimit(void* clock, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
{
    auto* answer = static_cast<AnswerClock*>(clock);
    const auto now = std::chrono::steady_clock::now();
    if (!answer->begun && received > 0) {
        answer->begun = true;
        answer->begunAt = now;
    }
    return answer->begun && now - answer->begunAt > std::chrono::seconds(answer->stallSeconds) ? 1 : 0;
}

// A log line with its credentials hidden: the user information of any
// "scheme://user:password@host" and of a "user:password@host" that stands on
// its own (libcurl names a proxy taken from the environment in full, and
// takes one without a scheme as http), and the value of an authorization
// header.
std::string withoutCredentials(std::string line)
{
    constexpr const char* kHidden = "<hidden>";
    for (size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at + 1)) {
        // The user information runs back to the scheme's "://", a blank, a
        // quote or the start of the line; after any other '/' the '@' is in
        // a path.
        const size_t before = at == 0 ? std::string::npos : line.find_last_of("/ '\"\r\n", at - 1);
        const size_t start = before == std::string::npos ? 0 : before + 1;
        const bool afterScheme = before != std::string::npos && before >= 2 && line.compare(before - 2, 3, "://") == 0;
        const bool standsAlone = before == std::string::npos || line[before] != '/';
        const bool withPassword = line.find(':', start) < at;
        if (start < at && (afterScheme || (standsAlone && withPassword))) {
            line.replace(start, at - start, kHidden);
            at = start + std::strlen(kHidden);
        }
    }
    for (const char* header : {"Authorization:", "Proxy-Authorization:"}) {
        const size_t length = std::strlen(header);
        if (line.size() >= length && strncasecmp(line.c_str(), header, length) == 0) {
            const bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
            const bool lf = !crlf && !line.empty() && line.back() == '\n';
            line = line.substr(0, length) + " <hidden>" + (crlf ? "\r\n" : lf ? "\n" : "");
        }
    }
    return line;
}

// libcurl's verbose log on standard error, line by line as libcurl prints it
// ("* " notes, "> " headers sent, "< " headers received; no body bytes), but
// with credentials hidden, so that a proxy password never reaches a log.
int verboseLog(CURL*, curl_infotype type, char* data, size_t size, void*)
{
    const char* prefix = type == CURLINFO_TEXT         ? "* "
                         : type == CURLINFO_HEADER_OUT ? "> "
                         : type == CURLINFO_HEADER_IN  ? "< "
                                                       : nullptr;
    if (!prefix || !data)
        return 0;
    const std::string text(data, size);
    for (size_t start = 0; start < text.size();) {
        const size_t newline = text.find('\n', start);
        const size_t end = newline == std::string::npos ? text.size() : newline + 1;
        const std::string line = withoutCredentials(text.substr(start, end - start));
        std::fputs(prefix, stderr);
        std::fwrite(line.data(), 1, line.size(), stderr);
        start = end;
    }
    return 0;
}

}  // namespace

std::string postFeedbackForm(const std::string& url, const FeedbackForm& form, const std::string& caFile,
                             long stallSeconds)
{
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = curl_easy_init();
    if (!curl) {
        curl_global_cleanup();
        return "Failed1";
    }
    curl_mime* mime = curl_mime_init(curl);
    curl_mimepart* file = curl_mime_addpart(mime);
    curl_mime_name(file, "userfile");
    curl_mime_data(file, reinterpret_cast<const char*>(form.png.data()), form.png.size());
    curl_mime_filename(file, "data");
    curl_mime_type(file, "image/png");
    addTextPart(mime, "email", form.email);
    addTextPart(mime, "product", form.product);
    // No 100-continue handshake before the body.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");

    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keepBoundedReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &verboseLog);
    curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A silent peer ends the transfer: while connecting, and once connected,
    // when less than a byte a second moves for stallSeconds.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stallSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    AnswerClock answer;
    answer.stallSeconds = stallSeconds;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &answerWithinLimit);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &answer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // The form carries the user's photo and e-mail address: never in the
    // clear, never to another place than the one asked for.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    const CURLcode result = curl_easy_perform(curl);
    // Only a 2xx answer means the service took the photo. Any other (a
    // redirect, which is not followed, or an error such as the web server's
    // "413 Request Entity Too Large" for a large photo) did not, and its body
    // is an error page, not a text for the user's toast.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_global_cleanup();
    return result == CURLE_OK && status >= 200 && status < 300 ? reply : "Failed";
}
