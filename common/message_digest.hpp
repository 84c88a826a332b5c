// The name a message goes by wherever lessons are kept: the SHA-256 digest
// of its bytes as the server sent them (the file the daemon files), in 64
// lowercase hexadecimal digits. The training ledger and the store of
// lessons are keyed by it, and so is anything else that must know a
// message again.
#pragma once

#include <string>
#include <string_view>

namespace vandrel {

inline constexpr std::size_t message_digest_size = 64;

// The digest of `bytes`.
std::string message_digest(std::string_view bytes);

// True for a text that has the form of a digest: 64 digits 0-9 and a-f.
bool is_message_digest(std::string_view text);

}  // namespace vandrel
