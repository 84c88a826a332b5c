// Writing the bridge's answers so that the daemon's collecting ends exactly
// at their end.
//
// The daemon stops collecting after a read that returns fewer than 4096
// bytes once it holds at least as many bytes as the message file. An answer
// outgrows the file by less than 4096 bytes, so if its last 4096 bytes
// reach the pipe in one atomic write, the daemon cannot hold that many bytes
// before the whole rest of the answer is in the pipe: no short read can end
// it early, and nothing is left over for the next message.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/write_all.hpp"

namespace vandrel {

// Size of a write that a pipe takes atomically, and of the daemon's reads.
inline constexpr std::size_t atomic_piece = 4096;

// Writes all of `bytes` to `fd`, the last min(size, atomic_piece) bytes in
// a single write. Returns false when a write fails (errno is kept).
bool write_answer(int fd, std::string_view bytes);

}  // namespace vandrel
