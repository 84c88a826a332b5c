/*
 * Splits an mbox into its messages in one pass over the lines. Whether a "From " line starts a
 * message depends on the line before it, so the loop carries that along with the current message's
 * last line.
 */
#include "classifier/mbox.hpp"

#include <algorithm>

namespace vandrel {

namespace {

constexpr std::string_view from_line = "From ";

bool is_empty_line(std::string_view line)
{
    return line == "\n" || line == "\r\n";
}

// The line without the one ">" that quotes a ">*From " line.
std::string_view unquoted(std::string_view line)
{
    if (!line.starts_with('>'))
        return line;
    const std::size_t quotes = line.find_first_not_of('>');
    if (quotes == std::string_view::npos)
        return line;
    // ">>From x" becomes ">From x", while "> quoted text" stays as it is.
    return line.substr(quotes).starts_with(from_line) ? line.substr(1) : line;
}

}  // namespace

bool is_mbox(std::string_view data)
{
    return data.starts_with(from_line);
}

std::vector<std::string> mbox_messages(std::string_view data)
{
    std::vector<std::string> messages;
    bool in_message = false;
    // Starting as true lets the file's first line open a message.
    bool previous_empty = true;
    std::string_view last_line;  // the current message's last line
    for (std::size_t pos = 0; pos < data.size();) {
        // Without another line feed, find gives npos and the line runs to the end: for "ab\ncd"
        // the ends are 3 and 5.
        const std::size_t end = std::min(data.find('\n', pos), data.size() - 1) + 1;
        std::string_view line = data.substr(pos, end - pos);
        pos = end;
        if (line.starts_with(from_line) && previous_empty) {
            // Just one empty line is taken off; further ones before it stay in the message.
            if (in_message && is_empty_line(last_line))
                messages.back().resize(messages.back().size() - last_line.size());
            messages.emplace_back();
            in_message = true;
            last_line = {};
        } else if (in_message) {
            line = unquoted(line);
            messages.back() += line;
            last_line = line;
        }
        previous_empty = is_empty_line(line);
    }
    if (in_message && is_empty_line(last_line))
        messages.back().resize(messages.back().size() - last_line.size());
    return messages;
}

}  // namespace vandrel
