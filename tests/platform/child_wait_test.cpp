// Waiting for a child on its process descriptor, and the read loops beside
// write_all.
#include "platform/child_wait.hpp"
#include "platform/pipe.hpp"
#include "platform/read_all.hpp"
#include "platform/spawn.hpp"
#include "platform/write_all.hpp"
#include "tests/platform/cat_child.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>

namespace vandrel {
namespace {

TEST(WaitForChild, SaysRunningUntilTheChildEndsThenReapsItOnce)
{
    PipeEnds input;
    pid_t pid = start_cat(&input);
    EXPECT_EQ(wait_for_child(pid, 0), ChildWait::running);
    EXPECT_EQ(wait_for_child(pid, 50), ChildWait::running);
    input.write_end.reset();  // the end of its input ends it
    int status = -1;
    EXPECT_EQ(wait_for_child(pid, 10000, &status), ChildWait::ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(wait_for_child(pid, 0), ChildWait::not_ours);  // reaped already
}

TEST(WaitForChild, ReportsAnEndBySignalAndWaitsWithoutLimitWhenAsked)
{
    PipeEnds input;
    pid_t pid = start_cat(&input);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = -1;
    EXPECT_EQ(wait_for_child(pid, -1, &status), ChildWait::ended);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(ReadAll, FillsTheBufferOrStopsAtTheEnd)
{
    const struct {
        std::string written;
        std::size_t room;
        std::size_t got;
    } cases[] = {
        {"abcdef", 6, 6},  // exactly
        {"abcdef", 4, 4},  // the rest stays in the pipe
        {"abc", 10, 3},    // the end comes first
        {"", 4, 0},
    };
    for (const auto& c : cases) {
        PipeEnds pipe;
        ASSERT_TRUE(make_pipe(pipe, 0));
        ASSERT_TRUE(write_all(pipe.write_end.get(), c.written));
        pipe.write_end.reset();
        std::string buffer(c.room, '\0');
        EXPECT_EQ(read_all(pipe.read_end.get(), buffer), c.got) << c.written << " " << c.room;
        EXPECT_EQ(buffer.substr(0, c.got), c.written.substr(0, c.got));
    }
}

}  // namespace
}  // namespace vandrel
