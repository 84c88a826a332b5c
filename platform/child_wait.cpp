#include "platform/child_wait.hpp"

#include "platform/deadline.hpp"
#include "platform/sleep.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vandrel {

namespace {

// The reaper holds a few children at a time in a vector.
constexpr std::size_t reaper_stack = std::max<std::size_t>(64 * 1024, thread_stack);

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

// A child handed to the reaper: its pid and its process descriptor (-1 on
// a kernel without them). Sent whole through the reaper's pipe.
struct Handed {
    pid_t pid;
    int process;
};
static_assert(sizeof(Handed) <= PIPE_BUF, "one write hands a child over whole");

// The reaper's pipe: plain numbers, made once, open until the process
// ends (exit handlers run while the reaper may still wait).
int reaper_pipe[2] = {-1, -1};
pthread_once_t reaper_once = PTHREAD_ONCE_INIT;

// Reaps the handed child if it has ended. By its process descriptor where
// the kernel can (a pid reaped elsewhere and taken again by another child
// is then never mistaken for it), else by its pid.
bool reaped(const Handed& child)
{
    if (child.process >= 0) {
        siginfo_t info{};
        int rc;
        do {
            rc = waitid(P_PIDFD, static_cast<id_t>(child.process), &info, WEXITED | WNOHANG);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0)
            return info.si_pid != 0;
        if (errno != EINVAL)
            return true;  // ECHILD: reaped already, by wait_for_child
    }
    return reap(child.pid, nullptr) != ChildWait::running;
}

// The reaper's thread: waits on the pipe for children and on each child's
// descriptor for its end. Children without a descriptor are looked at
// once a second.
void reaper(void*)
{
    constexpr int look_again_ms = 1000;
    std::vector<Handed> children;
    std::vector<pollfd> waiting;
    for (;;) {
        waiting.assign(1, pollfd{reaper_pipe[0], POLLIN, 0});
        bool blind = false;
        for (const Handed& child : children) {
            waiting.push_back(pollfd{child.process, POLLIN, 0});
            blind = blind || child.process < 0;
        }
        if (poll(waiting.data(), waiting.size(), blind ? look_again_ms : -1) < 0 && errno != EINTR)
            sleep_ms(look_again_ms);
        if (waiting[0].revents & POLLIN) {
            Handed child{};
            if (read(reaper_pipe[0], &child, sizeof child) == sizeof child)
                children.push_back(child);
        }
        std::erase_if(children, [](const Handed& child) {
            if (!reaped(child))
                return false;
            if (child.process >= 0)
                close(child.process);
            return true;
        });
    }
}

void start_reaper()
{
    if (pipe2(reaper_pipe, O_CLOEXEC) != 0) {
        reaper_pipe[0] = reaper_pipe[1] = -1;
        return;
    }
    // The thread takes no signal meant for the program: it is made with
    // every signal blocked, whichever thread makes it.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int rc = thread_start(reaper, nullptr, true, nullptr, reaper_stack);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (rc != 0) {
        close(reaper_pipe[0]);
        close(reaper_pipe[1]);
        reaper_pipe[0] = reaper_pipe[1] = -1;
    }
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

bool reap_when_ended(pid_t pid)
{
    pthread_once(&reaper_once, start_reaper);
    if (reaper_pipe[1] < 0)
        return false;
    Handed child{pid, open_process(pid)};
    if (child.process < 0 && errno != ENOSYS)
        return false;
    ssize_t written;
    do {
        written = write(reaper_pipe[1], &child, sizeof child);
    } while (written < 0 && errno == EINTR);
    if (written == sizeof child)
        return true;
    if (child.process >= 0)
        close(child.process);
    return false;
}

}  // namespace vandrel
