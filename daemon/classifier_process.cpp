#include "daemon/classifier_process.hpp"

#include "daemon/error_output.hpp"
#include "daemon/log.hpp"
#include "platform/pipe.hpp"
#include "platform/read_all.hpp"
#include "platform/spawn.hpp"
#include "platform/thread.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vandrel {

namespace {

// How often the stderr reader looks whether it has been told to give up (a
// descendant of the child may still hold the write end).
constexpr int reader_poll_ms = 250;

bool open_stream(ChildStream* stream)
{
    PipeEnds ends;
    if (!make_pipe(ends, stream->pipe_size))
        return false;
    stream->read_end = std::move(ends.read_end);
    stream->write_end = std::move(ends.write_end);
    return true;
}

void signal_unless_reaped(ClassifierProcess* process, int signo)
{
    std::lock_guard<std::mutex> lock(process->reap_lock);
    if (!process->reaped && process->pid > 0)
        kill(process->pid, signo);
}

// The waiter's last word: classifier_stop may be waiting for it.
void say_waiter_done(ClassifierProcess* process)
{
    {
        std::lock_guard<std::mutex> lock(process->reap_lock);
        process->waiter_done = true;
    }
    process->waiter_ended.notify_all();
}

}  // namespace

pid_t classifier_start(ClassifierProcess* process)
{
    ChildStream* streams[] = {&process->child_stdin, &process->child_stdout,
                              &process->child_stderr};
    process->pid = -1;
    process->reaped = false;
    process->waiter_done = false;
    process->reader_stop = false;
    process->wait_status = -1;

    int error = 0;
    bool piped = true;
    for (ChildStream* stream : streams)
        piped = piped && open_stream(stream);
    if (!piped)
        error = errno;

    pid_t pid = -1;
    if (piped) {
        SpawnOptions options;
        options.fds = {{process->child_stdin.read_end.get(), 0},
                       {process->child_stdout.write_end.get(), 1},
                       {process->child_stderr.write_end.get(), 2}};
        pid = spawn_program(process->program_path, process->arguments, options, &error);
    }
    // The child's ends live on only in the child: with ours closed, the end
    // of the child closes its output streams for us.
    process->child_stdin.read_end.reset();
    process->child_stdout.write_end.reset();
    process->child_stderr.write_end.reset();

    if (pid < 0) {
        log_printf("Unable to start %s - rc=%d", process->program_path.c_str(), error);
        return -1;
    }
    // Our end of its output never blocks: the server waits for it together
    // with the channel, and reads what is there.
    (void)fcntl(process->child_stdout.read_end.get(), F_SETFL, O_NONBLOCK);
    process->pid = pid;
    return pid;
}

bool classifier_watch(ClassifierProcess* process)
{
    if (thread_start(classifier_waiter, process, false, &process->waiter_thread) != 0)
        return false;
    process->waiter_running = true;
    if (thread_start(stderr_reader, process, false, &process->reader_thread) == 0)
        process->reader_running = true;
    return true;
}

void classifier_stop(ClassifierProcess* process)
{
    process->child_stdin.write_end.reset();
    process->child_stdout.read_end.reset();

    if (process->waiter_running) {
        signal_unless_reaped(process, SIGINT);
        bool ended;
        {
            std::unique_lock<std::mutex> lock(process->reap_lock);
            ended = process->waiter_ended.wait_for(
                lock, classifier_stop_grace, [process] { return process->waiter_done.load(); });
        }
        if (!ended)
            signal_unless_reaped(process, SIGKILL);
        pthread_join(process->waiter_thread, nullptr);
        process->waiter_running = false;
    }
    if (process->reader_running) {
        // The reader ends by itself at the end of the stream; the flag only
        // matters when something else still holds the write end.
        process->reader_stop = true;
        pthread_join(process->reader_thread, nullptr);
        process->reader_running = false;
    }
    // Closed only now that no thread reads it, so its number cannot be reused
    // under a running reader.
    process->child_stderr.read_end.reset();
    process->child_stdin.read_end.reset();
    process->child_stdout.write_end.reset();
    process->child_stderr.write_end.reset();
}

