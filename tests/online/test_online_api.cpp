// Endpoint discovery against a real HTTPS server on 127.0.0.1 (Python's
// http.server with a certificate made here), and the parsing rules.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "online/MVDOnlineAPI.h"
#include "platform/settings.h"
#include "tests/support/temp_home.h"

extern char** environ;

namespace {

constexpr const char* kSection = "Morvalinde Velk";
constexpr const char* kAgent = "Morvalinde Velk";
constexpr const char* kExpectedPath = "/getendpoints.php?application=Morvalinde+Velk&deviceid=DEMO&json=1";

struct Certificate {
    std::string cert, key;
};

Certificate makeCertificate(const std::string& folder)
{
    Certificate c{folder + "/cert.pem", folder + "/key.pem"};
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                c.key + "' -out '" + c.cert + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return c;
}

// One server process for one test case.
class LocalServer {
public:
    LocalServer(const Certificate& certificate, const std::string& mode, const std::string& folder)
        : portFile(folder + "/" + mode + ".port"), logFile(folder + "/" + mode + ".log")
    {
        const std::string script = velk_test::sourceDir() + "/tests/online/https_server.py";
        std::vector<std::string> args = {"/usr/bin/python3", script,           "--cert",      certificate.cert,
                                         "--key",            certificate.key,  "--mode",      mode,
                                         "--port-file",      portFile,         "--log-file",  logFile,
                                         "--time-limit",     "20"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid = -1;
        for (int i = 0; i < 200 && pid > 0 && port == 0; ++i) {
            const std::string text = velk_test::readFile(portFile);
            if (!text.empty())
                port = std::atoi(text.c_str());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~LocalServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::istringstream in(velk_test::readFile(logFile));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    pid_t pid = -1;
    int port = 0;

private:
    std::string portFile, logFile;
};

// A port on 127.0.0.1 that nothing listens on.
int closedPort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

struct Addresses {
    std::string login, key, browse, load, icon, model, favorite;
};

Addresses addressesOf(MVDOnlineAPI& api)
{
    return {api.getEndpoint(RequestLogin), api.getEndpoint(RequestSubscriptionKey), api.getEndpoint(RequestBrowse),
            api.getEndpoint(RequestLoad),  api.getEndpoint(RequestIcon),            api.getEndpoint(RequestModelUpdate),
            api.getEndpoint(RequestFavorite)};
}

Addresses builtIn(const std::string& host)
{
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
        EXPECT_EQ(api.applicationName(), "A++B");
        EXPECT_EQ(api.discoveryHost(), "");
        expectAddresses(addressesOf(api), builtIn(kBuiltInServiceHost));
        EXPECT_EQ(api.getEndpoint(RequestEndpoints),
                  std::string("https://") + kBuiltInServiceHost + "/getendpoints.php");
        EXPECT_EQ(api.getEndpoint(static_cast<MVDRequest>(8)), "");
    }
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
    for (const char* value : {"evil.example/path?", "user@host", "host name", "ftp://host"}) {
        setToReg(kSection, kOnlineHostKey, value);
        MVDOnlineAPI api(kSection, kAgent, "MV", "DEMO");
        EXPECT_EQ(api.discoveryHost(), "") << value;
    }
}

TEST_F(OnlineDiscovery, RepliesOfTheServer)
{
    struct Case {
        const char* mode;
        bool useReply;
    };
    const Case cases[] = {
        {"full", true},        {"emptyicon", false}, {"notjson", false},
        {"status500", false},  {"huge", false},      {"redirect", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        LocalServer server(certificate, c.mode, folder);
        ASSERT_GT(server.port, 0);
        setToReg(kSection, kOnlineHostKey, server.host());
        MVDOnlineAPI api(kSection, kAgent, "MV", "DEMO", certificate.cert);
        EXPECT_EQ(api.getEndpoint(RequestEndpoints), "https://" + server.host() + "/getendpoints.php");
        Addresses want = builtIn(server.host());
        if (c.useReply) {
            want.login = "https://127.0.0.1/login.php";  // escaped slashes undone
            want.key = "https://127.0.0.1/key.php";      // scheme added
            // "http://127.0.0.1/?https://" has another scheme: built-in browse stays
            want.load = "https://127.0.0.1/load.php";
            want.favorite = "https://127.0.0.1/favorite.php";
            want.icon = "https://127.0.0.1/icon.php";
            want.model = "https://127.0.0.1/model.php";
        }
        expectAddresses(addressesOf(api), want);
        // One request, with the exact path and user agent; a redirect is not followed.
        const std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], std::string(kExpectedPath) + "\t" + kAgent);
    }
}

TEST_F(OnlineDiscovery, UntrustedCertificateIsRefused)
{
    LocalServer server(certificate, "full", folder);
    ASSERT_GT(server.port, 0);
    setToReg(kSection, kOnlineHostKey, server.host());
    MVDOnlineAPI api(kSection, kAgent, "MV", "DEMO");  // system store only
    expectAddresses(addressesOf(api), builtIn(server.host()));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(OnlineDiscovery, SilentServerEndsInTheTimeOut)
{
    LocalServer server(certificate, "silent", folder);
    ASSERT_GT(server.port, 0);
    setToReg(kSection, kOnlineHostKey, server.host());
    MVDOnlineAPI api(kSection, kAgent, "MV", "DEMO", certificate.cert);
    expectAddresses(addressesOf(api), builtIn(server.host()));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(OnlineDiscovery, ClosedPortGivesBuiltInAddresses)
{
    const std::string host = "127.0.0.1:" + std::to_string(closedPort());
    setToReg(kSection, kOnlineHostKey, host);
    MVDOnlineAPI api(kSection, kAgent, "MV", "DEMO", certificate.cert);
    expectAddresses(addressesOf(api), builtIn(host));
}

}  // namespace
