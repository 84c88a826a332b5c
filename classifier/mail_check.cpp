/*
 * Decides whether data reads as a mail message by walking its lines up to the first empty one.
 * Each line must open with a field name and colon or, after the first, with a blank that continues
 * the field before. The first line that breaks this gives the reason returned.
 */
#include "classifier/mail_check.hpp"

#include <algorithm>

namespace vandrel {

namespace {

// A field's name: printable ASCII but blank and colon, then the colon,
// which older mail programs put after blanks.
bool opens_with_field_name(std::string_view line)
{
    // For "Subject : hi" the name ends at 7, the blank is skipped and the colon is found at 8.
    std::size_t pos = 0;
    while (pos < line.size() && line[pos] > ' ' && line[pos] <= '~' && line[pos] != ':')
        ++pos;
    if (pos == 0)
        return false;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    return pos < line.size() && line[pos] == ':';
}

bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<std::string> not_mail_because(std::string_view data)
{
    if (std::all_of(data.begin(), data.end(), is_white))
        return "empty";
    std::size_t number = 0;
    // A last line without a line feed puts pos at size + 1, which ends the loop; data ending in a
    // line feed gives one more, empty line.
    for (std::size_t pos = 0; pos <= data.size();) {
        ++number;
        std::size_t lf = std::min(data.find('\n', pos), data.size());
        std::string_view line = data.substr(pos, lf - pos);
        pos = lf + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty()) {
            if (number == 1)
                return "no header block (it opens with an empty line)";
            return std::nullopt;
        }
        // A first line that opens with a blank has no field to continue, so it goes on to the
        // check below and fails there.
        if (number > 1 && (line.front() == ' ' || line.front() == '\t'))
            continue;
        if (!opens_with_field_name(line)) {
            if (number == 1)
                return "no header block (the first line is no header field)";
            return "no header block (line " + std::to_string(number)
                + " is neither a header field nor part of one)";
        }
    }
    return std::nullopt;
}

}  // namespace vandrel
