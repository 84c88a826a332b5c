#include "platform/terminal.hpp"

#include "platform/pipe.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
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

// The terminal's input settings before terminal_enter, given back by
// terminal_leave.
termios saved_settings;
bool settings_saved = false;

// Standard error while it is held: the terminal it went to, and the memory
// file that collects it meanwhile. Plain numbers: a dying signal handler
// reads them.
int held_stderr_terminal = -1;
int held_stderr_store = -1;

// The terminal taken over by terminal_enter, for terminal_leave_from_signal.
volatile sig_atomic_t entered_fd = -1;

constexpr std::string_view leave_sequence = "\x1b[0m\x1b[2J\x1b[?7h\x1b[?25h\x1b[?1049l";

// Writes what standard error held to the (restored) standard error. Only
// async-signal-safe calls: a dying signal handler uses it too.
void write_held_stderr()
{
    char buf[512];
    ssize_t got;
    off_t at = 0;
    while ((got = pread(held_stderr_store, buf, sizeof buf, at)) > 0) {
        if (!terminal_write(STDERR_FILENO, std::string_view(buf, static_cast<std::size_t>(got))))
            break;
        at += got;
    }
}

void resize_watcher(void*)
{
    sigset_t resize;
    sigemptyset(&resize);
    sigaddset(&resize, SIGWINCH);
    pthread_sigmask(SIG_UNBLOCK, &resize, nullptr);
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
    entered_fd = fd;
    if (!settings_saved && tcgetattr(fd, &saved_settings) == 0) {
        settings_saved = true;
        termios quiet = saved_settings;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        quiet.c_iflag &= ~static_cast<tcflag_t>(IXON);
        (void)tcsetattr(fd, TCSANOW, &quiet);
    }
    (void)terminal_write(fd, "\x1b[?1049h\x1b[?25l\x1b[?7l");
}

void terminal_leave(int fd)
{
    entered_fd = -1;
    (void)terminal_write(fd, leave_sequence);
    if (settings_saved) {
        (void)tcsetattr(fd, TCSANOW, &saved_settings);
        settings_saved = false;
    }
}

void terminal_leave_from_signal()
{
    const int fd = entered_fd;
    if (fd < 0)
        return;
    entered_fd = -1;
    (void)terminal_write(fd, leave_sequence);
    if (settings_saved)
        (void)tcsetattr(fd, TCSANOW, &saved_settings);
    if (held_stderr_terminal < 0)
        return;
    (void)dup2(held_stderr_terminal, STDERR_FILENO);
    write_held_stderr();
}

void terminal_hold_stderr(int fd)
{
    if (held_stderr_terminal >= 0 || !terminal_is_tty(STDERR_FILENO))
        return;
    struct stat ours {};
    struct stat theirs {};
    if (fstat(fd, &ours) != 0 || fstat(STDERR_FILENO, &theirs) != 0
        || ours.st_rdev != theirs.st_rdev)
        return;
    UniqueFd store(memfd_create("ruvane-stderr", MFD_CLOEXEC));
    if (!store)
        return;
    std::fflush(stderr);
    UniqueFd terminal(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!terminal || dup2(store.get(), STDERR_FILENO) < 0)
        return;
    held_stderr_terminal = terminal.release();
    held_stderr_store = store.release();
}

void terminal_release_stderr()
{
    if (held_stderr_terminal < 0)
        return;
    std::fflush(stderr);
    (void)dup2(held_stderr_terminal, STDERR_FILENO);
    close(held_stderr_terminal);
    held_stderr_terminal = -1;
    write_held_stderr();
    close(held_stderr_store);
    held_stderr_store = -1;
}

void terminal_request_size(int fd, int rows, int columns)
{
    const std::string request =
        "\x1b[8;" + std::to_string(rows) + ';' + std::to_string(columns) + 't';
    (void)terminal_write(fd, request);
}

bool terminal_write(int fd, std::string_view bytes)
{
    return write_all(fd, bytes);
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

    // Only the watcher takes SIGWINCH; it takes no other signal, since the
    // ending signals belong to the thread that waits for them.
    sigset_t resize;
    sigemptyset(&resize);
    sigaddset(&resize, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &resize, nullptr);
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
