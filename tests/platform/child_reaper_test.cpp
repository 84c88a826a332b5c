// The reaper of the children nobody waits for: its own thread watches
// them, beside the test's waits.
#include "platform/child_wait.hpp"
#include "platform/pipe.hpp"
#include "platform/spawn.hpp"
#include "tests/platform/cat_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

namespace vandrel {
namespace {

// A child handed to the reaper is reaped once it ends, whoever waits for
// it or not; a child not handed over is left for its own waiter.
TEST(ReapWhenEnded, ReapsTheChildrenHandedOverAndNoOther)
{
    PipeEnds handed_input;
    PipeEnds other_input;
    const pid_t handed = start_cat(&handed_input);
    const pid_t other = start_cat(&other_input);
    ASSERT_TRUE(reap_when_ended(handed));
    EXPECT_EQ(wait_for_child(handed, 0), ChildWait::running);  // watched, not reaped yet
    handed_input.write_end.reset();
    other_input.write_end.reset();
    const std::string handed_entry = "/proc/" + std::to_string(handed);
    EXPECT_TRUE(test::wait_until([&] { return !test::file_exists(handed_entry); },
                                 std::chrono::seconds(30)));
    EXPECT_EQ(wait_for_child(handed, 0), ChildWait::not_ours);
    int status = -1;
    EXPECT_EQ(wait_for_child(other, 30000, &status), ChildWait::ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vandrel
