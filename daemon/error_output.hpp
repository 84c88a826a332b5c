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
// At most this many different lines are logged per minute; the rest are
// counted.
inline constexpr int error_lines_per_minute = 20;

enum class ErrorNote {
    line,      // a line of the output, in `text`
    repeated,  // the line before came `count` more times in a row
    dropped,   // `count` lines were left out, over the limit
};

class ErrorOutputLines {
public:
    using Emit = std::function<void(ErrorNote note, const std::string& text, unsigned long count)>;
    using Clock = std::chrono::steady_clock;

    explicit ErrorOutputLines(Emit emit) : emit_(std::move(emit)) {}

    // Takes the next bytes of the output, as they were read.
    void feed(std::string_view bytes, Clock::time_point now = Clock::now());

    // The output has ended: a last line without its line end is taken, and
    // the counts still owed are emitted.
    void finish(Clock::time_point now = Clock::now());

private:
    void end_line(Clock::time_point now);
    void report_repeats();
    void report_dropped();

    Emit emit_;
    std::string line_;
    bool cut_ = false;
    std::string last_;  // the line logged last
    unsigned long repeats_ = 0;
    Clock::time_point window_start_{};
    bool window_open_ = false;
    int in_window_ = 0;
    unsigned long dropped_ = 0;
};

}  // namespace vandrel
