#include "proxy/multiline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrel {
namespace {

TEST(AnswerEnd, FindsTheTerminatingLineWhereverItIsCut)
{
    struct Case {
        std::string body;
        std::size_t end;  // npos: not ended
    };
    const Case cases[] = {
        {".\r\n", 3},
        {"a\r\n.\r\nNEXT", 6},
        {"a\r\n..\r\n.\r\n", 10},          // a stuffed dot is text
        {"a\r\n.x\r\n", std::string::npos},  // so is a line that only begins with one
        {"a.\r\n", std::string::npos},
        {"a\r\n.\r", std::string::npos},
        {"a\n.\n+OK", 4},                  // a careless server's bare LF
        {"\r\n.\r\n", 5},
        {"+OK 1\r\n.\r", std::string::npos},
    };
    for (const Case& c : cases) {
        AnswerEnd whole;
        EXPECT_EQ(whole.scan(c.body), c.end) << c.body;
        // A byte at a time, the end is found at the same byte.
        AnswerEnd bytewise;
        std::size_t found = std::string::npos;
        for (std::size_t i = 0; i < c.body.size() && found == std::string::npos; ++i) {
            if (bytewise.scan(std::string_view(c.body).substr(i, 1)) == 1)
                found = i + 1;
        }
        EXPECT_EQ(found, c.end) << c.body << " a byte at a time";
    }
}

TEST(DotStuffing, OffAndBackOnGivesTheServersBytes)
{
    struct Case {
        std::string stuffed;   // the body as a server sends it, terminating line included
        std::string message;   // the message itself
    };
    const Case cases[] = {
        {"A: b\r\n\r\n..\r\n...\r\n..x\r\nx.\r\n.\r\n", "A: b\r\n\r\n.\r\n..\r\n.x\r\nx.\r\n"},
        {".\r\n", ""},
        {"..\r\n.\r\n", ".\r\n"},
        // RFC 1939 stuffs only lines after a CR LF (and the first): a dot
        // after a bare LF is the message's own.
        {"A: b\r\n\nx\n.hidden\r\n..y\n.z\r\n.\r\n", "A: b\r\n\nx\n.hidden\r\n.y\n.z\r\n"},
        {"..a\n..b\n\r\n..c\r\n.\r\n", ".a\n..b\n\r\n.c\r\n"},
        {"a\n..b\n.\n", "a\n..b\n"},
    };
    for (const Case& c : cases) {
        std::string body(without_terminating_line(c.stuffed));
        for (std::size_t piece : {1u, 2u, 3u, 4096u}) {
            std::string message;
            ASSERT_TRUE(unstuff(body, piece, [&](std::string_view p) {
                EXPECT_LE(p.size(), piece);
                message.append(p);
                return true;
            }));
            EXPECT_EQ(message, c.message) << c.stuffed;

            // Stuffed again in pieces of the same size.
            DotStuffer stuffer;
            std::string again;
            for (std::size_t at = 0; at < message.size(); at += piece)
                stuffer.stuff(std::string_view(message).substr(at, piece), &again);
            stuffer.finish(&again);
            std::string expected = c.stuffed;
            if (expected.ends_with("\n.\n"))  // we always end with CR LF
                expected.replace(expected.size() - 1, 1, "\r\n");
            EXPECT_EQ(again, expected) << c.stuffed << " in pieces of " << piece;
        }
    }
}

// No server sends a lone dot after a bare LF inside a body (it would end
// the answer), but a tagged copy is the classifier's: such a line is
// stuffed all the same, as a client would take it for the end.
TEST(DotStuffing, ALoneDotAfterABareLineFeedIsStuffedAllTheSame)
{
    struct Case {
        std::string message;
        std::string stuffed;
    };
    const Case cases[] = {
        {"a\n.\r\nb\r\n", "a\n..\r\nb\r\n.\r\n"},
        {"a\n.\nb\n", "a\n..\nb\n.\r\n"},
        {"a\n.\rb\n.x\n", "a\n.\rb\n.x\n.\r\n"},
        {"a\n.", "a\n..\r\n.\r\n"},
        {"a\n.\r", "a\n.\r\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {1u, 2u, 4096u}) {
            DotStuffer stuffer;
            std::string out;
            for (std::size_t at = 0; at < c.message.size(); at += piece)
                stuffer.stuff(std::string_view(c.message).substr(at, piece), &out);
            stuffer.finish(&out);
            EXPECT_EQ(out, c.stuffed) << c.message << " in pieces of " << piece;
        }
    }
}

TEST(DotStuffing, AMessageWithoutAFinalLineEndStillEndsTheAnswer)
{
    DotStuffer stuffer;
    std::string out;
    stuffer.stuff("A: b\r\n\r\nlast", &out);
    stuffer.finish(&out);
    EXPECT_EQ(out, "A: b\r\n\r\nlast\r\n.\r\n");
}

TEST(DotStuffing, AStoppingSinkStopsTheUnstuffing)
{
    int calls = 0;
    EXPECT_FALSE(unstuff("aaaa\r\nbbbb\r\n", 2, [&](std::string_view) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

TEST(BodyLineCount, CountsTheLinesAfterTheHeaderBlock)
{
    EXPECT_EQ(body_line_count("A: b\r\n\r\n"), 0u);
    EXPECT_EQ(body_line_count("A: b\r\n\r\none\r\ntwo\r\n"), 2u);
    EXPECT_EQ(body_line_count("A: b\r\n\r\none\r\ntwo"), 2u);
    EXPECT_EQ(body_line_count("A: b\r\nC: d\r\n"), 0u);  // headers only
    EXPECT_EQ(body_line_count("A: b\n\n\nx\n"), 2u);
}

}  // namespace
}  // namespace vandrel
