// Bytes as lower-case hexadecimal text, as digests and secrets are written
// in files, names and requests.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vandrel {

std::string hex_text(std::span<const unsigned char> bytes);

// Whether `text` is `length` characters of lower-case hexadecimal.
bool is_hex_text(std::string_view text, std::size_t length);

}  // namespace vandrel
