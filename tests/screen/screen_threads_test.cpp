/*
 * Uses the shared screen from several threads at once, with the output switched off. One test lets
 * all writers finish and then inspects the grid; the other ends a process while its threads are
 * still logging. The second runs in a forked child, so that a crash or a hang shows up in the
 * parent's wait and does not take the test program down.
 */
#include "platform/exit_once.hpp"
#include "platform/thread.hpp"
#include "proxy/screen.hpp"

#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vandrel {
namespace {

void draw_start_up_screen()
{
    screen_set_output(-1);
    screen_open(32, 96);
    screen_paint(8, 0);
    screen_frame(" VANDREL - POP3 Proxy Server ");
}

// Takes no lock of its own, so call it when no other thread is drawing.
std::string row_text(int row, int from, int to)
{
    std::string s;
    for (int c = from; c <= to; ++c)
        s += static_cast<char>(cell_character(cell_at(screen_cells(), row, c)));
    return s;
}

// The scroll and the write of one log line belong together: with several
// threads logging at once, every row of the log area must still hold one
// whole line in one colour.
TEST(ScreenThreads, LogLinesOfSeveralThreadsNeverInterleave)
{
    draw_start_up_screen();
    constexpr int threads = 4;
    // The 1200 lines far exceed the eleven rows of the log area, so the checks see the last
    // eleven.
    constexpr int lines = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads start.
        writers.emplace_back([t] {
            for (int i = 0; i < lines; ++i)
                screen_log(log_region, 9 + t, "thread %d line %03d %s", t, i,
                           std::string(60, static_cast<char>('a' + t)).c_str());
        });
    }
    for (std::thread& writer : writers)
        writer.join();

    // Starting at -1 lets a line numbered 0 count as later than nothing seen.
    std::vector<int> last_seen(threads, -1);
    for (int row = 20; row <= 30; ++row) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(row_text(row, 1, 20).c_str(), "thread %d line %d", &t, &i), 2) << row;
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(row_text(row, 19, 78), std::string(60, static_cast<char>('a' + t))) << row;
        const auto attribute = static_cast<std::uint8_t>(0x80 | (9 + t));
        for (int c = 1; c <= 94; ++c)
            ASSERT_EQ(cell_attribute(cell_at(screen_cells(), row, c)), attribute)
                << row << "," << c;
        EXPECT_GT(i, last_seen[t]) << "each thread's lines stay in order";
        last_seen[t] = i;
    }
    EXPECT_EQ(row_text(30, 1, 6), "thread");
}

// Ending the program on one thread while others keep logging, as a signal
// does, must neither crash nor hang, and the last screen is the cleared one.
TEST(ScreenThreads, ExitWhileOtherThreadsLog)
{
    test::TempDir dir;
    const std::string result = dir / "result";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        draw_start_up_screen();
        std::atexit([] { screen_close(); });
        // Static, so that the lambda can use it without a capture and still convert to a plain
        // function pointer.
        static std::atomic<int> logged{0};
        for (int t = 0; t < 3; ++t) {
            thread_start(
                [](void*) {
                    for (;;) {
                        screen_log(log_region, 12, "busy %d", logged.load());
                        logged.fetch_add(1);
                    }
                },
                nullptr, true);
        }
        // Waits until logging is well under way, so that the exit really meets busy threads.
        while (logged.load() < 1000)
            std::this_thread::yield();
        exit_once(1);
    }
    const bool ended = test::wait_until(
        [&] {
            int status = 0;
            // WNOHANG returns at once while the child still runs, which lets the wait give up
            // after its time limit.
            const pid_t got = waitpid(child, &status, WNOHANG);
            if (got == child) {
                EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
                // The exit code has a meaning only if the child ended by exiting, not by a signal.
                if (WIFEXITED(status)) {
                    EXPECT_EQ(WEXITSTATUS(status), 1);
                }
                // Also reached after a crash: the failure is recorded above and there is nothing
                // left to wait for.
                return true;
            }
            return false;
        },
        std::chrono::seconds(20));
    if (!ended) {
        // A hung child is killed and then waited for, so that neither a running process nor a
        // zombie stays behind.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    EXPECT_TRUE(ended) << "the program did not end";
}

}  // namespace
}  // namespace vandrel
