// The screen's log lines as plain text, for an output that is no terminal.
#include "proxy/plain_log_line.hpp"
#include "proxy/screen.hpp"

#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <regex>
#include <string>
#include <unistd.h>

namespace vandrel {
namespace {

// 2024-03-10 14:05:09 UTC.
constexpr std::time_t moment = 1710079509;

TEST(PlainLogLine, LocalTimeWithItsOffsetThenTheTextWithoutControlBytes)
{
    // The zone is a POSIX TZ string, whose sign is the reverse of the printed offset: XST-5:30
    // lies east of UTC, so 14:05 becomes 19:35 with +05:30.
    struct Case {
        const char* zone;
        std::string text;
        std::string line;
    };
    // Control bytes vanish but the printable rest of an escape sequence stays, so ESC [2J leaves
    // [2J. Upper bytes go out as their glyphs in UTF-8. Some literals are split because a hex
    // escape would swallow a following letter such as c.
    const Case cases[] = {
        {"UTC0", "Msg:00300012 is SPAM", "2024-03-10T14:05:09+00:00 Msg:00300012 is SPAM\n"},
        {"XST-5:30", "Msg:00300012 is ERROR\n", "2024-03-10T19:35:09+05:30 Msg:00300012 is ERROR\n"},
        {"EST5", "R(127.0.0.1:  110) -ERR \x1b[2J\x1b]0;owned\x07gone\r",
         "2024-03-10T09:05:09-05:00 R(127.0.0.1:  110) -ERR [2J]0;ownedgone\n"},
        {"UTC0", "a\tb\x7f" "c\x9b" "d\xc4", "2024-03-10T14:05:09+00:00 a bc\xc2\xa2" "d\xe2\x94\x80\n"},
        {"UTC0", "", "2024-03-10T14:05:09+00:00 \n"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv zone("TZ", c.zone);
        // Makes the C library take up the changed TZ before the time is formatted.
        tzset();
        EXPECT_EQ(plain_log_line(c.text, moment), c.line) << c.zone;
    }
    // The last zone object is gone by now, so this makes the library follow whatever TZ holds
    // after the loop.
    tzset();
}

TEST(PlainLogLine, ScreenLogWritesOneLineEachWhenTheOutputIsNoTerminal)
{
    int fds[2];
    // Non-blocking, so that a read fails at once instead of hanging the test if nothing was
    // written.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    screen_set_output(fds[1]);
    screen_open(32, 96);
    screen_put(19, 1, 0, "%s", "[Messages]");  // not a log line
    screen_log(log_region, 0, "(*) Listening for connections at port: %d", 1110);
    screen_log(log_region, 12, "Msg:%s is SPAM", "00300012");
    screen_close();
    screen_set_output(-1);
    screen_open(32, 96);
    screen_log(log_region, 0, "drawn nowhere, written nowhere");

    char buffer[1024];
    // This read comes after the last log call, so a line wrongly written with the output off would
    // be in the buffer too.
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    close(fds[1]);
    ASSERT_GT(n, 0);
    const std::string written(buffer, static_cast<std::size_t>(n));
    const std::regex expected(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d "
        "\\(\\*\\) Listening for connections at port: 1110\n"
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d Msg:00300012 is SPAM\n");
    // The time is left open in the pattern, but regex_match needs the whole text to fit, so an
    // extra line fails.
    EXPECT_TRUE(std::regex_match(written, expected)) << written;
}

// An output that was closed at start-up gets nothing, also once another
// file (a client's socket, say) has taken its number.
TEST(PlainLogLine, AnOutputClosedAtTheStartIsNeverWrittenTo)
{
    int closed[2];
    ASSERT_EQ(pipe2(closed, O_CLOEXEC), 0);
    close(closed[0]);
    close(closed[1]);
    screen_set_output(closed[1]);
    screen_open(32, 96);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    // With a different number the read below would find an empty pipe and prove nothing.
    ASSERT_EQ(fds[1], closed[1]);  // the lowest free numbers come back
    screen_log(log_region, 0, "Msg:%s is SPAM", "00300012");
    screen_set_output(-1);
    char buffer[64];
    // The write end is still open, so an empty pipe gives -1; with that end closed, read would
    // return 0.
    EXPECT_EQ(read(fds[0], buffer, sizeof buffer), -1);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace vandrel
