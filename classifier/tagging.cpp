#include "classifier/tagging.hpp"

#include "common/ascii.hpp"

namespace vandrel {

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

}  // namespace vandrel
