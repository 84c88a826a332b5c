// Reading the classifier's verdict out of its tagged message.
#pragma once

#include "common/category.hpp"

#include <string_view>

namespace vandrel {

// The header line that carries the verdict; it must follow a CR LF.
inline constexpr std::string_view verdict_marker = "\r\nX-Bogosity: ";

struct Verdict {
    Category category = Category::ERROR;
    bool marker_found = false;  // false: no verdict header in the output
};

// Finds the first verdict marker in `output`, read as text up to its first
// zero byte, and maps the value after it: "Yes" SPAM, "No" NONSPAM,
// "Unsure" UNSURE (prefixes, letter case ignored), anything else ERROR.
Verdict parse_verdict(std::string_view output);

}  // namespace vandrel
