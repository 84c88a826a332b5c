#include "platform/copy_all.hpp"

#include "platform/read_all.hpp"
#include "platform/write_all.hpp"

#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace vandrel {

namespace {

bool copy_through_buffer(int from, int to)
{
    char buffer[8192];  // threads run on 32 KiB stacks
    for (;;) {
        ssize_t n = read_some(from, buffer, sizeof buffer);
        if (n <= 0)
            return n == 0;
        if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(n))))
            return false;
    }
}

}  // namespace

bool copy_all(int from, int to)
{
    for (;;) {
        ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n > 0)
            continue;
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP
            || errno == EBADF || errno == EPERM)
            return copy_through_buffer(from, to);
        return false;
    }
}

}  // namespace vandrel
