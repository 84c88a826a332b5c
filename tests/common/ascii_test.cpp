/*
 * Checks the ASCII helpers: comparing words without regard to case, measuring a line, and masking
 * bytes that must not be shown. The calls share no state; tables and literal strings give the edge
 * cases, such as empty text and bytes above 127.
 */
#include "common/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vandrel {
namespace {

TEST(Ascii, WordsCompareWithoutCaseOfAToZOnly)
{
    struct Case {
        std::string text;
        std::string word;
        bool begins;
        bool equals;
        bool whole_word;
    };
    // The byte pairs \xc9 and \xe9, and [ and {, differ by 0x20 just as A and a do, so a
    // comparison that merely ignored that bit would wrongly match them.
    const Case cases[] = {
        {"RETR 1", "retr", true, false, true},
        {"retr", "RETR", true, true, true},
        {"RETRY", "RETR", true, false, false},
        {"RET", "RETR", false, false, false},
        {"STLS\r\n", "stls", true, false, true},
        {"Stls\tx", "STLS", true, false, true},
        {"\xc9tls", "\xe9TLS", false, false, false},  // no case outside A to Z
        {"[\\]", "{|}", false, false, false},         // nor for their neighbours
        {"", "", true, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(begins_with_nocase(c.text, c.word), c.begins) << c.text;
        EXPECT_EQ(equals_nocase(c.text, c.word), c.equals) << c.text;
        EXPECT_EQ(begins_with_word_nocase(c.text, c.word), c.whole_word) << c.text;
    }
}

TEST(Ascii, LineLengthCountsUpToAndWithTheLineFeed)
{
    const std::string text = "ab\r\n\nlast";
    EXPECT_EQ(line_length(text, 0), 4u);  // "ab\r\n"
    EXPECT_EQ(line_length(text, 4), 1u);  // an empty line
    EXPECT_EQ(line_length(text, 5), 4u);  // the last line has no line feed
    EXPECT_EQ(line_length(text, text.size()), 0u);
}

TEST(Ascii, OnlyPrintableAsciiIsShown)
{
    EXPECT_EQ(printable_ascii("plain text ~!"), "plain text ~!");
    // The escape byte becomes one question mark; the six bytes after the b become six more.
    EXPECT_EQ(printable_ascii("a\x1b[2Jb\r\n\t\x7f\x80\xff"), "a?[2Jb" + std::string(6, '?'));
    // The explicit length 3 keeps the zero byte in the string.
    EXPECT_EQ(printable_ascii(std::string("a\0b", 3)), "a?b");
    EXPECT_EQ(printable_ascii(""), "");
}

}  // namespace
}  // namespace vandrel
