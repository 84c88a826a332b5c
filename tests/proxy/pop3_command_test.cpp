/*
 * Runs parse_command over a table of command lines and compares three results for each: the shape
 * of the answer to expect, the line count of a TOP and the command's part in a login. One loop
 * checks every row, so a new case needs only a new row.
 */
#include "proxy/pop3_command.hpp"

#include <gtest/gtest.h>

namespace vandrel {
namespace {

TEST(Pop3Command, EachCommandExpectsItsAnswersShape)
{
    struct Case {
        const char* line;
        AnswerShape shape;
        // Stays 0 unless TOP carries a usable count; "TOP 1 0" also gives 0, so only the shape
        // tells it from "TOP 1". A count too large for the type becomes its largest value.
        unsigned long top_lines;
        // Rows without this value expect no part in a login. AUTH alone begins one, while AUTH
        // with a mechanism completes it.
        LoginStep login = LoginStep::none;
    };
    const Case cases[] = {
        {"RETR 1\r\n", AnswerShape::retrieve, 0},
        {"retr 12\r\n", AnswerShape::retrieve, 0},
        {"RETR\r\n", AnswerShape::retrieve, 0},  // the server refuses it with one line
        {"RETRX 1\r\n", AnswerShape::single_line, 0},
        {"TOP 1 0\r\n", AnswerShape::top, 0},
        {"Top 3 99999999\r\n", AnswerShape::top, 99999999},
        {"TOP 1 99999999999999999999999\r\n", AnswerShape::top, static_cast<unsigned long>(-1)},
        {"TOP 1\r\n", AnswerShape::multi_line, 0},
        {"TOP 1 x\r\n", AnswerShape::multi_line, 0},
        {"LIST\r\n", AnswerShape::multi_line, 0},
        {"LIST 2\r\n", AnswerShape::single_line, 0},
        {"uidl\r\n", AnswerShape::multi_line, 0},
        {"UIDL 1\r\n", AnswerShape::single_line, 0},
        {"CAPA\r\n", AnswerShape::capabilities, 0},
        {"STLS\r\n", AnswerShape::refused_here, 0},
        {"stls", AnswerShape::refused_here, 0},
        {"AUTH\r\n", AnswerShape::multi_line, 0, LoginStep::begins},
        {"AUTH PLAIN\r\n", AnswerShape::sasl, 0, LoginStep::completes},
        {"AUTH PLAIN AHUAcA==\r\n", AnswerShape::sasl, 0, LoginStep::completes},
        {"USER me\r\n", AnswerShape::single_line, 0, LoginStep::begins},
        {"user\r\n", AnswerShape::single_line, 0, LoginStep::begins},
        {"PASS secret words\r\n", AnswerShape::single_line, 0, LoginStep::completes},
        {"apop me c4c9334bac560ecc979e58001b3e22fb\r\n", AnswerShape::single_line, 0,
         LoginStep::completes},
        {"USERS\r\n", AnswerShape::single_line, 0},
        {"QUIT\r\n", AnswerShape::single_line, 0},
        {"\r\n", AnswerShape::single_line, 0},
    };
    for (const Case& c : cases) {
        Pop3Command command = parse_command(c.line);
        EXPECT_EQ(command.shape, c.shape) << c.line;
        EXPECT_EQ(command.top_lines, c.top_lines) << c.line;
        EXPECT_EQ(command.login, c.login) << c.line;
    }
}

}  // namespace
}  // namespace vandrel
