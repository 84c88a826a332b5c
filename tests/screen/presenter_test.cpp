#include "proxy/glyphs.hpp"
#include "proxy/screen.hpp"
#include "tests/screen/model_terminal.hpp"

#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace vandrel {
namespace {

// A pseudo-terminal whose output a thread collects, so the screen's writes
// never block on a full buffer.
class Pty {
public:
    Pty()
    {
        termios raw{};
        cfmakeraw(&raw);  // no output processing, but echo and flow control as usual
        raw.c_lflag |= ECHO;
        raw.c_iflag |= IXON;
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        if (openpty(&master_, &slave_, nullptr, &raw, &size) != 0)
            throw std::runtime_error("openpty failed");
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                pollfd p{master_, POLLIN, 0};
                if (stop_.load())
                    return;
                if (poll(&p, 1, 20) <= 0)
                    continue;
                const ssize_t got = read(master_, buf, sizeof buf);
                if (got <= 0)
                    return;
                std::lock_guard<std::mutex> hold(lock_);
                output_.append(buf, static_cast<std::size_t>(got));
            }
        });
    }
    ~Pty()
    {
        stop_.store(true);
        reader_.join();
        close(slave_);
        close(master_);
    }
    int slave() const { return slave_; }
    void resize(int rows, int columns)
    {
        winsize size{};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(columns);
        ioctl(slave_, TIOCSWINSZ, &size);
    }
    // Everything collected so far, once output has been quiet for a moment.
    std::string take()
    {
        std::size_t last = static_cast<std::size_t>(-1);
        for (int i = 0; i < 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard<std::mutex> hold(lock_);
            if (output_.size() == last)
                break;
            last = output_.size();
        }
        std::lock_guard<std::mutex> hold(lock_);
        return std::exchange(output_, {});
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string output_;
    std::thread reader_;
};

void expect_terminal_shows_grid(const test::ModelTerminal& terminal, int rows, int columns)
{
    const CellScreen& grid = screen_cells();
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const auto shown = terminal.cells.find({r, c});
            ASSERT_NE(shown, terminal.cells.end()) << r << "," << c;
            ASSERT_EQ(shown->second.glyph, glyph_utf8(cell_character(cell_at(grid, r, c)))) << r << "," << c;
        }
}

TEST(Presenter, DrawsOnATerminalAndGivesItBack)
{
    Pty pty;
    test::ModelTerminal terminal;
    // Standard error on the same terminal, as when the proxy runs by hand.
    const int saved_stderr = dup(2);
    dup2(pty.slave(), 2);
    screen_set_output(pty.slave());
    screen_open(32, 96);
    screen_paint(8, 0);
    screen_frame(" VANDREL - POP3 Proxy Server ");
    std::fprintf(stderr, "***** Couldn't Connect to ISP\n");
    termios settings{};
    ASSERT_EQ(tcgetattr(pty.slave(), &settings), 0);
    EXPECT_EQ(settings.c_lflag & ECHO, 0u) << "typed keys would land on the screen";
    EXPECT_EQ(settings.c_iflag & IXON, 0u) << "Ctrl+S would stall every drawing thread";
    screen_log(log_region, 12, "-ERR \x1b]0;owned\x07\x1b[2J\x9b" "31m\r\n");
    screen_put(21, 1, 4, "%s", "\x1b[?1049l\x1b[?25h\x1b[8;1;1t");
    terminal.feed(pty.take());
    EXPECT_TRUE(terminal.faults.empty()) << terminal.faults.front();
    EXPECT_TRUE(terminal.alternate_screen);
    EXPECT_FALSE(terminal.cursor_visible);
    EXPECT_EQ(terminal.size_requests, std::vector<std::string>{"8;32;96"});
    // Until the terminal grows, it shows what fits.
    expect_terminal_shows_grid(terminal, 24, 80);
    EXPECT_EQ(terminal.cells.count({0, 80}), 0u);
    EXPECT_EQ(terminal.cells.count({24, 0}), 0u);

    // The terminal takes the size asked for: everything is drawn again.
    const int erases = terminal.erases;
    pty.resize(32, 96);
    kill(getpid(), SIGWINCH);
    ASSERT_TRUE(test::wait_until(
        [&] {
            terminal.feed(pty.take());
            return terminal.erases > erases;
        },
        std::chrono::seconds(5)));
    EXPECT_TRUE(terminal.faults.empty());
    expect_terminal_shows_grid(terminal, 32, 96);
    EXPECT_EQ(terminal.cells.at({0, 0}).glyph, "█");
    EXPECT_EQ(terminal.cells.at({0, 0}).background, 100);  // dark grey
    EXPECT_EQ(terminal.cells.at({0, 2}).foreground, 34);   // the blue title
    EXPECT_EQ(terminal.cells.at({30, 6}).glyph, "←");      // the escape byte, shown
    EXPECT_EQ(terminal.cells.at({30, 1}).foreground, 91);  // light red

    screen_close();
    // What went to standard error meanwhile shows up on the normal screen.
    const std::string last = pty.take();
    const std::string leave = "\x1b[?1049l";
    const std::size_t left = last.find(leave);
    ASSERT_NE(left, std::string::npos);
    EXPECT_EQ(last.substr(left + leave.size()), "***** Couldn't Connect to ISP\n");
    terminal.feed(last.substr(0, left + leave.size()));
    EXPECT_EQ(terminal.size_requests.back(), "8;24;80");  // the size it had before
    EXPECT_FALSE(terminal.alternate_screen);
    EXPECT_TRUE(terminal.cursor_visible);
    EXPECT_TRUE(terminal.autowrap);
    EXPECT_TRUE(terminal.faults.empty());
    ASSERT_EQ(tcgetattr(pty.slave(), &settings), 0);
    EXPECT_NE(settings.c_lflag & ECHO, 0u);
    EXPECT_NE(settings.c_iflag & IXON, 0u);
    dup2(saved_stderr, 2);
    close(saved_stderr);

    // Once closed, nothing more reaches the terminal.
    screen_log(log_region, 0, "after the end");
    EXPECT_EQ(pty.take(), "");
    screen_set_output(-1);
}

}  // namespace
}  // namespace vandrel
