// Waiting for a child process to end, on a descriptor of the process
// (pidfd) rather than by looking again and again.
#pragma once

#include <sys/types.h>

namespace vandrel {

enum class ChildWait {
    ended,     // it has ended and is reaped now
    running,   // it has not ended within the time
    not_ours,  // no child of ours (reaped already, by another thread say)
};

// Waits at most `timeout_ms` (0: only looks; below 0: as long as it takes)
// for the child `pid` to end, and reaps it; *status, when given, receives
// its wait status.
ChildWait wait_for_child(pid_t pid, int timeout_ms, int* status = nullptr);

}  // namespace vandrel
