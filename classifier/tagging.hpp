// The bridge's answer for one message: the message as its file holds it,
// with foreign verdict headers renamed and our verdict header added at the
// end of the header block.
#pragma once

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
// first empty line, or the message's size when it has none.
std::size_t header_block_end(std::string_view message);

// True when the header line starting at `line` names the field X-Bogosity,
// in any letter case, with optional blanks before the colon.
bool is_verdict_field(std::string_view line);

// The tagged message: `message` with every X-Bogosity field of its header
// block renamed (continuation lines follow their field), and `header` plus
// a line end inserted at the end of the header block. The line end is that
// of the header line before it (CR LF when there is none); a last header
// line without a line end gets one first. When no CR LF comes before our
// header, the body's X-Bogosity lines are renamed as well, so that none of
// them can pass for the verdict.
std::string tag_message(std::string_view message, std::string_view header);

}  // namespace vandrel
