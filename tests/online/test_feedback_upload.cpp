#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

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

TEST(FeedbackPost, SilentServerEndsTheUploadAsFailed)
{
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    const std::string folder = velk_test::makeTempDir("upload");
    const velk_test::Certificate certificate = velk_test::makeCertificate(folder);
    velk_test::LocalServer server(certificate, "upload-silent", folder);
    ASSERT_GT(server.port, 0);
    const FeedbackForm form{{1, 2, 3}, "616263", "Morvalinde Velk MacOS"};
    EXPECT_EQ(postFeedbackForm("https://" + server.host() + kSubmitImagePath, form, certificate.cert, 1), "Failed");
    // The client gave up by itself: the server, which only goes away at its
    // own time limit, still holds the connection.
    EXPECT_EQ(waitpid(server.pid, nullptr, WNOHANG), 0);
}

}  // namespace
