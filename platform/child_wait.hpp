// Waiting for a child process to end, on a descriptor of the process
// (pidfd) rather than by looking again and again; and reaping the children
// nobody waits for.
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

// Hands the child `pid`, just started and not waited for yet, to a thread
// that reaps it as soon as it ends, so that it never stays a zombie
// however its end comes; wait_for_child may still wait for it meanwhile
// (it then finds it reaped, not_ours). Only the children handed over are
// ever reaped there. The thread starts with the first call, with every
// signal blocked. False when the child cannot be watched (no thread or no
// descriptor to be had).
bool reap_when_ended(pid_t pid);

}  // namespace vandrel
