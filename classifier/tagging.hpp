// Where the bridge puts our verdict header in a message, decided from its
// header block alone: the body can then stay on disk while the answer is
// sent.
#pragma once

#include "common/verdict_field.hpp"
#include "common/verdict_header.hpp"

#include <cstddef>
#include <string_view>

namespace vandrel {

// How a message is tagged, as decided from its header block.
struct TagPlan {
    std::size_t header_end = 0;          // our header goes in at this offset
    bool add_line_end = false;           // the last header line has no line end: CR LF first
    std::string_view line_end = "\r\n";  // ends our header line: that of the line before it
    // No CR LF comes before our header, where the daemon looks for it: the
    // body's look-alike lines are renamed as well, so that none of them can
    // pass for the verdict.
    bool rename_body = false;
};

// The plan for a message that begins with `head`: its whole header block
// and the empty line after it, or the whole message.
TagPlan plan_tagging(std::string_view head);

// The size of the tagged copy of a message of `message_size` bytes.
std::size_t tagged_size(std::size_t message_size, const TagPlan& plan, std::string_view header);

}  // namespace vandrel
