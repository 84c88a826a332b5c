// The classifier child: started with its three standard streams on pipes
// whose other ends the daemon holds, watched by two service threads, and
// stopped without ever signalling a process id that is no longer ours.
#pragma once

#include "common/limits.hpp"
#include "platform/unique_fd.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vandrel {

// One redirected standard stream of the child. A closed end holds -1.
struct ChildStream {
    UniqueFd read_end;   // ours for stdout/stderr, the child's for stdin
    UniqueFd write_end;  // ours for stdin, the child's for stdout/stderr
    int std_handle = 0;  // the child's descriptor number: 0, 1 or 2
    int pipe_size = 8192;
};

// The daemon's one record of its classifier child. It lives on the main
// line's stack until the process ends (exit() never unwinds it), so its
// owners stay valid for every service thread to the last.
struct ClassifierProcess {
    std::string program_path;
    std::vector<std::string> arguments;  // argv, program_path first
    ChildStream child_stdin{{}, {}, 0, small_pipe_size};
    ChildStream child_stdout{{}, {}, 1, output_pipe_size};
    ChildStream child_stderr{{}, {}, 2, small_pipe_size};

    pid_t pid = -1;
    int wait_status = -1;  // termination code | exit code << 8; -1 until waited
    unsigned char exit_code = 0;
    unsigned char termination_code = 0;  // the signal number for an end by a signal

    pthread_t waiter_thread{};
    pthread_t reader_thread{};
    bool waiter_running = false;  // started for the last start and not yet joined
    bool reader_running = false;

    // Held by the waiter while it reaps the child and by classifier_stop while
    // it signals it, so that a reaped (and maybe reused) pid is never
    // signalled. The waiter says under it that it is done.
    std::mutex reap_lock;
    std::condition_variable waiter_ended;
    bool reaped = false;
    std::atomic<bool> waiter_done{false};
    std::atomic<bool> reader_stop{false};
};

// Makes three new pipes and starts program_path with arguments and our
// environment, the child's ends on its 0, 1 and 2 and none of ours
// inherited; our end of its output does not block. Logs "Unable to start
// %s - rc=%d" and returns -1 on failure (our ends then stay open with
// nobody on the other side); else the pid.
pid_t classifier_start(ClassifierProcess* process);

// Starts classifier_waiter and then stderr_reader for the child just
// started. Returns false, starting neither reader nor anything else, when
// the waiter cannot be started.
bool classifier_watch(ClassifierProcess* process);

// Closes the child's input and output, interrupts the child if it has not
// been reaped yet (killing it when it does not end within a grace period),
// waits for both service threads and closes every end we hold. Afterwards
// no child, no service thread and no pipe end of the last start remain.
void classifier_stop(ClassifierProcess* process);

// True when the child of the last start runs and can still answer: it was
// started, is watched, has not ended, and has not closed its output.
bool classifier_running(ClassifierProcess* process);

// Thread entry (arg: the record): waits for the child, reaps it and logs
// how it ended.
void classifier_waiter(void* arg);

// Thread entry (arg: the record): drains the child's standard error into
// the log, one "bogofilter said: %s" line per line of it (cleaned and
// bounded, see error_output.hpp); at its end writes
// "STDERR:1 api=%lu read=%lu\r\n" to our stdout.
void stderr_reader(void* arg);

}  // namespace vandrel
