#include "classifier/tagging.hpp"

#include <algorithm>
#include <cstring>

namespace vandrel {

static_assert(forged_header_name.size() == verdict_header_name.size(),
              "a renamed header must keep its length");

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Length of the line starting at `pos`, its line feed included.
std::size_t line_length(std::string_view text, std::size_t pos)
{
    std::size_t lf = text.find('\n', pos);
    return lf == std::string_view::npos ? text.size() - pos : lf + 1 - pos;
}

bool is_empty_line(std::string_view line)
{
    return line == "\n" || line == "\r\n";
}

}  // namespace

std::string verdict_header(const Verdict& verdict)
{
    std::string line(verdict_header_name);
    line += ": ";
    line += verdict.value;
    line += ", tests=bogofilter, spamicity=";
    line += verdict.spamicity;
    line += ", version=";
    line += verdict.version;
    return line;
}

std::size_t header_block_end(std::string_view message)
{
    std::size_t pos = 0;
    while (pos < message.size()) {
        std::size_t length = line_length(message, pos);
        if (is_empty_line(message.substr(pos, length)))
            return pos;
        pos += length;
    }
    return message.size();
}

bool is_verdict_field(std::string_view line)
{
    if (line.size() < verdict_header_name.size()
        || !equals_ignoring_case(line.substr(0, verdict_header_name.size()), verdict_header_name))
        return false;
    std::size_t pos = verdict_header_name.size();
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    return pos < line.size() && line[pos] == ':';
}

std::string tag_message(std::string_view message, std::string_view header)
{
    const std::size_t end = header_block_end(message);

    std::string tagged;
    tagged.reserve(message.size() + header.size() + 4);
    tagged.append(message.substr(0, end));

    std::string_view last_line_end = "\r\n";
    for (std::size_t pos = 0; pos < end;) {
        std::size_t length = line_length(message, pos);
        std::string_view line = message.substr(pos, length);
        if (is_verdict_field(line))
            std::memcpy(tagged.data() + pos, forged_header_name.data(), forged_header_name.size());
        if (line.ends_with("\r\n"))
            last_line_end = "\r\n";
        else if (line.ends_with('\n'))
            last_line_end = "\n";
        pos += length;
    }

    if (end > 0 && message[end - 1] != '\n')
        tagged.append("\r\n");
    // The daemon finds our header only after a CR LF. Without one (no header
    // block, or one that ends in a bare LF) the first look-alike line of the
    // body would be taken for the verdict: rename those too.
    const bool ours_visible = tagged.ends_with("\r\n");
    tagged.append(header);
    tagged.append(last_line_end);
    const std::size_t body_at = tagged.size();
    tagged.append(message.substr(end));
    if (!ours_visible) {
        for (std::size_t pos = end; pos < message.size();) {
            std::size_t length = line_length(message, pos);
            if (is_verdict_field(message.substr(pos, length)))
                std::memcpy(tagged.data() + body_at + (pos - end), forged_header_name.data(),
                            forged_header_name.size());
            pos += length;
        }
    }
    return tagged;
}

}  // namespace vandrel
