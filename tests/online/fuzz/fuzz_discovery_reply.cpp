// libFuzzer target over the discovery reply's member lookup: any reply text
// and member name give an answer without a fault, and a plain string member
// of a well-formed reply is found as written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "online/MVDOnlineAPI.h"

// Input: the member name up to the first newline, then the reply.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find('\n');
    const std::string key = cut == std::string::npos ? "luticon" : all.substr(0, cut);
    const std::string reply = cut == std::string::npos ? all : all.substr(cut + 1);
    for (const char* member : {"lutlogin", "getsubscriptionkey", "lutbrowse", "lutload", "lutfavorite", "luticon",
                               "modelupdate"})
        MVDOnlineAPI::getStringJsonValueByKey(reply, member, "");
    MVDOnlineAPI::getStringJsonValueByKey(reply, key, "default");
    serviceHostFrom(reply);

    // The reply's text as the value of a member in a reply of its own.
    if (reply.find('"') == std::string::npos && reply.find('\\') == std::string::npos &&
        key.find('"') == std::string::npos && !key.empty()) {
        const std::string wrapped = "{\"" + key + "\":\"" + reply + "\"}";
        if (MVDOnlineAPI::getStringJsonValueByKey(wrapped, key, "default") != reply) {
            std::fprintf(stderr, "member not found as written\n");
            __builtin_trap();
        }
    }
    return 0;
}
