// The classifier's first answer to a path, in the form in which the bridge
// tells the daemon how long the rest of its answer is.
//
// A classifier first answers each path with up to the path's length plus 1
// bytes that the daemon takes in one read; their content is free. The
// bridge puts the length of the answer that follows there, so that the
// daemon knows the answer's end without waiting to see whether more comes.
// The form begins with a zero byte, which no path holds: a classifier that
// echoes the path never announces anything by chance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// Announced lengths are at most this many decimal digits.
inline constexpr std::size_t max_length_digits = 15;

// The first answer for a path of `path_length` bytes announcing
// `answer_length`: exactly path_length + 1 bytes, a zero byte, the length in
// decimal, blanks, a line feed. nullopt when the path is too short to hold it
// or the length has too many digits.
std::optional<std::string> announcing_first_answer(std::size_t path_length,
                                                   std::uint64_t answer_length);

// The length that `first_answer` announces; nullopt when it is not in that
// form (a zero byte, 1 to max_length_digits digits, blanks only, a line
// feed at the end).
std::optional<std::uint64_t> announced_length(std::string_view first_answer);

}  // namespace vandrel
