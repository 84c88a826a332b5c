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

std::size_t header_block_end(std::string_view message, std::size_t from)
{
    std::size_t pos = from;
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

TagPlan plan_tagging(std::string_view head)
{
    TagPlan plan;
    plan.header_end = header_block_end(head);
    const std::size_t end = plan.header_end;
    for (std::size_t pos = 0; pos < end;) {
        std::size_t length = line_length(head, pos);
        std::string_view line = head.substr(pos, length);
        if (line.ends_with("\r\n"))
            plan.line_end = "\r\n";
        else if (line.ends_with('\n'))
            plan.line_end = "\n";
        pos += length;
    }
    plan.add_line_end = end > 0 && head[end - 1] != '\n';
    // The daemon finds our header only after a CR LF. Without one (no header
    // block, or one that ends in a bare LF) the first look-alike line of the
    // body would be taken for the verdict.
    const bool ours_visible = plan.add_line_end || (end >= 2 && head.substr(end - 2, 2) == "\r\n");
    plan.rename_body = !ours_visible;
    return plan;
}

std::size_t tagged_size(std::size_t message_size, const TagPlan& plan, std::string_view header)
{
    return message_size + (plan.add_line_end ? 2 : 0) + header.size() + plan.line_end.size();
}

void rename_verdict_fields(std::span<char> lines)
{
    std::string_view text(lines.data(), lines.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = line_length(text, pos);
        if (is_verdict_field(text.substr(pos, length)))
            std::memcpy(lines.data() + pos, forged_header_name.data(), forged_header_name.size());
        pos += length;
    }
}

std::string tag_message(std::string_view message, std::string_view header)
{
    const TagPlan plan = plan_tagging(message);
    const std::size_t end = plan.header_end;
    std::string tagged;
    tagged.reserve(tagged_size(message.size(), plan, header));
    tagged.append(message.substr(0, end));
    rename_verdict_fields(tagged);
    if (plan.add_line_end)
        tagged.append("\r\n");
    tagged.append(header);
    tagged.append(plan.line_end);
    const std::size_t body_at = tagged.size();
    tagged.append(message.substr(end));
    if (plan.rename_body)
        rename_verdict_fields(std::span<char>(tagged).subspan(body_at));
    return tagged;
}

}  // namespace vandrel
