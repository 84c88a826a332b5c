/*
 * Loops on write(2), dropping the written front of the view each time, until nothing is left; an
 * empty view returns true without a system call.
 */
#include "platform/write_all.hpp"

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
        if (n == 0)
            return false;  // no progress: do not spin
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace vandrel
