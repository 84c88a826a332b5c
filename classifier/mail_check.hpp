// Whether a file given to learn from is a mail message at all: it must
// open with a header block.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// Why `data` is no mail message, or nullopt when it is one: it must open
// with lines that are header fields or their continuations, up to its
// first empty line or its end.
std::optional<std::string> not_mail_because(std::string_view data);

}  // namespace vandrel
