/*
 * Finds the verdict header in the classifier's output and matches the start of its value against a
 * small table.
 */
#include "daemon/verdict.hpp"

#include "common/ascii.hpp"

#include <array>
#include <utility>

namespace vandrel {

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
    // The marker was there but its value is unknown, unlike the early return above, whose
    // marker_found stays false.
    return {Category::ERROR, true};
}

}  // namespace vandrel
