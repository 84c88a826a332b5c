// The classifier's error output made into log lines: what it says there
// (broken word lists, a file it cannot read) is often the only hint a user
// gets, so it is kept, but bounded and cleaned, since the classifier is
// outside code.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vandrel {

// At most this many characters of one line are kept; a longer line ends in
// "...".
inline constexpr std::size_t max_error_line = 300;
// At most this many lines are logged per minute; the rest are counted.
inline constexpr int error_lines_per_minute = 20;

class ErrorOutputLines {
public:
    // A line of the output; or, with `dropped` not 0, only the number of
    // lines left out since the last call.
    using Emit = std::function<void(const std::string& text, unsigned long dropped)>;
    using Clock = std::chrono::steady_clock;

    // `emit` receives each finished line, and the count of lines left out.
    explicit ErrorOutputLines(Emit emit) : emit_(std::move(emit)) {}

    // Takes the next bytes of the output, as they were read.
    void feed(std::string_view bytes, Clock::time_point now = Clock::now());

    // The output has ended: a last line without its line end is emitted,
    // and a note for lines left out.
    void finish(Clock::time_point now = Clock::now());

private:
    void end_line(Clock::time_point now);
    void report_dropped();

    Emit emit_;
    std::string line_;
    bool cut_ = false;
    Clock::time_point window_start_{};
    bool window_open_ = false;
    int in_window_ = 0;
    unsigned long dropped_ = 0;
};

}  // namespace vandrel
