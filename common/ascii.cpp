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

}  // namespace vandrel
