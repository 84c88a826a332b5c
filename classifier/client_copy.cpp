#include "classifier/client_copy.hpp"

#include "common/ascii.hpp"
#include "common/verdict_field.hpp"

#include <algorithm>
#include <cstring>

namespace vandrel {

namespace {

// What a line holds without its line end.
std::string_view without_line_end(std::string_view line)
{
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

// Takes `word` off the front of *text; false when *text does not begin so.
bool take(std::string_view* text, std::string_view word)
{
    if (!text->starts_with(word))
        return false;
    text->remove_prefix(word.size());
    return true;
}

// Takes one or more characters that `allowed` accepts off the front.
template <typename Allowed>
bool take_run(std::string_view* text, Allowed allowed)
{
    const std::size_t run = static_cast<std::size_t>(
        std::find_if_not(text->begin(), text->end(), allowed) - text->begin());
    if (run == 0)
        return false;
    text->remove_prefix(run);
    return true;
}

bool is_spamicity_character(char c)
{
    return (c >= '0' && c <= '9') || c == '.';
}

bool is_version_character(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.'
        || c == '-' || c == '_';
}

// Every LF made CR LF.
std::string with_crlf(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

bool is_our_verdict_header(std::string_view line, RenamedNote* note)
{
    std::string_view rest = line;
    if (!take(&rest, verdict_header_name) || !take(&rest, ": "))
        return false;
    if (!take(&rest, "Yes") && !take(&rest, "No") && !take(&rest, "Unsure"))
        return false;
    if (!take(&rest, ", tests=bogofilter, spamicity=") || !take_run(&rest, is_spamicity_character)
        || !take(&rest, ", version=") || !take_run(&rest, is_version_character))
        return false;
    *note = RenamedNote{};
    if (rest.empty())
        return true;
    if (!take(&rest, renamed_note_opening))
        return false;
    std::optional<RenamedNote> parsed = parse_renamed_note(rest);
    if (!parsed)
        return false;
    *note = std::move(*parsed);
    return true;
}

ServerCopy server_copy_of(std::string_view copy)
{
    ServerCopy server;
    // Ours is the last field of the header block the bridge made, but a
    // client may add fields after it: the last header of our form counts.
    const std::size_t end = header_block_end(copy);
    std::size_t ours_at = std::string_view::npos;
    std::size_t ours_length = 0;
    RenamedNote note;
    for (std::size_t pos = 0; pos < end;) {
        const std::size_t length = line_length(copy, pos);
        const std::size_t next = pos + length;
        const bool folded = next < end && (copy[next] == ' ' || copy[next] == '\t');
        RenamedNote found;
        if (!folded && is_our_verdict_header(without_line_end(copy.substr(pos, length)), &found)) {
            ours_at = pos;
            ours_length = length;
            note = std::move(found);
        }
        pos = next;
    }
    if (ours_at == std::string_view::npos) {
        server.message = copy;
        return server;
    }
    server.was_tagged = true;
    std::string message(copy.substr(0, ours_at));
    message += copy.substr(ours_at + ours_length);

    // The renamed fields by their places among the "X-Not-Ours" lines.
    std::size_t place = 0;
    std::size_t next_field = 0;
    for (std::size_t pos = 0; pos < message.size() && next_field < note.fields.size();) {
        const std::size_t length = line_length(message, pos);
        if (std::string_view(message).substr(pos, length).starts_with(forged_header_name)) {
            ++place;
            if (place == note.fields[next_field].place) {
                const std::string& spelling = note.fields[next_field].spelling;
                std::memcpy(message.data() + pos, spelling.data(), forged_header_name.size());
                ++next_field;
            }
        }
        pos += length;
    }
    server.renamed_incomplete = !note.complete || next_field < note.fields.size();

    // The server sends CR LF line ends; a copy whose every line ends in LF
    // alone was saved so by its client.
    if (message.find('\n') != std::string::npos && message.find("\r\n") == std::string::npos) {
        message = with_crlf(message);
        server.line_ends_restored = true;
    }
    server.message = std::move(message);
    return server;
}

}  // namespace vandrel
