// The classifier's error output as log lines: split, cleaned, bounded.
#include "daemon/error_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrel {
namespace {

using namespace std::chrono_literals;

// Turns each note into one string, so that a test can compare the order of lines, repeats and
// drops in one list. The splitter's callback holds this object's address, so a Collected must stay
// where it was made. The lines are declared first and so outlive the splitter that writes to them.
struct Collected {
    std::vector<std::string> lines;
    ErrorOutputLines splitter{[this](ErrorNote note, const std::string& text, unsigned long count) {
        switch (note) {
        case ErrorNote::line:
            lines.push_back(text);
            break;
        case ErrorNote::repeated:
            lines.push_back("repeated " + std::to_string(count) + ": " + text);
            break;
        case ErrorNote::dropped:
            lines.push_back("dropped " + std::to_string(count));
            break;
        }
    }};
};

TEST(ErrorOutputLines, LinesAreSplitCleanedAndCut)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // as read, one feed each
        std::vector<std::string> lines;
    };
    // A line of just this length goes through whole; a longer one is cut to it and marked with
    // "...".
    const std::string longest(max_error_line, 'a');
    // In the control bytes row a tab turns into a blank, and each other control byte or byte
    // beyond ASCII into a question mark: two bytes of one letter give two marks. The length 14 is
    // given because the text holds a zero byte. In the last row only neighbours count as repeats,
    // so "same" after "other" is logged anew.
    const Case cases[] = {
        {"whole lines", {"one\ntwo\n"}, {"one", "two"}},
        {"split across reads", {"wor", "d lists br", "oken\r\n"}, {"word lists broken"}},
        {"last line without its end", {"done\nhalf"}, {"done", "half"}},
        {"empty and blank lines", {"\n\r\n   \nx\n"}, {"x"}},
        {"control bytes", {std::string("a\tb\x1b[1m\x07\x7f\xc3\xa9\0z\n", 14)},
         {"a b?[1m?????z"}},
        {"long line", {longest + "bbb\nnext\n"}, {longest + "...", "next"}},
        {"exactly the longest", {longest + "\n"}, {longest}},
        {"the same line again and again", {"same\nsame\nsa", "me\nother\nsame\nx\nx\n"},
         {"same", "repeated 2: same", "other", "same", "x", "repeated 1: x"}},
    };
    for (const Case& c : cases) {
        Collected out;
        auto now = ErrorOutputLines::Clock::now();
        for (const auto& piece : c.pieces)
            out.splitter.feed(piece, now);
        // Brings out what is still held back: a last line without its line feed, and the count of
        // repeats that no other line has ended, as in "repeated 1: x".
        out.splitter.finish(now);
        EXPECT_EQ(out.lines, c.lines) << c.name;
    }
}

TEST(ErrorOutputLines, AFloodIsCutToSoManyLinesAMinuteAndTheRestCounted)
{
    Collected out;
    auto start = ErrorOutputLines::Clock::now();
    // The times are made up, a second apart, so the test need not wait. Five lines more than the
    // limit are fed.
    for (int i = 0; i < error_lines_per_minute + 5; ++i)
        out.splitter.feed("line " + std::to_string(i) + "\n", start + std::chrono::seconds(i));
    // Nothing is said about the dropped lines yet; their count waits for the next minute or for
    // the end.
    ASSERT_EQ(out.lines.size(), static_cast<std::size_t>(error_lines_per_minute));
    EXPECT_EQ(out.lines.back(), "line " + std::to_string(error_lines_per_minute - 1));
    // A minute after the first line: the count of those left out, then
    // lines again.
    out.splitter.feed("later\n", start + 61s);
    ASSERT_EQ(out.lines.size(), static_cast<std::size_t>(error_lines_per_minute) + 2);
    EXPECT_EQ(out.lines[out.lines.size() - 2], "dropped 5");
    EXPECT_EQ(out.lines.back(), "later");
    // Repeats of one line do not count against the limit.
    for (int i = 0; i < 100; ++i)
        out.splitter.feed("again\n", start + 61s);
    out.splitter.feed("after\n", start + 61s);
    // Five more than the limit: "dropped 5", "later", "again", its repeats and "after". The first
    // "again" is logged at once, which leaves 99 of the 100 to be counted.
    ASSERT_EQ(out.lines.size(), static_cast<std::size_t>(error_lines_per_minute) + 5);
    EXPECT_EQ(out.lines[out.lines.size() - 3], "again");
    EXPECT_EQ(out.lines[out.lines.size() - 2], "repeated 99: again");
    EXPECT_EQ(out.lines.back(), "after");
    // Left out at the end: counted when the output ends. Three lines of
    // this minute were logged above.
    for (int i = 0; i < error_lines_per_minute; ++i)
        out.splitter.feed("more " + std::to_string(i) + "\n", start + 62s);
    out.splitter.finish(start + 63s);
    // "later", "again" and "after" used up three places, while the notes on drops and repeats took
    // none. So the last three of these lines no longer fit.
    EXPECT_EQ(out.lines.back(), "dropped 3");
}

}  // namespace
}  // namespace vandrel
