#include "proxy/capture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vandrel {
namespace {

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

TEST(BeginsWithWord, IgnoresCaseAndNeedsTheWholeWord)
{
    EXPECT_TRUE(begins_with_word("RETR 1\r\n", "RETR"));
    EXPECT_TRUE(begins_with_word("retr 1\r\n", "RETR"));
    EXPECT_TRUE(begins_with_word("Retr", "RETR"));
    EXPECT_FALSE(begins_with_word("RET", "RETR"));
    EXPECT_FALSE(begins_with_word("TOP 1 10\r\n", "RETR"));
    EXPECT_TRUE(begins_with_word("-err no\r\n", "-ERR "));
    EXPECT_FALSE(begins_with_word("+OK", "+OK "));
}

TEST(CaptureComplete, EndsOnlyAtTheTerminatingLine)
{
    EXPECT_TRUE(capture_complete(".\r\n"));
    EXPECT_TRUE(capture_complete("a\r\n.\r\n"));
    EXPECT_TRUE(capture_complete("\r\n.\r\n"));
    EXPECT_FALSE(capture_complete(""));
    EXPECT_FALSE(capture_complete("a\r\n..\r\n"));  // a doubled dot is text
    EXPECT_FALSE(capture_complete("a\r\n.\r"));
    EXPECT_FALSE(capture_complete("a.\r\n"));
    EXPECT_FALSE(capture_complete("..\r\n"));
}

// Fed a byte at a time, the buffer still grows geometrically: from the
// 2048-byte default to 100 KB in a few doublings, never once per byte.
TEST(CaptureBuffer, GrowsGeometricallyFromTheDefault)
{
    CaptureBuffer buffer(announced_size("+OK message follows\r\n"));
    EXPECT_EQ(buffer.capacity(), 2048u + 4);
    std::string message;
    while (message.size() < 100 * 1024)
        message += "line of the message with ..dots\r\n";
    message += ".\r\n";
    int growths = 0;
    std::size_t capacity = buffer.capacity();
    for (char c : message) {
        ASSERT_TRUE(buffer.append(std::string_view(&c, 1)));
        if (buffer.capacity() != capacity) {
            ++growths;
            EXPECT_GE(buffer.capacity(), 2 * capacity);
            capacity = buffer.capacity();
        }
    }
    EXPECT_EQ(buffer.data(), message);
    EXPECT_EQ(buffer.data().data()[buffer.data().size()], '\0');
    EXPECT_LE(growths, 7);
    EXPECT_TRUE(capture_complete(buffer.data()));
}

TEST(CaptureBuffer, AnnouncedSizeFitsWithoutGrowingAndHugeCountsAreBounded)
{
    CaptureBuffer exact(30);
    exact.append(std::string(30, 'x'));
    exact.append(".\r\n");
    EXPECT_EQ(exact.capacity(), 34u);

    CaptureBuffer hostile(2147483647);
    EXPECT_EQ(hostile.capacity(), max_initial_capture + 4);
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
    };
    for (const auto& c : cases) {
        auto line = rewrite_status_line(c.line, c.size);
        ASSERT_TRUE(line.has_value()) << c.line;
        EXPECT_EQ(*line, c.rewritten);
    }
}

TEST(RewriteStatusLine, RefusesALineLongerThanTheNetworkUnit)
{
    std::string fits = "+OK 1 " + std::string(242, 'a') + "\r\n";  // 250 bytes
    auto line = rewrite_status_line(fits, 7);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->size(), 250u);
    // The same line with a count two digits longer does not fit any more.
    EXPECT_FALSE(rewrite_status_line(fits, 700).has_value());
}

}  // namespace
}  // namespace vandrel
