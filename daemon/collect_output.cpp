/*
 * Reads one classifier answer from a pipe that stays open between answers, so the end must be
 * found from byte counts and silence. A caller alternates wait_ms with read_once or timed_out
 * until done() holds; collect_output is that loop for a single descriptor. Both calls update the
 * same running total and end state, from which the next wait is chosen.
 */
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

AnswerCollector::AnswerCollector(const AnswerSize& size, const CollectLimits& limits)
    : size_(size), limits_(limits)
{
    // An announced length of 0 is complete already; waiting for its first byte would end as a
    // stall.
    done_ = size_.announced && *size_.announced == 0;
}

bool AnswerCollector::enough() const
{
    // An unknown size counts as 0 here, so any_ is what keeps silence before the first byte a
    // stall.
    const auto target = static_cast<std::uint64_t>(size_.file_size >= 0 ? size_.file_size : 0);
    return !size_.announced && any_ && got_.total >= target;
}

int AnswerCollector::wait_ms() const
{
    return enough() ? limits_.quiet_ms : limits_.stall_ms;
}

void AnswerCollector::timed_out()
{
    if (!enough())
        got_.end = CollectEnd::stalled;
    done_ = true;
}

bool AnswerCollector::read_once(int fd, std::span<char> buffer, const OutputSink& sink)
{
    if (done_)
        return false;
    // Whole pieces only, so that a read's length says what a series of
    // piece-sized reads would have said.
    std::size_t room = buffer.size() - buffer.size() % classifier_piece;
    // Never ask for bytes past the announced end, which would belong to the next answer: with
    // 10000 announced and 8192 read, at most 1808 are requested.
    if (size_.announced)
        room =
            static_cast<std::size_t>(std::min<std::uint64_t>(room, *size_.announced - got_.total));
    const ssize_t count = read_some(fd, buffer.data(), room);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    if (count <= 0) {
        done_ = true;  // the end of the stream, or a failed read
        return true;
    }
    const auto n = static_cast<std::size_t>(count);
    any_ = true;
    // With a limit of 1000 and 900 read, a read of 300 keeps 100 and drops 200. The total still
    // grows to 1200, as the end is judged by what was sent; the comparison keeps the subtraction
    // from wrapping once past the limit.
    std::uint64_t room_left = got_.total < limits_.max_output ? limits_.max_output - got_.total : 0;
    auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, room_left));
    if (keep > 0)
        sink(std::string_view(buffer.data(), keep));
    if (keep < n)
        got_.end = CollectEnd::too_long;
    got_.total += n;
    if (size_.announced) {
        done_ = got_.total >= *size_.announced;
        return true;
    }
    // Read in pieces, these bytes would have ended on a short one: the
    // answer is complete once it holds the file's size.
    const auto target = static_cast<std::uint64_t>(size_.file_size);
    // A read of whole pieces leaves the end open, since more may follow; then the quiet period
    // decides.
    if (size_.file_size >= 0 && got_.total >= target && n % classifier_piece != 0)
        done_ = true;
    return true;
}

Collected collect_output(int fd, const AnswerSize& size, const CollectLimits& limits,
                         std::span<char> buffer, const OutputSink& sink)
{
    AnswerCollector answer(size, limits);
    while (!answer.done()) {
        if (wait_readable(fd, answer.wait_ms()))
            answer.read_once(fd, buffer, sink);
        else
            answer.timed_out();
    }
    return answer.collected();
}

}  // namespace vandrel
