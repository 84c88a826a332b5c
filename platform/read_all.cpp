/*
 * Repeats read(2) after interruptions, and loops over that until a buffer is full or the stream
 * gives no more.
 */
#include "platform/read_all.hpp"

#include <cerrno>
#include <unistd.h>

namespace vandrel {

ssize_t read_some(int fd, char* buffer, std::size_t size)
{
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

std::size_t read_all(int fd, std::span<char> buffer)
{
    std::size_t have = 0;
    while (have < buffer.size()) {
        ssize_t n = read_some(fd, buffer.data() + have, buffer.size() - have);
        if (n <= 0) {
            // A read at the end leaves errno as it was, so an old error could pass for a failure
            // here.
            if (n == 0)
                errno = 0;
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    return have;
}

}  // namespace vandrel
