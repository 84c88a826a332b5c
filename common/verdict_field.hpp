// Our verdict header and the rule that keeps a sender from forging it: any
// field of that name already in a message is renamed to one of the same
// length. The classifier bridge applies it to what it tags, the proxy to
// the headers it passes on untagged.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vandrel {

// The name our verdict header carries; the daemon looks for it after a CR LF.
inline constexpr std::string_view verdict_header_name = "X-Bogosity";

// What a verdict header that was already in the message is renamed to. It is
// exactly as long as the original name, so that renaming never changes a
// message's size.
inline constexpr std::string_view forged_header_name = "X-Not-Ours";

// Byte offset at which the header block of `message` ends: the start of its
// first empty line, or the message's size when it has none. The search
// starts at `from`, which must be the start of a line after none of the
// lines before it was empty.
std::size_t header_block_end(std::string_view message, std::size_t from = 0);

// True when the header line starting at `line` names the field X-Bogosity,
// in any letter case, with optional blanks before the colon.
bool is_verdict_field(std::string_view line);

// Renames, in place, every line of `lines` that is a verdict field;
// continuation lines follow their field and are left as they are.
void rename_verdict_fields(std::span<char> lines);

}  // namespace vandrel
