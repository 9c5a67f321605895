#include "online/MVDOnlineAPI.h"

#include <curl/curl.h>

#include <cctype>

#include "platform/settings.h"

namespace {

constexpr const char* kScheme = "https://";

struct Member {
    const char* name;
    const char* defaultPath;
};

// Reply members and built-in paths, in the order of the address fields.
constexpr Member kMembers[] = {
    {"lutlogin", "/lutlogin.php"},           {"getsubscriptionkey", "/getsubscriptionkey.php"},
    {"lutbrowse", "/lutbrowse.php"},         {"lutload", "/lutload.php"},
    {"lutfavorite", "/lutfavorite.php"},     {"luticon", "/luticon.php"},
    {"modelupdate", "/modelupdate.php"},
};

// Index into kMembers of each request kind (kind 0 is discovery).
constexpr int kMemberOfKind[8] = {-1, 0, 1, 2, 3, 5, 6, 4};

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// True when the reply gives the member a string, the form of every address;
// a member the reply lacks, or gives as null, a number or the like, names no
// address (read as a bare value, it would run on over the members after it).
bool isStringMember(const std::string& reply, const std::string& name)
{
    const std::string pattern = "\"" + name + "\":";
    size_t p = reply.find(pattern);
    if (p == std::string::npos)
        return false;
    p += pattern.size();
    if (p < reply.size() && reply[p] == ' ')
        ++p;
    return p < reply.size() && reply[p] == '"';
}

}  // namespace

std::string serviceHostFrom(std::string value)
{
    if (startsWith(value, kScheme))
        value = value.substr(std::string(kScheme).size());
    if (value.empty())
        return {};
    for (char c : value) {
        const bool allowed = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
                             c == '[' || c == ']';
        if (!allowed)
            return {};
    }
    return value;
}

MVDOnlineAPI::MVDOnlineAPI(std::string section, std::string userAgent, std::string prefix, std::string deviceId,
                           std::string caFile)
    : caFile(std::move(caFile))
{
    curl_global_init(CURL_GLOBAL_ALL);
    initialize(std::move(section), std::move(userAgent), std::move(prefix), std::move(deviceId));
}

MVDOnlineAPI::~MVDOnlineAPI()
{
    curl_global_cleanup();
}

void MVDOnlineAPI::initialize(std::string section, std::string userAgent, std::string, std::string deviceId)
{
    if (initialised)
        return;
    initialised = true;
    agent = userAgent;
    settingsSection = section;
    device = deviceId;
    application = userAgent;
    for (char& c : application)
        if (c == ' ')
            c = '+';
    host = serviceHostFrom(getFromReg(settingsSection, kOnlineHostKey, ""));
    discoveryAddress = std::string(kScheme) + (host.empty() ? kBuiltInServiceHost : host) + "/getendpoints.php";
    getEndpoints();
}

std::string MVDOnlineAPI::builtInAddress(MVDRequest kind) const
{
    const int member = kMemberOfKind[kind];
    return std::string(kScheme) + (host.empty() ? kBuiltInServiceHost : host) + kMembers[member].defaultPath;
}

std::string& MVDOnlineAPI::addressOf(MVDRequest kind)
{
    std::string* fields[7] = {&login, &subscriptionKey, &browse, &load, &favorite, &icon, &modelUpdate};
    if (kind == RequestEndpoints)
        return discoveryAddress;
    return *fields[kMemberOfKind[kind]];
}

void MVDOnlineAPI::useBuiltInAddresses()
{
    for (unsigned kind = RequestLogin; kind <= RequestFavorite; ++kind)
        addressOf(static_cast<MVDRequest>(kind)) = builtInAddress(static_cast<MVDRequest>(kind));
}

size_t MVDOnlineAPI::WriteCallback(char* data, size_t size, size_t count, void* text)
{
    auto* reply = static_cast<std::string*>(text);
    const size_t bytes = size * count;
    // A reply larger than any endpoint list ends the transfer.
    if (reply->size() + bytes > kMaxReplyBytes)
        return 0;
    reply->append(data, bytes);
    return bytes;
}

void MVDOnlineAPI::getEndpoints()
{
    if (host.empty()) {
        useBuiltInAddresses();
        return;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        useBuiltInAddresses();
        return;
    }
    const std::string url = getEndpoint(RequestEndpoints) + "?application=" + application + "&deviceid=" + device +
                            "&json=1";
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kDiscoveryTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &MVDOnlineAPI::WriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK || status != 200)
        reply.clear();

    if (!reply.empty()) {
        for (unsigned kind = RequestLogin; kind <= RequestFavorite; ++kind) {
            const char* name = kMembers[kMemberOfKind[kind]].name;
            addressOf(static_cast<MVDRequest>(kind)) =
                isStringMember(reply, name) ? getStringJsonValueByKey(reply, name, "") : "";
        }
    }
    if (reply.empty() || icon.empty()) {
        useBuiltInAddresses();
        return;
    }
    // A reply that lists the icon address but not every other keeps the
    // built-in address of each one it leaves out.
    for (unsigned kind = RequestLogin; kind <= RequestFavorite; ++kind) {
        std::string& address = addressOf(static_cast<MVDRequest>(kind));
        if (address.empty())
            address = builtInAddress(static_cast<MVDRequest>(kind));
    }
}

std::string MVDOnlineAPI::getEndpoint(MVDRequest kind)
{
    if (kind > RequestFavorite)
        return {};
    const std::string address = addressOf(kind);
    if (address.empty() || startsWith(address, kScheme))
        return address;
    // Only HTTPS is spoken: an address with another scheme is not used.
    if (address.find("://") != std::string::npos)
        return kind == RequestEndpoints ? discoveryAddress : builtInAddress(kind);
    return kScheme + address;
}

std::string MVDOnlineAPI::getStringJsonValueByKey(std::string json, std::string key, std::string defaultValue)
{
    const std::string pattern = "\"" + key + "\":";
    size_t p = json.find(pattern);
    if (p == std::string::npos)
        return defaultValue;
    p += pattern.size();
    if (p < json.size() && json[p] == ' ')
        ++p;
    if (p < json.size() && json[p] == '"') {
        const size_t end = json.find('"', p + 1);
        if (end == std::string::npos)
            return defaultValue;
        std::string value = json.substr(p + 1, end - p - 1);
        for (size_t at = value.find("\\/"); at != std::string::npos; at = value.find("\\/", at + 1))
            value.replace(at, 2, "/");
        return value;
    }
    const size_t end = json.find('}', p);
    return json.substr(p, end == std::string::npos ? std::string::npos : end - p);
}
