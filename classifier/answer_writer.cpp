#include "classifier/answer_writer.hpp"

#include <cerrno>
#include <unistd.h>

namespace vandrel {

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_answer(int fd, std::string_view bytes)
{
    std::size_t tail = bytes.size() < atomic_piece ? bytes.size() : atomic_piece;
    if (!write_all(fd, bytes.substr(0, bytes.size() - tail)))
        return false;
    // A blocking pipe write of at most PIPE_BUF bytes is never split, so one
    // call suffices; write_all only guards against the impossible.
    return write_all(fd, bytes.substr(bytes.size() - tail));
}

}  // namespace vandrel
