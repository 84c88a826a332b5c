#include "classifier/tagging.hpp"

#include <span>

namespace vandrel {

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

std::string tag_message(std::string_view message, std::string_view header)
{
    const std::size_t end = header_block_end(message);

    std::string tagged;
    tagged.reserve(message.size() + header.size() + 4);
    tagged.append(message.substr(0, end));
    rename_verdict_fields(std::span<char>(tagged.data(), end));

    // Our header takes the line end of the last header line that has one.
    std::string_view head = message.substr(0, end);
    std::size_t last_lf = head.rfind('\n');
    std::string_view last_line_end =
        last_lf != std::string_view::npos && (last_lf == 0 || head[last_lf - 1] != '\r') ? "\n"
                                                                                       : "\r\n";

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
    if (!ours_visible)
        rename_verdict_fields(std::span<char>(tagged.data() + body_at, tagged.size() - body_at));
    return tagged;
}

}  // namespace vandrel
