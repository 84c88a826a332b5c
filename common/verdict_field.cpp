/*
 * Walks a message line by line to find where its header block ends and to overwrite the name of
 * any verdict field in place; only the name's own bytes change, so offsets found earlier stay
 * valid.
 */
#include "common/verdict_field.hpp"

#include "common/ascii.hpp"

#include <cstring>

namespace vandrel {

static_assert(forged_header_name.size() == verdict_header_name.size(),
              "a renamed header must keep its length");

std::size_t header_block_end(std::string_view message, std::size_t from)
{
    std::size_t pos = from;
    while (pos < message.size()) {
        std::size_t length = line_length(message, pos);
        std::string_view line = message.substr(pos, length);
        if (line == "\n" || line == "\r\n")
            return pos;
        pos += length;
    }
    return message.size();
}

bool is_verdict_field(std::string_view line)
{
    if (!begins_with_nocase(line, verdict_header_name))
        return false;
    std::size_t pos = verdict_header_name.size();
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    // Only blanks may stand between name and colon: "x-bogosity :" matches, "X-Bogosity2:" does
    // not.
    return pos < line.size() && line[pos] == ':';
}

void rename_verdict_fields(std::span<char> lines)
{
    // A view of the same bytes as `lines`; each length is taken before the write, so the step to
    // the next line is unaffected.
    std::string_view text(lines.data(), lines.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = line_length(text, pos);
        if (is_verdict_field(text.substr(pos, length)))
            std::memcpy(lines.data() + pos, forged_header_name.data(), forged_header_name.size());
        pos += length;
    }
}

}  // namespace vandrel
