#include "proxy/pop3_command.hpp"

#include "common/ascii.hpp"

#include <climits>

namespace vandrel {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The next blank-separated word of `line` from *pos, line end excluded.
std::string_view next_word(std::string_view line, std::size_t* pos)
{
    std::size_t i = *pos;
    while (i < line.size() && is_blank(line[i]))
        ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i]) && line[i] != '\r' && line[i] != '\n')
        ++i;
    *pos = i;
    return line.substr(start, i - start);
}

// A decimal count; false when the word is not one.
bool read_count(std::string_view word, unsigned long* value)
{
    if (word.empty())
        return false;
    unsigned long v = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        unsigned long digit = static_cast<unsigned long>(c - '0');
        v = v > (ULONG_MAX - digit) / 10 ? ULONG_MAX : v * 10 + digit;
    }
    *value = v;
    return true;
}

}  // namespace

Pop3Command parse_command(std::string_view line)
{
    std::size_t pos = 0;
    std::string_view keyword = next_word(line, &pos);
    std::string_view argument = next_word(line, &pos);
    bool has_argument = !argument.empty();

    Pop3Command command;
    if (equals_nocase(keyword, "RETR")) {
        command.shape = AnswerShape::retrieve;
    } else if (equals_nocase(keyword, "TOP")) {
        std::string_view lines = next_word(line, &pos);
        unsigned long count = 0;
        // Without a readable line count the server refuses it, or answers
        // what we could not judge whole: pass that on as it comes.
        if (read_count(lines, &count)) {
            command.shape = AnswerShape::top;
            command.top_lines = count;
        } else {
            command.shape = AnswerShape::multi_line;
        }
    } else if (equals_nocase(keyword, "CAPA")) {
        command.shape = AnswerShape::capabilities;
    } else if (equals_nocase(keyword, "STLS")) {
        command.shape = AnswerShape::refused_here;
    } else if (equals_nocase(keyword, "LIST") || equals_nocase(keyword, "UIDL")
               || equals_nocase(keyword, "LANG")) {
        command.shape = has_argument ? AnswerShape::single_line : AnswerShape::multi_line;
    } else if (equals_nocase(keyword, "AUTH")) {
        // Without a mechanism the server lists its mechanisms.
        command.shape = has_argument ? AnswerShape::sasl : AnswerShape::multi_line;
        command.login = has_argument ? LoginStep::completes : LoginStep::begins;
    } else if (equals_nocase(keyword, "USER")) {
        command.login = LoginStep::begins;
    } else if (equals_nocase(keyword, "PASS") || equals_nocase(keyword, "APOP")) {
        command.login = LoginStep::completes;
    } else if (equals_nocase(keyword, "QUIT")) {
        command.quits = true;
    }
    return command;
}

}  // namespace vandrel
