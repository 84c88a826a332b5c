// The bridge's answer for one message: the message as its file holds it,
// with foreign verdict headers renamed and our verdict header added at the
// end of the header block.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vandrel {

// The name our verdict header carries; the daemon looks for it after a CR LF.
inline constexpr std::string_view verdict_header_name = "X-Bogosity";

// What a verdict header that was already in the message is renamed to. It is
// exactly as long as the original name, so that the tagged message outgrows
// the file by our one header line only, whatever the sender put in.
inline constexpr std::string_view forged_header_name = "X-Not-Ours";

// The verdict of the real classifier for one message.
struct Verdict {
    std::string value;      // "Yes", "No" or "Unsure"
    std::string spamicity;  // as the classifier printed it, e.g. "0.999912"
    std::string version;    // the classifier's version, e.g. "1.2.5"
};

// The header line for a verdict, without its line end:
// "X-Bogosity: Yes, tests=bogofilter, spamicity=..., version=...".
std::string verdict_header(const Verdict& verdict);

// Byte offset at which the header block of `message` ends: the start of its
// first empty line, or the message's size when it has none. The search
// starts at `from`, which must be the start of a line after none of the
// lines before it was empty.
std::size_t header_block_end(std::string_view message, std::size_t from = 0);

// True when the header line starting at `line` names the field X-Bogosity,
// in any letter case, with optional blanks before the colon.
bool is_verdict_field(std::string_view line);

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

// Renames in place every X-Bogosity field among `lines` (which start at the
// start of a line); continuation lines follow their field unchanged. The
// new name is as long as the old.
void rename_verdict_fields(std::span<char> lines);

// The tagged message: `message` with every X-Bogosity field of its header
// block renamed, and `header` plus a line end inserted at the end of the
// header block, as planned by plan_tagging.
std::string tag_message(std::string_view message, std::string_view header);

}  // namespace vandrel
