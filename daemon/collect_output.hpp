// Collecting the classifier's output for one message, with bounds so that a
// classifier that says less than expected cannot hang the exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace vandrel {

struct CollectLimits {
    // Once the output holds at least the message file's size, a pause this
    // long ends it (for a classifier that does not say how long it is).
    int quiet_ms;
    // Silence this long before that means the classifier is stuck.
    int stall_ms;
    // Output beyond this many bytes is read and dropped.
    std::size_t max_output;
};

// The built-in limits; KESSAD_QUIET_MS and KESSAD_STALL_MS set the first
// two (daemon_settings.hpp).
CollectLimits collect_limits();

// What is known of an answer before it is read.
struct AnswerSize {
    long long file_size = -1;                // the message file's size; -1 unknown
    std::optional<std::uint64_t> announced;  // the length the classifier announced
};

enum class CollectEnd {
    complete,  // the answer's end was reached, or the stream ended
    stalled,   // nothing arrived for stall_ms while short of the expected size
    too_long,  // more than max_output bytes: the rest was read and dropped
};

struct Collected {
    CollectEnd end = CollectEnd::complete;
    std::uint64_t total = 0;  // bytes read, dropped ones included
};

// Hands on each piece of output as it is read.
using OutputSink = std::function<void(std::string_view)>;

// Waits up to `ms` for `fd` to become readable; true when it did (or has
// hung up or failed, so that a read will say so at once).
bool wait_readable(int fd, int ms);

// One answer collected read by read, for a server that waits on many
// classifiers at once: read_once() each time the output is readable,
// timed_out() when it stayed quiet for wait_ms(). Its rules are
// collect_output's.
class AnswerCollector {
public:
    AnswerCollector(const AnswerSize& size, const CollectLimits& limits);

    // Whether the answer has ended, and how.
    bool done() const { return done_; }
    const Collected& collected() const { return got_; }

    // How long the output may now stay quiet: the stall bound, or the quiet
    // period once an unannounced answer holds the file's size.
    int wait_ms() const;

    // One read from `fd` through `buffer` (a multiple of classifier_piece),
    // handing on what is kept to `sink`. A read that would wait changes
    // nothing and gives false.
    bool read_once(int fd, std::span<char> buffer, const OutputSink& sink);

    // The output stayed quiet for wait_ms(): the end of an answer that
    // holds the file's size, a stall otherwise.
    void timed_out();

private:
    bool enough() const;

    AnswerSize size_;
    CollectLimits limits_;
    Collected got_;
    bool any_ = false;
    bool done_ = false;
};

// Reads one answer from `fd` through `buffer` (whose size is a multiple of
// classifier_piece), handing the first max_output bytes to `sink`. An
// announced answer ends after exactly that many bytes. Otherwise it ends,
// once it holds at least the file's size, after a read that a series of
// classifier_piece reads would have ended with a short one, or after a quiet
// period; without a file size only a quiet period ends it. The end of the
// stream, a failed read or a stall end it as well.
Collected collect_output(int fd, const AnswerSize& size, const CollectLimits& limits,
                         std::span<char> buffer, const OutputSink& sink);

}  // namespace vandrel
