// The status line of a held-back answer: the octet count it announces, and
// the line the client gets in front of the tagged copy instead.
#pragma once

#include "common/limits.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// The size assumed when the status line announces none.
inline constexpr std::size_t default_capture_size = 2048;

// A server may announce any count; what is set aside for the answer before
// it arrives is bounded by this, and the collection grows from there.
inline constexpr std::size_t max_initial_capture = 256 * 1024 * 1024;

// True for a status line that says +OK (any case), and for one that says
// -ERR: the word, then the line's end or a blank.
bool is_ok_status(std::string_view line);
bool is_err_status(std::string_view line);

// The octet count of a "+OK " line: its second blank-separated token read
// as a signed decimal number (leading white space, sign, digits); 2048 when
// that reads 0, -1 or anything below.
long announced_size(std::string_view status_line);

// The status line for a tagged message of `tagged_size` bytes: "+OK %d %s"
// with the rest of the server's line behind the blank after its count. A
// line with no blank after the count keeps its shape: "+OK <size>" CR LF.
// Either ends in CR LF, whatever line end the server's had. nullopt when the
// new line would be longer than max_status_line.
std::optional<std::string> rewrite_status_line(std::string_view status_line,
                                               std::size_t tagged_size);

}  // namespace vandrel
