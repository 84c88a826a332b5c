// Collecting the classifier's output for one message, with bounds so that a
// classifier that says less than expected cannot hang the exchange.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace vandrel {

struct CollectLimits {
    // Once the output holds at least the message file's size, a pause this
    // long ends it.
    int quiet_ms;
    // Silence this long before that means the classifier is stuck.
    int stall_ms;
    // The buffer never grows beyond this; more output is read and dropped.
    std::size_t max_output;
};

// The limits in force: the built-in ones, the stall bound shortened or
// lengthened by KESSAD_STALL_MS (1 to 600000) when set.
CollectLimits collect_limits();

// A growable byte buffer that reports allocation failure instead of throwing.
class OutputBuffer {
public:
    // Makes room for `capacity` bytes; false when the memory cannot be had.
    bool reserve(std::size_t capacity);
    char* data() { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    void grow_size(std::size_t n) { size_ += n; }
    std::string_view view() const { return {data_.get(), size_}; }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

enum class CollectEnd {
    complete,   // the output rule was met, or the stream ended
    stalled,    // nothing arrived for stall_ms while short of the expected size
    no_memory,  // the buffer could not grow; the rest was read and dropped
};

// Waits up to `ms` for `fd` to become readable; true when it did (or has
// hung up or failed, so that a read will say so at once).
bool wait_readable(int fd, int ms);

// Reads the output from `fd` in pieces of 4096 bytes into *out (started at
// expected + 1024 bytes) until a read of fewer than 4096 bytes once at least
// `expected` bytes are held, a quiet period after that, the end of the
// stream, a failed read, or a stall. A negative `expected` (size unknown)
// only reads and drops until the stream is quiet.
CollectEnd collect_output(int fd, long long expected, const CollectLimits& limits,
                          OutputBuffer* out);

}  // namespace vandrel
