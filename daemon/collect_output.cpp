#include "daemon/collect_output.hpp"

#include "common/limits.hpp"
#include "platform/read_all.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace vandrel {

CollectLimits collect_limits()
{
    return CollectLimits{static_cast<int>(quiet_time.count()), static_cast<int>(stall_time.count()),
                         max_answer};
}

bool wait_readable(int fd, int ms)
{
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        int ready = poll(&pfd, 1, ms);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready != 0;
    }
}

Collected collect_output(int fd, const AnswerSize& size, const CollectLimits& limits,
                         std::span<char> buffer, const OutputSink& sink)
{
    const bool size_known = size.file_size >= 0;
    const auto target = static_cast<std::uint64_t>(size_known ? size.file_size : 0);
    // Whole pieces only, so that a read's length says what a series of
    // piece-sized reads would have said.
    const std::size_t request = buffer.size() - buffer.size() % classifier_piece;

    Collected got;
    bool any = false;
    for (;;) {
        if (size.announced && got.total >= *size.announced)
            break;
        const bool enough = !size.announced && any && got.total >= target;
        if (!wait_readable(fd, enough ? limits.quiet_ms : limits.stall_ms)) {
            if (!enough)
                got.end = CollectEnd::stalled;
            break;
        }
        std::size_t room = request;
        if (size.announced)
            room = static_cast<std::size_t>(
                std::min<std::uint64_t>(room, *size.announced - got.total));
        const ssize_t count = read_some(fd, buffer.data(), room);
        if (count <= 0)
            break;  // the end of the stream, or a failed read
        const auto n = static_cast<std::size_t>(count);
        any = true;
        std::uint64_t room_left = got.total < limits.max_output ? limits.max_output - got.total : 0;
        auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, room_left));
        if (keep > 0)
            sink(std::string_view(buffer.data(), keep));
        if (keep < n)
            got.end = CollectEnd::too_long;
        got.total += n;
        // Read in pieces, these bytes would have ended on a short one: the
        // answer is complete once it holds the file's size.
        if (!size.announced && size_known && got.total >= target && n % classifier_piece != 0)
            break;
    }
    return got;
}

}  // namespace vandrel
