// Text comparisons as the protocols make them: POP3 words and the
// classifier's verdict values ignore the case of the letters A to Z only,
// whatever the locale says.
#pragma once

#include <string_view>

namespace vandrel {

// True when `text` begins with `word`, the letters A to Z compared without
// regard to case. A text shorter than the word does not match it.
bool begins_with_nocase(std::string_view text, std::string_view word);

}  // namespace vandrel
