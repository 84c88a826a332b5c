#include "platform/terminal.hpp"

#include "platform/pipe.hpp"
#include "platform/thread.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vandrel {

namespace {

// Plain ints, not owners: the watcher thread and the signal handler use them
// until the process ends.
std::atomic<int> wake_write_fd{-1};
int wake_read_fd = -1;
void (*resize_handler)() = nullptr;

void on_sigwinch(int)
{
    const int saved = errno;
    const int fd = wake_write_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 1;
        (void)!write(fd, &byte, 1);  // a full pipe already holds a wake-up
    }
    errno = saved;
}

void resize_watcher(void*)
{
    char drain[64];
    for (;;) {
        const ssize_t got = read(wake_read_fd, drain, sizeof drain);
        if (got > 0)
            resize_handler();
        else if (got == 0 || errno != EINTR)
            return;
    }
}

}  // namespace

bool terminal_is_tty(int fd)
{
    return fd >= 0 && isatty(fd) == 1;
}

bool terminal_size(int fd, int* rows, int* columns)
{
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
        return false;
    *rows = size.ws_row;
    *columns = size.ws_col;
    return true;
}

void terminal_enter(int fd)
{
    (void)terminal_write(fd, "\x1b[?1049h\x1b[?25l\x1b[?7l");
}

void terminal_leave(int fd)
{
    (void)terminal_write(fd, "\x1b[0m\x1b[2J\x1b[?7h\x1b[?25h\x1b[?1049l");
}

void terminal_request_size(int fd, int rows, int columns)
{
    const std::string request =
        "\x1b[8;" + std::to_string(rows) + ';' + std::to_string(columns) + 't';
    (void)terminal_write(fd, request);
}

bool terminal_write(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t put = write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

bool terminal_watch_resize(void (*on_resize)())
{
    static std::atomic_flag started = ATOMIC_FLAG_INIT;
    if (started.test_and_set())
        return true;
    PipeEnds ends;
    if (!make_pipe(ends, 0))
        return false;
    (void)fcntl(ends.write_end.get(), F_SETFL, O_NONBLOCK);
    resize_handler = on_resize;
    wake_read_fd = ends.read_end.release();
    wake_write_fd.store(ends.write_end.release());

    // The watcher takes no signal of its own: the ending signals belong to
    // the thread that waits for them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const int rc = thread_start(resize_watcher, nullptr, true);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0)
        return false;

    struct sigaction action {};
    action.sa_handler = on_sigwinch;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGWINCH, &action, nullptr) == 0;
}

}  // namespace vandrel
