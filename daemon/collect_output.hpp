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
