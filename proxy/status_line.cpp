#include "proxy/status_line.hpp"

#include "common/ascii.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace vandrel {

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool is_ok_status(std::string_view line)
{
    return begins_with_word_nocase(line, "+OK");
}

bool is_err_status(std::string_view line)
{
    return begins_with_word_nocase(line, "-ERR");
}

long announced_size(std::string_view status_segment)
{
    // Tokens are separated by blanks only: skip the first token and the
    // blanks behind it.
    std::size_t i = 0;
    while (i < status_segment.size() && status_segment[i] == ' ')
        ++i;
    while (i < status_segment.size() && status_segment[i] != ' ')
        ++i;
    while (i < status_segment.size() && status_segment[i] == ' ')
        ++i;
    // Read the token as a signed decimal number, as the C library would.
    while (i < status_segment.size() && is_space(status_segment[i]))
        ++i;
    bool negative = false;
    if (i < status_segment.size() && (status_segment[i] == '+' || status_segment[i] == '-')) {
        negative = status_segment[i] == '-';
        ++i;
    }
    long value = 0;
    for (; i < status_segment.size() && status_segment[i] >= '0' && status_segment[i] <= '9'; ++i) {
        // A count beyond 32 bits is kept at the 32-bit maximum; the buffer's
        // first allocation is bounded anyway.
        value = std::min<long>(value * 10 + (status_segment[i] - '0'), INT_MAX);
    }
    if (negative)
        value = -value;
    if (value <= 0)
        return static_cast<long>(default_capture_size);
    return value;
}

std::optional<std::string> rewrite_status_line(std::string_view status_line,
                                               std::size_t tagged_size)
{
    std::string_view rest;
    bool has_rest = false;
    if (status_line.size() > 4) {
        std::size_t blank = status_line.find(' ', 4);
        if (blank != std::string_view::npos) {
            rest = status_line.substr(blank + 1);
            has_rest = true;
        }
    }
    // The line's own end goes; the line the client gets ends in CR LF.
    rest = rest.substr(0, rest.find('\n'));
    if (rest.ends_with('\r'))
        rest.remove_suffix(1);

    char line[max_status_line + 1];
    int length;
    if (has_rest)
        length = std::snprintf(line, sizeof line, "+OK %zu %.*s\r\n", tagged_size,
                               static_cast<int>(rest.size()), rest.data());
    else
        length = std::snprintf(line, sizeof line, "+OK %zu\r\n", tagged_size);
    if (length < 0 || static_cast<std::size_t>(length) > max_status_line)
        return std::nullopt;
    return std::string(line, static_cast<std::size_t>(length));
}

}  // namespace vandrel
