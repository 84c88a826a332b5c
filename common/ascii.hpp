// Text as the protocols and the programs' outputs treat it: POP3 words and
// the classifier's verdict values ignore the case of the letters A to Z
// only, whatever the locale says; outside text is shown as printable ASCII
// only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vandrel {

// True when `text` begins with `word`, the letters A to Z compared without
// regard to case. A text shorter than the word does not match it.
bool begins_with_nocase(std::string_view text, std::string_view word);

// True when `a` and `b` are the same word but for the case of A to Z.
bool equals_nocase(std::string_view a, std::string_view b);

// True when `text` begins with the word `word` (case of A to Z aside) and
// the word ends there: at the text's end, a blank, a tab, CR or LF.
bool begins_with_word_nocase(std::string_view text, std::string_view word);

// Length of the line of `text` that starts at `pos`, its line feed
// included (the rest of the text when it has none).
std::size_t line_length(std::string_view text, std::size_t pos);

// True for the printable ASCII characters, blank to tilde.
bool is_printable_ascii(char c);

// `text` with every byte that is not printable ASCII (controls, DEL, bytes
// from 128 on) shown as '?': outside text made safe for a terminal, a log or
// a message, where no escape sequence or line break of its own may arrive.
std::string printable_ascii(std::string_view text);

}  // namespace vandrel
