// online: the client of the maker's online service. Endpoint discovery (one
// HTTPS request per client, 5-second limit, built-in addresses on any failure)
// and the client's on-disk cache (online/Cache.h).
//
// The discovery host is the product setting "onlineHost" (host or host:port);
// empty, the default, means offline: no request, the built-in addresses.
#pragma once

#include <cstddef>
#include <string>

#include "online/Cache.h"

enum MVDRequest : unsigned {
    RequestEndpoints = 0,
    RequestLogin = 1,
    RequestSubscriptionKey = 2,
    RequestBrowse = 3,
    RequestLoad = 4,
    RequestIcon = 5,
    RequestModelUpdate = 6,
    RequestFavorite = 7,
};

// Settings key of the discovery host, in the section given to the client.
inline constexpr const char* kOnlineHostKey = "onlineHost";
// Service host of the built-in addresses when no discovery host is set.
inline constexpr const char* kBuiltInServiceHost = "service.morvalinde.invalid";
// Largest discovery reply accepted.
inline constexpr size_t kMaxReplyBytes = 64 * 1024;
inline constexpr long kDiscoveryTimeoutMs = 5000;

// "host" or "host:port" of a service host setting (an "https://" in front is
// dropped); empty when the value is empty or holds anything that could change
// an address's meaning (paths, credentials, queries, blanks, other schemes).
std::string serviceHostFrom(std::string value);

class MVDOnlineAPI {
public:
    // caFile: certificate file the service's certificate must chain to; empty
    // means the system's certificate store.
    MVDOnlineAPI(std::string section, std::string userAgent, std::string prefix, std::string deviceId,
                 std::string caFile = "");
    ~MVDOnlineAPI();
    MVDOnlineAPI(const MVDOnlineAPI&) = delete;
    MVDOnlineAPI& operator=(const MVDOnlineAPI&) = delete;

    void initialize(std::string section, std::string userAgent, std::string prefix, std::string deviceId);
    // Asks the service for its addresses; any failure leaves the built-in ones,
    // and so does a reply without the icon address. An address the reply
    // leaves out, or gives as no string (null), keeps its built-in one.
    void getEndpoints();
    // Address of a request kind; empty for an unknown kind.
    std::string getEndpoint(MVDRequest kind);

    static size_t WriteCallback(char* data, size_t size, size_t count, void* text);
    static std::string getStringJsonValueByKey(std::string json, std::string key, std::string defaultValue);

    const std::string& applicationName() const { return application; }
    // Host the discovery request goes to; empty when offline.
    const std::string& discoveryHost() const { return host; }

    Cache cache;

private:
    void useBuiltInAddresses();
    std::string builtInAddress(MVDRequest kind) const;
    std::string& addressOf(MVDRequest kind);

    std::string application;
    std::string agent;
    std::string settingsSection;
    std::string device;
    std::string caFile;
    std::string host;
    bool initialised = false;

    std::string login, subscriptionKey, browse, load, favorite, icon, modelUpdate;
    std::string discoveryAddress;
};
