#include "daemon/log.hpp"

#include "common/limits.hpp"
#include "platform/mutex_guard.hpp"
#include "platform/thread.hpp"
#include "platform/write_all.hpp"

#include <cerrno>
#include <cstdarg>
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

}  // namespace

LogOpen log_open(const char* path)
{
    MutexGuard hold(log_mutex);
    if (log_file >= 0) {
        close(log_file);
        log_file = -1;
    }
    LogOpen action = LogOpen::created;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        action = LogOpen::existed;
        fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0)
        return LogOpen::failed;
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
        static_cast<unsigned short>(local.tm_sec), static_cast<unsigned>(getpid()),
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
    fdatasync(log_file);
}

void log_close()
{
    MutexGuard hold(log_mutex);
    if (log_file >= 0) {
        close(log_file);
        log_file = -1;
    }
}

}  // namespace vandrel
