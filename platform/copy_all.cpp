#include "platform/copy_all.hpp"

#include "platform/read_all.hpp"
#include "platform/write_all.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <sys/sendfile.h>
#include <unistd.h>

namespace vandrel {

namespace {

constexpr long long most_per_call = 1 << 30;

// What one call may copy: at most a call's worth, and no more than is left
// when that is known.
std::size_t next_count(long long left)
{
    return static_cast<std::size_t>(left < 0 ? most_per_call : std::min(left, most_per_call));
}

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

// Errors that say only that this way of copying does not serve these files.
bool not_for_these(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP
        || error == EBADF || error == EPERM;
}

// Copies with `step` (a call that moves up to a count of bytes on from the
// descriptors' offsets) until the end, or until `left` is done when it is
// known; a step these files do not allow hands over to `fallback`, which
// goes on from where it stopped.
template <typename Step, typename Fallback>
bool copy_in_steps(long long left, Step step, Fallback fallback)
{
    while (left != 0) {
        ssize_t n = step(next_count(left));
        if (n > 0) {
            if (left > 0)
                left -= std::min<long long>(left, n);
            continue;
        }
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        return not_for_these(errno) && fallback(left);
    }
    return true;
}

// Between file systems: the kernel copies page by page, as copy_file_range
// no longer does there.
bool copy_by_sendfile(int from, int to, long long left)
{
    return copy_in_steps(
        left, [&](std::size_t count) { return sendfile(to, from, nullptr, count); },
        [&](long long) { return copy_through_buffer(from, to); });
}

}  // namespace

bool copy_all(int from, int to, bool across_file_systems, long long left)
{
    if (across_file_systems)
        return copy_by_sendfile(from, to, left);
    return copy_in_steps(
        left,
        [&](std::size_t count) { return copy_file_range(from, nullptr, to, nullptr, count, 0); },
        [&](long long rest) { return copy_by_sendfile(from, to, rest); });
}

}  // namespace vandrel
