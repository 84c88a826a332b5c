// A child for the tests of waiting and reaping: a cat reading from a pipe
// of ours, which runs until we close our end.
#pragma once

#include "platform/pipe.hpp"
#include "platform/spawn.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>

namespace vandrel {

inline pid_t start_cat(PipeEnds* input)
{
    EXPECT_TRUE(make_pipe(*input, 0));
    SpawnOptions options;
    options.fds = {{input->read_end.get(), 0}};
    options.null_stdio = true;
    int error = 0;
    pid_t pid = spawn_program("/bin/cat", {"cat"}, options, &error);
    EXPECT_GT(pid, 0) << error;
    input->read_end.reset();
    return pid;
}

}  // namespace vandrel
