#include <gtest/gtest.h>

#include <string>

#include "online/FeedbackUpload.h"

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

}  // namespace
