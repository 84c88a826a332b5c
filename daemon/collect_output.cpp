#include "daemon/collect_output.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace vandrel {

namespace {

constexpr std::size_t piece = 4096;
constexpr int default_quiet_ms = 300;
constexpr int default_stall_ms = 30000;
constexpr std::size_t default_max_output = 256u * 1024 * 1024;

// Reads one piece into `to` (room for at least `room` bytes). Returns the
// byte count, 0 at the end of the stream or on a failed read.
std::size_t read_piece(int fd, char* to, std::size_t room)
{
    for (;;) {
        ssize_t n = read(fd, to, room);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

}  // namespace

CollectLimits collect_limits()
{
    CollectLimits limits {default_quiet_ms, default_stall_ms, default_max_output};
    // Only a timing knob: tests shorten it. It never changes what is run or
    // where anything is written.
    if (const char* text = std::getenv("KESSAD_STALL_MS")) {
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(text, &end, 10);
        if (errno == 0 && end != text && *end == '\0' && value >= 1 && value <= 600000)
            limits.stall_ms = static_cast<int>(value);
    }
    return limits;
}

bool OutputBuffer::reserve(std::size_t capacity)
{
    if (capacity <= capacity_)
        return true;
    void* grown = std::realloc(data_.get(), capacity);
    if (!grown)
        return false;
    (void)data_.release();
    data_.reset(static_cast<char*>(grown));
    capacity_ = capacity;
    return true;
}

bool wait_readable(int fd, int ms)
{
    for (;;) {
        pollfd pfd {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, ms);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready != 0;
    }
}

CollectEnd collect_output(int fd, long long expected, const CollectLimits& limits,
                          OutputBuffer* out)
{
    const bool size_known = expected >= 0;
    const auto target = static_cast<unsigned long long>(size_known ? expected : 0);
    bool memory_ok = size_known &&
                     static_cast<unsigned long long>(expected) < limits.max_output &&
                     out->reserve(static_cast<std::size_t>(expected) + 1024);
    CollectEnd end = memory_ok || !size_known ? CollectEnd::complete : CollectEnd::no_memory;

    char scratch[piece];
    unsigned long long total = 0;
    std::size_t last = 0;
    bool any = false;
    for (;;) {
        // Keep reading while the last read was a full piece or the output is
        // still short of the message (and nothing has ended the stream).
        if (size_known && any && last < piece && total >= target)
            break;
        const bool enough = any && total >= target;
        if (!wait_readable(fd, enough ? limits.quiet_ms : limits.stall_ms)) {
            if (enough)
                break;
            return CollectEnd::stalled;
        }
        char* to = scratch;
        if (memory_ok) {
            // Room for a whole piece plus the terminating zero.
            if (out->capacity() - out->size() < piece + 1) {
                std::size_t want = out->capacity() * 2;
                if (want < out->size() + piece + 1)
                    want = out->size() + piece + 1;
                if (want > limits.max_output || !out->reserve(want)) {
                    memory_ok = false;
                    end = CollectEnd::no_memory;
                }
            }
            if (memory_ok)
                to = out->data() + out->size();
        }
        last = read_piece(fd, to, piece);
        if (last == 0)
            break;
        any = true;
        total += last;
        if (memory_ok)
            out->grow_size(last);
    }
    if (memory_ok)
        out->data()[out->size()] = '\0';
    return end;
}

}  // namespace vandrel
