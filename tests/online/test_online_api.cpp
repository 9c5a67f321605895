// Endpoint discovery against a real HTTPS server on 127.0.0.1 (Python's
// http.server with a certificate made here), and the parsing rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "online/MVDOnlineAPI.h"
#include "platform/settings.h"
#include "tests/online/local_https_server.h"
#include "tests/support/temp_home.h"

namespace {

using velk_test::Certificate;
using velk_test::LocalServer;
using velk_test::closedPort;
using velk_test::makeCertificate;

constexpr const char* kSection = "Morvalinde Velk";
constexpr const char* kAgent = "Morvalinde Velk";
// The application name has its space written as '+', and json=1 is asked for.
constexpr const char* kExpectedPath = "/getendpoints.php?application=Morvalinde+Velk&deviceid=DEMO&json=1";

struct Addresses {
    std::string login, key, browse, load, icon, model, favorite;
};

Addresses addressesOf(MVDOnlineAPI& api)
{
    // One getEndpoint call per request kind, seven in all, in the order of the Addresses fields.
    return {api.getEndpoint(RequestLogin), api.getEndpoint(RequestSubscriptionKey), api.getEndpoint(RequestBrowse),
            api.getEndpoint(RequestLoad),  api.getEndpoint(RequestIcon),            api.getEndpoint(RequestModelUpdate),
            api.getEndpoint(RequestFavorite)};
}

Addresses builtIn(const std::string& host)
{
    // The fallback addresses use whichever host is given: the built-in service host when no
    // discovery host is set, or the discovery host itself when discovery fails.
    const std::string h = "https://" + host;
    return {h + "/lutlogin.php", h + "/getsubscriptionkey.php", h + "/lutbrowse.php", h + "/lutload.php",
            h + "/luticon.php",  h + "/modelupdate.php",        h + "/lutfavorite.php"};
}

void expectAddresses(const Addresses& got, const Addresses& want)
{
    EXPECT_EQ(got.login, want.login);
    EXPECT_EQ(got.key, want.key);
    EXPECT_EQ(got.browse, want.browse);
    EXPECT_EQ(got.load, want.load);
    EXPECT_EQ(got.icon, want.icon);
    EXPECT_EQ(got.model, want.model);
    EXPECT_EQ(got.favorite, want.favorite);
}

// Each test gets its own folder and a freshly made certificate, and proxy variables are cleared
// first.
class OnlineDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Nothing may leave this machine through a proxy.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        folder = velk_test::makeTempDir("online");
        certificate = makeCertificate(folder);
    }
    std::string folder;
    Certificate certificate;
};

TEST(OnlineJson, StringValueByKey)
{
    struct Case {
        const char* json;
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"a":"x","b":"y"})", "b", "y"},
        {R"({"a": "x"})", "a", "x"},                                  // one blank skipped
        {R"({"a":"https:\/\/h\/p.php"})", "a", "https://h/p.php"},    // escaped slashes
        {R"({"a":12,"b":3})", "b", "3"},                              // bare value up to the brace
        {R"({"a":12,"b":3})", "a", "12,\"b\":3"},
        {R"({"a":7)", "a", "7"},                                      // no brace: to the end
        {R"({"a":"open)", "a", "default"},                            // no closing quote
        {R"({"a" : "x"})", "a", "default"},                           // key not followed by a colon
        {"not json at all", "a", "default"},
        {R"({"ab":"x"})", "b", "default"},
        {R"({"a":""})", "a", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MVDOnlineAPI::getStringJsonValueByKey(c.json, c.key, "default"), c.expected) << c.json;
}

TEST(OnlineOffline, NoHostMeansBuiltInAddressesAndNoCacheFile)
{
    {
        MVDOnlineAPI api(kSection, "A  B", "MV", "DEMO");
        // Each space becomes its own '+', so two spaces give "++".
        EXPECT_EQ(api.applicationName(), "A++B");
        EXPECT_EQ(api.discoveryHost(), "");
        expectAddresses(addressesOf(api), builtIn(kBuiltInServiceHost));
        EXPECT_EQ(api.getEndpoint(RequestEndpoints),
                  std::string("https://") + kBuiltInServiceHost + "/getendpoints.php");
        // A request value past the known kinds gives an empty address.
        EXPECT_EQ(api.getEndpoint(static_cast<MVDRequest>(8)), "");
    }
    // With no discovery host nothing is fetched, so the cache folder under XDG_CACHE_HOME must
    // have no files. An absent folder also counts as zero, because the iterator takes an error
    // code and then yields nothing.
    const std::string cacheFolder = std::string(std::getenv("XDG_CACHE_HOME")) + "/Norvault";
    EXPECT_EQ(velk_test::readFile(cacheFolder + "/cachelt"), "");
    std::error_code ignored;
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(cacheFolder, ignored))
        ++files;
    EXPECT_EQ(files, 0);
}

