#include "classifier/answer_writer.hpp"

#include <cerrno>
#include <unistd.h>

namespace vandrel {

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
