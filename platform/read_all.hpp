// Reading from a descriptor: one read that goes on after interruptions, and
// a whole buffer's worth.
#pragma once

#include <cstddef>
#include <span>
#include <sys/types.h>

namespace vandrel {

// One read(2) of at most `size` bytes, repeated after EINTR. Returns the
// byte count, 0 at the end of the stream, -1 on failure (errno kept). Reads
// of a non-blocking descriptor that would wait fail with EAGAIN.
ssize_t read_some(int fd, char* buffer, std::size_t size);

// Fills `buffer` whole, going on after short reads and EINTR. Returns the
// byte count read: the buffer's size, or less when the stream ended first
// or a read failed (errno then set, 0 for an end).
std::size_t read_all(int fd, std::span<char> buffer);

}  // namespace vandrel
