// The bridge's answer for one message: the message as its file holds it,
// with foreign verdict headers renamed and our verdict header added at the
// end of the header block.
#pragma once

#include "common/verdict_field.hpp"

#include <string>
#include <string_view>

namespace vandrel {

// The verdict of the real classifier for one message.
struct Verdict {
    std::string value;      // "Yes", "No" or "Unsure"
    std::string spamicity;  // as the classifier printed it, e.g. "0.999912"
    std::string version;    // the classifier's version, e.g. "1.2.5"
};

// The header line for a verdict, without its line end:
// "X-Bogosity: Yes, tests=bogofilter, spamicity=..., version=...".
std::string verdict_header(const Verdict& verdict);

// The tagged message: `message` with every X-Bogosity field of its header
// block renamed (continuation lines follow their field), and `header` plus
// a line end inserted at the end of the header block. The line end is that
// of the header line before it (CR LF when there is none); a last header
// line without a line end gets one first. When no CR LF comes before our
// header, the body's X-Bogosity lines are renamed as well, so that none of
// them can pass for the verdict.
std::string tag_message(std::string_view message, std::string_view header);

}  // namespace vandrel
