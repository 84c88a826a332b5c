#include "platform/child_wait.hpp"

#include "platform/deadline.hpp"
#include "platform/sleep.hpp"
#include "platform/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vandrel {

namespace {

// Reaps the child if it has ended; with `flags` 0, waits for its end.
ChildWait reap(pid_t pid, int* status, int flags = WNOHANG)
{
    int got = 0;
    pid_t rc;
    do {
        rc = waitpid(pid, &got, flags);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid) {
        if (status)
            *status = got;
        return ChildWait::ended;
    }
    return rc == 0 ? ChildWait::running : ChildWait::not_ours;
}

// A descriptor that becomes readable once the process has ended. Called
// through syscall(): this C library declares pidfd_open for C alone.
int open_process(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

ChildWait wait_for_child(pid_t pid, int timeout_ms, int* status)
{
    if (timeout_ms < 0)
        return reap(pid, status, 0);
    ChildWait now = reap(pid, status);
    if (now != ChildWait::running || timeout_ms <= 0)
        return now;
    const Deadline deadline = deadline_in(std::chrono::milliseconds(timeout_ms));
    auto left_ms = [&] { return ms_left(deadline); };
    // Not reaped, so the pid is still the child's; should another thread
    // reap it meanwhile, the wait ends at its time and reap says not_ours.
    UniqueFd process(open_process(pid));
    if (!process) {
        // A kernel without pidfd_open (before 5.3): look now and then.
        while ((now = reap(pid, status)) == ChildWait::running && left_ms() > 0)
            sleep_ms(std::min(10, left_ms()));
        return now;
    }
    for (;;) {
        pollfd ended{process.get(), POLLIN, 0};
        int ready = poll(&ended, 1, left_ms());
        if (ready < 0 && errno == EINTR)
            continue;
        return reap(pid, status);
    }
}

}  // namespace vandrel
