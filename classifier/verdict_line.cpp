/*
 * Splits an answer line at its first two blanks and accepts it only when each of the three fields
 * passes its own check, so nothing unexpected reaches a verdict.
 */
#include "classifier/verdict_line.hpp"

namespace vandrel {

namespace {

// Long enough for any number bogofilter prints; short enough that a broken
// answer never grows the header without bound.
constexpr std::size_t max_field = 32;

// An empty field fails too, which is how two blanks in a row are caught: "Yes  1.2" has an empty
// spamicity.
bool all_of(std::string_view text, bool (*allowed)(char))
{
    if (text.empty() || text.size() > max_field)
        return false;
    for (char c : text) {
        if (!allowed(c))
            return false;
    }
    return true;
}

// Checks characters, not form: "0.5" and "1e-06" pass, but so would "--".
bool number_char(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

bool version_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.'
        || c == '+' || c == '-' || c == '_' || c == '~';
}

}  // namespace

std::optional<BogofilterVerdict> parse_verdict_line(std::string_view line)
{
    std::size_t first = line.find(' ');
    if (first == std::string_view::npos)
        return std::nullopt;
    std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;

    std::string_view tag = line.substr(0, first);
    std::string_view spamicity = line.substr(first + 1, second - first - 1);
    // The version takes the whole rest of the line, so a fourth field or a trailing CR lands in it
    // and is refused by version_char.
    std::string_view version = line.substr(second + 1);
    if (tag != "Yes" && tag != "No" && tag != "Unsure")
        return std::nullopt;
    if (!all_of(spamicity, number_char) || !all_of(version, version_char))
        return std::nullopt;
    return BogofilterVerdict{std::string(tag), std::string(spamicity), std::string(version)};
}

}  // namespace vandrel
