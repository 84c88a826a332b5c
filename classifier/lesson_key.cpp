#include "classifier/lesson_key.hpp"

#include "common/ascii.hpp"
#include "common/message_digest.hpp"
#include "common/verdict_field.hpp"

namespace vandrel {

namespace {

constexpr std::string_view message_id_name = "Message-ID";
// Tells this key from a message digest of the same text.
constexpr std::string_view key_opening = "vandrel lesson key\n";

// The name of `line`'s field is `name`, in any letter case, blanks allowed
// before its colon; *value is what follows the colon.
bool field_named(std::string_view line, std::string_view name, std::string_view* value)
{
    if (!begins_with_nocase(line, name))
        return false;
    std::size_t pos = name.size();
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    if (pos >= line.size() || line[pos] != ':')
        return false;
    *value = line.substr(pos + 1);
    return true;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string message_id_of(std::string_view message)
{
    const std::size_t end = header_block_end(message);
    for (std::size_t pos = 0; pos < end;) {
        std::size_t length = line_length(message, pos);
        std::string_view value;
        if (field_named(message.substr(pos, length), message_id_name, &value)) {
            std::string id;
            // The value and the lines folded onto it, blanks left out.
            for (;;) {
                for (char c : value) {
                    if (!is_blank(c))
                        id += c;
                }
                pos += length;
                if (pos >= end || (message[pos] != ' ' && message[pos] != '\t'))
                    break;
                length = line_length(message, pos);
                value = message.substr(pos, length);
            }
            return id;
        }
        pos += length;
    }
    return {};
}

std::string lesson_key(std::string_view message)
{
    const std::string id = message_id_of(message);
    if (id.empty())
        return {};
    std::string text(key_opening);
    text += id;
    text += '\n';

    // The body after the empty line, each line ending in CR LF, the empty
    // lines at its end left out (mbox files add and take them). A line the
    // bridge renamed counts as it was.
    std::size_t pos = header_block_end(message);
    pos += line_length(message, pos);
    std::size_t kept = text.size();
    while (pos < message.size()) {
        const std::size_t length = line_length(message, pos);
        std::string_view line = message.substr(pos, length);
        pos += length;
        if (line.ends_with('\n'))
            line.remove_suffix(1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const bool empty = line.empty();
        if (begins_with_nocase(line, forged_header_name)
            || begins_with_nocase(line, verdict_header_name)) {
            text += verdict_header_name;
            line.remove_prefix(verdict_header_name.size());
        }
        text += line;
        text += "\r\n";
        if (!empty)
            kept = text.size();
    }
    text.resize(kept);
    return message_digest(text);
}

}  // namespace vandrel
