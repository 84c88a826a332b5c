#include "proxy/status_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vandrel {
namespace {

TEST(StatusWords, OkAndErrAreWholeWordsInAnyCase)
{
    struct Case {
        const char* line;
        bool ok;
        bool err;
    };
    const Case cases[] = {
        {"+OK\r\n", true, false},       {"+OK", true, false},
        {"+ok 12 octets\r\n", true, false}, {"+Ok\tready\r\n", true, false},
        {"+OK\n", true, false},          {"+OKAY\r\n", false, false},
        {"+O", false, false},            {"-ERR\r\n", false, true},
        {"-err no such message\r\n", false, true},
        {"-ERROR\r\n", false, false},    {"+ challenge\r\n", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ok_status(c.line), c.ok) << c.line;
        EXPECT_EQ(is_err_status(c.line), c.err) << c.line;
    }
}

TEST(AnnouncedSize, ReadsTheSecondTokenOfTheStatusLine)
{
    struct Case {
        const char* segment;
        long size;
    };
    const Case cases[] = {
        {"+OK 120 octets\r\n", 120},
        {"+OK 120\r\n", 120},
        {"+ok   77 octets\r\n", 77},        // several blanks separate tokens
        {"+OK +15 octets\r\n", 15},
        {"+OK message follows\r\n", 2048},  // a word reads 0
        {"+OK \r\n", 2048},                 // no second token at all
        {"+OK 0 octets\r\n", 2048},
        {"+OK -1 octets\r\n", 2048},
        {"+OK -500 octets\r\n", 2048},      // below -1: the default too
        {"+OK 99999999999999999999 x\r\n", 2147483647},
    };
    for (const auto& c : cases)
        EXPECT_EQ(announced_size(c.segment), c.size) << c.segment;
}

TEST(RewriteStatusLine, CarriesTheRestOfTheServersLine)
{
    struct Case {
        const char* line;
        std::size_t size;
        const char* rewritten;
    };
    const Case cases[] = {
        {"+OK 120 octets\r\n", 900, "+OK 900 octets\r\n"},
        {"+OK message follows\r\n", 4321, "+OK 4321 follows\r\n"},
        {"+OK 120 octets follow\r\n", 0, "+OK 0 octets follow\r\n"},
        {"+ok 5 x\r\n", 17, "+OK 17 x\r\n"},
        // No blank after the count: the line keeps its shape and its end.
        {"+OK 120\r\n", 900, "+OK 900\r\n"},
        {"+OK 120 \r\n", 900, "+OK 900 \r\n"},
        // A server that ends its line with a bare LF: the client still gets
        // one line, not the line and an empty one that would open the
        // message and push its header into the body.
        {"+OK 12 octets\n", 900, "+OK 900 octets\r\n"},
        {"+OK 12\n", 900, "+OK 900\r\n"},
    };
    for (const auto& c : cases) {
        auto line = rewrite_status_line(c.line, c.size);
        ASSERT_TRUE(line.has_value()) << c.line;
        EXPECT_EQ(*line, c.rewritten);
    }
}

TEST(RewriteStatusLine, RefusesALineLongerThanPop3Allows)
{
    std::string fits = "+OK 1 " + std::string(504, 'a') + "\r\n";  // 512 bytes
    auto line = rewrite_status_line(fits, 7);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->size(), 512u);
    // The same line with a count two digits longer does not fit any more.
    EXPECT_FALSE(rewrite_status_line(fits, 700).has_value());
}

}  // namespace
}  // namespace vandrel
