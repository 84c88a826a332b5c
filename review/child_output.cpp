/*
 * Starts a child with one output stream on a pipe, reads that pipe until it closes or the deadline
 * passes, then collects the child's exit status. A run that timed out is killed before the wait.
 * The caller reads the outcome from ChildRun: an error text, an exit status or a signal.
 */
#include "review/child_output.hpp"

#include "platform/child_wait.hpp"
#include "platform/pipe.hpp"
#include "platform/read_all.hpp"
#include "platform/spawn.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>

extern char** environ;

namespace vandrel {

ChildRun run_to_end(const std::string& program, const std::vector<std::string>& argv,
                    const ChildRunOptions& options)
{
    ChildRun run;
    PipeEnds output;
    if (!make_pipe(output, 0)) {
        run.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return run;
    }
    SpawnOptions spawn;
    spawn.null_stdio = true;
    spawn.new_session = true;
    spawn.fds.emplace_back(output.write_end.get(), options.keep_error_output ? 2 : 1);
    if (options.input_fd >= 0)
        spawn.fds.emplace_back(options.input_fd, 0);
    // The home is given on the command line: none from our environment.
    spawn.environment.emplace();
    // The 13 characters compared include the '=', so a variable whose name merely begins with
    // VANDREL_HOME is passed on.
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "VANDREL_HOME=", 13) != 0)
            spawn.environment->push_back(*entry);
    }
    int error = 0;
    pid_t pid = spawn_program(program, argv, spawn, &error);
    // Our copy of the write end must go: while it is open the pipe has no end of file, and the
    // loop below would run until the deadline.
    output.write_end.reset();
    if (pid < 0) {
        run.error = "cannot start " + program + ": " + std::strerror(error);
        return run;
    }
    run.started = true;

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    char buffer[8192];
    bool timed_out = false;
    for (;;) {
        // The time left is worked out anew each round, so a child that keeps writing gains no
        // time.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd ready{output.read_end.get(), POLLIN, 0};
        int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            timed_out = polled == 0;
            break;
        }
        ssize_t n = read_some(output.read_end.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        // With 100 bytes of room and 8192 read, 100 are kept. Reading goes on at zero room, or the
        // child would block on a full pipe.
        std::size_t room = options.most_output - std::min(options.most_output, run.output.size());
        run.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    if (timed_out) {
        kill(pid, SIGKILL);
        run.error = program + " took longer than " + std::to_string(options.timeout_ms / 1000)
            + " s and was ended";
    }
    int status = 0;
    // A child may close its output and run on; it gets 5 seconds to end.
    if (wait_for_child(pid, timed_out ? -1 : 5000, &status) == ChildWait::running) {
        kill(pid, SIGKILL);
        (void)wait_for_child(pid, -1, &status);
        run.error = program + " did not end and was ended";
        return run;
    }
    // After a time-out both fields keep their defaults, so our own SIGKILL is not reported as the
    // child's signal.
    if (!timed_out && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    else if (!timed_out && WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    return run;
}

}  // namespace vandrel
