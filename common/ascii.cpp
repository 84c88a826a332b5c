/*
 * Compares and cleans text byte by byte without the C locale functions, so results do not change
 * with the user's settings. The word comparisons all rest on begins_with_nocase.
 */
#include "common/ascii.hpp"

namespace vandrel {

namespace {

char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool begins_with_nocase(std::string_view text, std::string_view word)
{
    if (text.size() < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower_ascii(text[i]) != lower_ascii(word[i]))
            return false;
    }
    return true;
}

bool equals_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && begins_with_nocase(a, b);
}

bool begins_with_word_nocase(std::string_view text, std::string_view word)
{
    if (!begins_with_nocase(text, word))
        return false;
    // The word must end here: "QUIT" matches "quit" and "quit\r\n", but not "quitter".
    if (text.size() == word.size())
        return true;
    const char next = text[word.size()];
    return next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

// For "ab\ncd" this gives 3 at position 0 and 2 at position 3. `pos` must not lie past the end, or
// the subtraction wraps round.
std::size_t line_length(std::string_view text, std::size_t pos)
{
    std::size_t lf = text.find('\n', pos);
    return lf == std::string_view::npos ? text.size() - pos : lf + 1 - pos;
}

bool is_printable_ascii(char c)
{
    // Bytes from 128 on fail either way: they are negative where char is signed and above 0x7f
    // where it is not.
    return c >= 0x20 && c < 0x7f;
}

std::string printable_ascii(std::string_view text)
{
    std::string shown(text);
    for (char& c : shown) {
        if (!is_printable_ascii(c))
            c = '?';
    }
    return shown;
}

}  // namespace vandrel
