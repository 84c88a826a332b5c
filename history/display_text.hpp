// Text from strangers made fit to show: what the history stores of a
// message's header and what the review page shows of its body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vandrel {

// `bytes` as valid UTF-8: every byte that is not part of a well-formed
// character (overlong forms, surrogates and values past U+10FFFF included)
// becomes U+FFFD, and every control character (C0, DEL, C1) a blank;
// with `keep_lines`, line feeds and tabs stay and carriage returns go.
// At most `max_bytes` long, cut between characters.
std::string display_text(std::string_view bytes, std::size_t max_bytes, bool keep_lines = false);

// Whether `bytes` is well-formed UTF-8 throughout.
bool is_utf8(std::string_view bytes);

}  // namespace vandrel