TEST(OnlineOffline, HostSettingThatCouldReshapeTheAddressIsNotUsed)
{
    // A path, a user part, a space and a scheme are each refused, and the API then has no
    // discovery host.
    for (const char* value : {"evil.example/path?", "user@host", "host name", "ftp://host"}) {
        setToReg(kSection, kOnlineHostKey, value);
        MVDOnlineAPI api(kSection, kAgent, "MV", "DEMO");
        EXPECT_EQ(api.discoveryHost(), "") << value;
    }
}

TEST_F(OnlineDiscovery, RepliesOfTheServer)
{
    // The addresses taken from the reply, over the built-in ones.
    const auto full = [](Addresses& want) {
        want.login = "https://127.0.0.1/login.php";  // escaped slashes undone
        want.key = "https://127.0.0.1/key.php";      // scheme added
        // "http://127.0.0.1/?https://" has another scheme: built-in browse stays
        want.load = "https://127.0.0.1/load.php";
        want.favorite = "https://127.0.0.1/favorite.php";
        want.icon = "https://127.0.0.1/icon.php";
        want.model = "https://127.0.0.1/model.php";
    };
    const auto iconOnly = [](Addresses& want) { want.icon = "https://127.0.0.1/icon.php"; };
    struct Case {
        const char* mode;
        // The modes with a null entry (empty icon, not JSON, status 500, huge reply, redirect) all
        // leave every address built in.
        void (*fromReply)(Addresses&);  // null: every address built in
    };
    const Case cases[] = {
        {"full", full},         {"icononly", iconOnly}, {"emptyicon", nullptr}, {"notjson", nullptr},
        {"status500", nullptr}, {"huge", nullptr},      {"redirect", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        LocalServer server(certificate, c.mode, folder);
        ASSERT_GT(server.port, 0);
        setToReg(kSection, kOnlineHostKey, server.host());
        MVDOnlineAPI api(kSection, kAgent, "MV", "DEMO", certificate.cert);
        // The discovery address itself is always built from the configured host.
        EXPECT_EQ(api.getEndpoint(RequestEndpoints), "https://" + server.host() + "/getendpoints.php");
        Addresses want = builtIn(server.host());
        if (c.fromReply)
            c.fromReply(want);
        expectAddresses(addressesOf(api), want);
        // One request, with the exact path and user agent; a redirect is not followed.
        const std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The server log line is path, a tab, then the user agent. Exactly one line shows that
        // discovery sent one request and did not follow a redirect.
        EXPECT_EQ(requests[0], std::string(kExpectedPath) + "\t" + kAgent);
    }
}

TEST_F(OnlineDiscovery, UntrustedCertificateIsRefused)
{
    LocalServer server(certificate, "full", folder);
    ASSERT_GT(server.port, 0);
    setToReg(kSection, kOnlineHostKey, server.host());
    // No CA file is passed, so the test certificate is not accepted: the handshake fails before
    // any request is logged, and every address stays built in.
    MVDOnlineAPI api(kSection, kAgent, "MV", "DEMO");  // system store only
    expectAddresses(addressesOf(api), builtIn(server.host()));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(OnlineDiscovery, SilentServerEndsInTheTimeOut)
{
    // The server logs the request but never answers, so discovery must give up and fall back to
    // the built-in addresses.
    LocalServer server(certificate, "silent", folder);
    ASSERT_GT(server.port, 0);
    setToReg(kSection, kOnlineHostKey, server.host());
    MVDOnlineAPI api(kSection, kAgent, "MV", "DEMO", certificate.cert);
    expectAddresses(addressesOf(api), builtIn(server.host()));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(OnlineDiscovery, ClosedPortGivesBuiltInAddresses)
{
    // closedPort binds a socket to a free port and closes it, so a connection there is refused.
    const std::string host = "127.0.0.1:" + std::to_string(closedPort());
    setToReg(kSection, kOnlineHostKey, host);
    MVDOnlineAPI api(kSection, kAgent, "MV", "DEMO", certificate.cert);
    expectAddresses(addressesOf(api), builtIn(host));
}

}  // namespace
