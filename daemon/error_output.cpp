#include "daemon/error_output.hpp"

#include "common/ascii.hpp"

namespace vandrel {

void ErrorOutputLines::feed(std::string_view bytes, Clock::time_point now)
{
    for (char c : bytes) {
        if (c == '\n') {
            end_line(now);
            continue;
        }
        if (c == '\r')
            continue;
        if (line_.size() >= max_error_line) {
            cut_ = true;
            continue;
        }
        // Only printable ASCII reaches the log: no terminal controls, no
        // bytes a reader of the log could take for a line of ours.
        line_ += c == '\t' ? ' ' : (is_printable_ascii(c) ? c : '?');
    }
}

void ErrorOutputLines::finish(Clock::time_point now)
{
    end_line(now);
    report_repeats();
    report_dropped();
}

void ErrorOutputLines::end_line(Clock::time_point now)
{
    std::string text = std::move(line_);
    line_.clear();
    bool cut = cut_;
    cut_ = false;
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (text.empty())
        return;
    if (cut)
        text += "...";

    // A line said over and over (a library retrying) is counted, so that
    // the lines that differ still fit the limit.
    if (!last_.empty() && text == last_) {
        ++repeats_;
        return;
    }
    report_repeats();
    if (!window_open_ || now - window_start_ >= std::chrono::minutes(1)) {
        report_dropped();
        window_open_ = true;
        window_start_ = now;
        in_window_ = 0;
    }
    if (in_window_ >= error_lines_per_minute) {
        ++dropped_;
        last_.clear();
        return;
    }
    ++in_window_;
    last_ = text;
    emit_(ErrorNote::line, text, 0);
}

void ErrorOutputLines::report_repeats()
{
    if (repeats_ == 0)
        return;
    emit_(ErrorNote::repeated, last_, repeats_);
    repeats_ = 0;
}

void ErrorOutputLines::report_dropped()
{
    if (dropped_ == 0)
        return;
    emit_(ErrorNote::dropped, std::string(), dropped_);
    dropped_ = 0;
}

}  // namespace vandrel
