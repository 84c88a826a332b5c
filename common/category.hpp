// The result of classifying one message, and the words that name it on the
// channel between proxy and daemon.
#pragma once

#include <array>
#include <string_view>

namespace vandrel {

enum class Category : int { SPAM = 0, NONSPAM = 1, UNSURE = 2, ERROR = 3 };

inline constexpr std::size_t category_count = 4;

// The reply word of a category, in capitals, as the daemon sends it.
std::string_view category_word(Category category);

// The proxy's reading of a reply: the first of "SPAM", "NONSPAM", "UNSURE"
// that the reply begins with (case-sensitive); anything else is ERROR.
Category category_from_reply(std::string_view reply);

}  // namespace vandrel
