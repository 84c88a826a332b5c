// Reading the real classifier's one-line answer in bulk mode.
#pragma once

#include "classifier/tagging.hpp"

#include <optional>
#include <string_view>

namespace vandrel {

// The terse format the bridge asks the classifier for: tag, spamicity and
// version, separated by single blanks.
inline constexpr std::string_view terse_format = "%c %p %v";

// Parses one answer line (without its line feed) in `terse_format`: the tag
// must be exactly "Yes", "No" or "Unsure", the spamicity a short number and
// the version a short word of letters, digits and ".+-_~". Returns nullopt
// for anything else.
std::optional<BogofilterVerdict> parse_verdict_line(std::string_view line);

}  // namespace vandrel
