#include "daemon/verdict.hpp"

#include <array>
#include <utility>

namespace vandrel {

namespace {

char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `text` begins with `word`, ignoring the case of A to Z only.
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

}  // namespace

Verdict parse_verdict(std::string_view output)
{
    // A zero byte ends the text: whatever follows it is not searched.
    output = output.substr(0, output.find('\0'));
    std::size_t at = output.find(verdict_marker);
    if (at == std::string_view::npos)
        return {};
    std::string_view value = output.substr(at + verdict_marker.size());
    static constexpr std::array<std::pair<std::string_view, Category>, 3> table = {{
        {"Yes", Category::SPAM},
        {"No", Category::NONSPAM},
        {"Unsure", Category::UNSURE},
    }};
    for (const auto& [word, category] : table) {
        if (begins_with_nocase(value, word))
            return {category, true};
    }
    return {Category::ERROR, true};
}

}  // namespace vandrel
