#include "daemon/log.hpp"

#include "common/limits.hpp"
#include "platform/mutex_guard.hpp"
#include "platform/thread.hpp"
#include "platform/write_all.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string_view>
#include <unistd.h>

namespace vandrel {

namespace {

// Plain state that needs no destructor: threads may still log while exit()
// runs the exit handlers and static destructors. The log is a plain number,
// not an owner, for that reason.
pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;
int log_file = -1;

// Lines written and lines committed, counted under log_mutex. The
// committer thread commits held lines; whoever commits outside log_mutex
// holds commit_mutex, so the file is never closed under a commit (taken
// before log_mutex, never while holding it).
std::uint64_t written = 0;
std::uint64_t committed = 0;
pthread_mutex_t commit_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t commit_wanted = PTHREAD_COND_INITIALIZER;
pthread_cond_t commit_done = PTHREAD_COND_INITIALIZER;
bool committer_started = false;
// Set when someone waits for the held lines: the committer commits now.
bool commit_hurried = false;
// The committer waits for a first held line (not within a group's delay).
bool committer_idle = false;
thread_local bool holding_commits = false;

// Commits what was written and closes the file; under both mutexes.
void commit_and_close()
{
    if (log_file >= 0) {
        if (committed < written)
            fdatasync(log_file);
        close(log_file);
        log_file = -1;
    }
    committed = written;
    pthread_cond_broadcast(&commit_done);
}

// Commits held lines in groups: the first held line starts a wait of
// held_commit_delay, and one commit then covers every line written by its
// start. A commit per exchange stalled the file system's journal, and with
// it the filing of the next copy, for a millisecond each; the lines are in
// the file at once all the same, and the copies they name are not
// committed either. log_commit cuts the wait short; log_close and a line
// of a thread that commits at once commit the held lines themselves.
void committer(void*)
{
    for (;;) {
        {
            MutexGuard hold(log_mutex);
            committer_idle = true;
            while (committed >= written)
                pthread_cond_wait(&commit_wanted, &log_mutex);
            committer_idle = false;
            const timespec until = wait_deadline(held_commit_delay);
            while (!commit_hurried && committed < written
                   && pthread_cond_timedwait(&commit_wanted, &log_mutex, &until) == 0) {
            }
            commit_hurried = false;
        }
        MutexGuard committing(commit_mutex);
        int fd;
        std::uint64_t target;
        {
            MutexGuard hold(log_mutex);
            fd = log_file;
            target = written;
        }
        if (fd >= 0 && committed < target)
            fdatasync(fd);
        MutexGuard hold(log_mutex);
        if (committed < target)
            committed = target;
        pthread_cond_broadcast(&commit_done);
    }
}

}  // namespace

LogOpen log_open(const char* path)
{
    MutexGuard committing(commit_mutex);
    MutexGuard hold(log_mutex);
    commit_and_close();
    LogOpen action = LogOpen::created;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        action = LogOpen::existed;
        fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0)
        action = LogOpen::failed;
    else
        log_file = fd;
    return action;
}

void log_printf(const char* format, ...)
{
    MutexGuard hold(log_mutex);
    if (log_file < 0)
        return;

    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);

    // The line and its CR LF go out in one write, so a reader of the file
    // never sees a line without its end.
    char line[max_log_line + 3];
    int prefix = std::snprintf(
        line, max_log_line + 1, "%02hu/%02hu/%04hu %02hu:%02hu:%02hu (%04x:%04x) ",
        static_cast<unsigned short>(local.tm_mday), static_cast<unsigned short>(local.tm_mon + 1),
        static_cast<unsigned short>(local.tm_year + 1900),
        static_cast<unsigned short>(local.tm_hour), static_cast<unsigned short>(local.tm_min),
        static_cast<unsigned short>(local.tm_sec), static_cast<unsigned>(current_process_id()),
        static_cast<unsigned>(current_thread_id()));
    if (prefix < 0)
        return;
    std::size_t length = static_cast<std::size_t>(prefix);
    if (length > max_log_line)
        length = max_log_line;

    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int text = std::vsnprintf(line + length, max_log_line + 1 - length, format, args);
#pragma GCC diagnostic pop
    va_end(args);
    if (text > 0)
        length += static_cast<std::size_t>(text);
    if (length > max_log_line)
        length = max_log_line;

    line[length++] = '\r';
    line[length++] = '\n';
    // A line that cannot be written is lost.
    (void)write_all(log_file, std::string_view(line, length));
    ++written;
    if (holding_commits) {
        // Only the first line of a group wakes the committer: a wake-up per
        // line costs the exchange a switch of threads.
        if (committer_idle)
            pthread_cond_signal(&commit_wanted);
        return;
    }
    // One commit covers every line written before it, held ones too.
    fdatasync(log_file);
    committed = written;
    pthread_cond_broadcast(&commit_done);
}

void log_hold_commits_on_this_thread()
{
    MutexGuard hold(log_mutex);
    if (!committer_started)
        committer_started = thread_start(committer, nullptr, true) == 0;
    // Without the committer every line is committed before log_printf returns.
    holding_commits = committer_started;
}

void log_commit()
{
    MutexGuard hold(log_mutex);
    if (committed < written) {
        commit_hurried = true;
        pthread_cond_signal(&commit_wanted);
    }
    while (committed < written && log_file >= 0)
        pthread_cond_wait(&commit_done, &log_mutex);
}

void log_close()
{
    MutexGuard committing(commit_mutex);
    MutexGuard hold(log_mutex);
    commit_and_close();
}

}  // namespace vandrel