bool classifier_running(ClassifierProcess* process)
{
    if (process->pid <= 0 || !process->waiter_running || process->waiter_done)
        return false;
    // The child's end of its output closes when it ends, before the waiter
    // may have seen the end.
    pollfd pfd{process->child_stdout.read_end.get(), POLLIN, 0};
    if (pfd.fd < 0 || poll(&pfd, 1, 0) < 0)
        return false;
    return (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

void classifier_waiter(void* arg)
{
    auto* process = static_cast<ClassifierProcess*>(arg);
    const pid_t pid = process->pid;

    // Wait without reaping, so the pid stays ours until it is reaped under
    // the lock that classifier_stop takes before it signals.
    siginfo_t info{};
    int rc;
    do {
        rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int error = errno;
        {
            std::lock_guard<std::mutex> lock(process->reap_lock);
            process->reaped = true;  // not our child: never signal it
        }
        log_printf("cwait(%d) failed, rc=%d", static_cast<int>(pid), error);
        say_waiter_done(process);
        return;
    }
    int status = 0;
    {
        std::lock_guard<std::mutex> lock(process->reap_lock);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        process->reaped = true;
    }
    if (WIFSIGNALED(status)) {
        process->termination_code = static_cast<unsigned char>(WTERMSIG(status));
        process->exit_code = 0;
    } else {
        process->termination_code = 0;
        process->exit_code = static_cast<unsigned char>(WEXITSTATUS(status));
    }
    process->wait_status = process->termination_code | (process->exit_code << 8);

    if (process->termination_code != 0) {
        log_printf("bogofilter ended abnormlly, status=%hu",
                   static_cast<unsigned short>(process->termination_code));
    } else {
        switch (process->exit_code) {
        case 0:
            log_printf("bogofilter ended with SPAM");
            break;
        case 1:
            log_printf("bogofilter ended with NONSPAM");
            break;
        case 2:
            log_printf("bogofilter ended with UNSURE");
            break;
        case 3:
            log_printf("bogofilter ended with ERROR");
            break;
        default:
            log_printf("bogofilter ended with unrecognised exitcode %hu",
                       static_cast<unsigned short>(process->exit_code));
            break;
        }
    }
    say_waiter_done(process);
}

void stderr_reader(void* arg)
{
    auto* process = static_cast<ClassifierProcess*>(arg);
    const int fd = process->child_stderr.read_end.get();
    char buffer[256];
    unsigned long api = 0;
    unsigned long count = 0;
    ErrorOutputLines lines([](ErrorNote note, const std::string& text, unsigned long times) {
        switch (note) {
        case ErrorNote::line:
            log_printf("bogofilter said: %s", text.c_str());
            break;
        case ErrorNote::repeated:
            log_printf("bogofilter said that %lu more times", times);
            break;
        case ErrorNote::dropped:
            log_printf("bogofilter said %lu more lines, not logged", times);
            break;
        }
    });
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        int ready = poll(&pfd, 1, reader_poll_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            if (process->reader_stop)
                break;
            continue;
        }
        if (ready < 0) {
            api = static_cast<unsigned long>(errno);
            break;
        }
        ssize_t n = read_some(fd, buffer, sizeof buffer);
        if (n < 0) {
            api = static_cast<unsigned long>(errno);
            break;
        }
        if (n == 0)
            break;
        lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    lines.finish();
    int length = std::snprintf(buffer, sizeof buffer, "STDERR:1 api=%lu read=%lu\r\n", api, count);
    if (length > 0) {
        ssize_t ignored = write(STDOUT_FILENO, buffer, static_cast<std::size_t>(length));
        (void)ignored;
    }
}

}  // namespace vandrel
