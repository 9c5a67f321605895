#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "online/FeedbackUpload.h"
#include "tests/online/local_https_server.h"
#include "tests/support/temp_home.h"

namespace {

TEST(FeedbackReply, ChunksOfOneTo100000BytesAreKept)
{
    struct Case {
        size_t size, count;
        bool withData, withReply;
        bool kept;
    };
    const Case cases[] = {
        {1, 2, true, true, true},           {1, 100000, true, true, true},
        {2, 50000, true, true, true},       {1, 100001, true, true, false},  // accepted, dropped
        {50001, 2, true, true, false},      {0, 5, true, true, false},
        {1, 0, true, true, false},          {1, 10, false, true, false},
        {1, 10, true, false, false},
    };
    const std::string data(200002, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " x " + std::to_string(c.count));
        std::string reply = "r";
        char* chunk = c.withData ? const_cast<char*>(data.data()) : nullptr;
        EXPECT_EQ(AILayersWriteCallback(chunk, c.size, c.count, c.withReply ? &reply : nullptr), c.size * c.count);
        EXPECT_EQ(reply.size(), c.kept ? 1 + c.size * c.count : 1u);
    }
}

void unsetProxies()
{
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        unsetenv(name);
}

// A server that takes the photo and then answers nothing, or dribbles its
// answer too fast to count as a stall but never ends it: the editor waits on
// the upload, so the client must give up by itself.
TEST(FeedbackPost, SilentOrDribblingServerEndsTheUploadAsFailed)
{
    unsetProxies();
    const std::string folder = velk_test::makeTempDir("upload");
    const velk_test::Certificate certificate = velk_test::makeCertificate(folder);
    for (const char* mode : {"upload-silent", "upload-dribble"}) {
        SCOPED_TRACE(mode);
        velk_test::LocalServer server(certificate, mode, folder);
        ASSERT_GT(server.port, 0);
        const FeedbackForm form{{1, 2, 3}, "616263", "Morvalinde Velk MacOS"};
        EXPECT_EQ(postFeedbackForm("https://" + server.host() + kSubmitImagePath, form, certificate.cert, 1),
                  "Failed");
        // The client gave up by itself: the server, which only goes away at
        // its own time limit, still holds the connection.
        EXPECT_EQ(waitpid(server.pid, nullptr, WNOHANG), 0);
    }
}

// A proxy taken from the environment with a user and password, with or
// without a scheme (libcurl takes one without as http): libcurl's verbose
// log, which the upload keeps on, must not show the password, in the proxy's
// address nor in the header that carries it.
TEST(FeedbackPost, VerboseLogHidesProxyCredentials)
{
    for (const std::string scheme : {"http://", ""}) {
        SCOPED_TRACE("proxy address with scheme '" + scheme + "'");
        unsetProxies();
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t length = sizeof(address);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        std::thread proxy([listener] {  // refuses the tunnel once it has read the request
            const int connection = accept(listener, nullptr, nullptr);
            if (connection < 0)
                return;
            std::string request;
            char buffer[4096];
            ssize_t n;
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (n = read(connection, buffer, sizeof(buffer))) > 0)
                request.append(buffer, size_t(n));
            const char reply[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
            (void)!write(connection, reply, sizeof(reply) - 1);
            close(connection);
        });
        const std::string proxyAddress = scheme + "alice:s3cretpw@127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        setenv("https_proxy", proxyAddress.c_str(), 1);

        const FeedbackForm form{{1, 2, 3}, "616263", "Morvalinde Velk MacOS"};
        testing::internal::CaptureStderr();
        const std::string result = postFeedbackForm("https://127.0.0.1:9/submitimage.php", form, "", 5);
        const std::string log = testing::internal::GetCapturedStderr();
        unsetenv("https_proxy");
        shutdown(listener, SHUT_RDWR);  // ends a wait for a connection that never came
        proxy.join();
        close(listener);

        EXPECT_EQ(result, "Failed");
        EXPECT_NE(log.find("Proxy-Authorization"), std::string::npos) << log;  // the log is there
        EXPECT_NE(log.find("@127.0.0.1:"), std::string::npos) << log;          // and names the proxy
        EXPECT_EQ(log.find("s3cretpw"), std::string::npos) << log;
        EXPECT_EQ(log.find("YWxpY2U6czNjcmV0cHc"), std::string::npos) << log;  // "alice:s3cretpw" in Base64
    }
}

}  // namespace
