#include "proxy/daemon_launch.hpp"

#include "common/channel.hpp"
#include "platform/seqpacket.hpp"
#include "platform/spawn.hpp"
#include "proxy/daemon_home.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace vandrel {

std::atomic<pid_t> daemon_pid{-1};

namespace {

// Plain data only: exit handlers run while relay threads may still use it.
// The channel of a daemon of our home that was already running when we
// would have started one; open_daemon_channel hands it on.
int adopted_channel = -1;
// The home chosen at the first start, kept for every later one.
char home_folder[PATH_MAX];

constexpr std::string_view daemon_name = "kessad";

// A file we may run: a folder of that name passes the access check too, but
// cannot be started, and must not hide the program further on.
bool is_program(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
        && access(path.c_str(), X_OK) == 0;
}

void sleep_ms(long ms)
{
    timespec delay{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

// True when the daemon we started has ended (it is reaped then).
bool daemon_has_ended()
{
    pid_t pid = daemon_pid.load();
    if (pid <= 0)
        return false;
    int status = 0;
    pid_t rc = waitpid(pid, &status, WNOHANG);
    if (rc == pid || (rc < 0 && errno == ECHILD)) {
        daemon_pid.compare_exchange_strong(pid, -1);
        return true;
    }
    return false;
}

// Chooses this proxy's home (see daemon_home.hpp) and makes it ready.
bool ready_home(DaemonHome* home, int* error)
{
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        *error = length < 0 ? errno : ENOENT;
        return false;
    }
    if (!choose_daemon_home(std::string(self, static_cast<std::size_t>(length)), home, error)
        || !prepare_daemon_home(*home, error))
        return false;
    if (home->folder.size() >= sizeof home_folder) {
        *error = ENAMETOOLONG;
        return false;
    }
    std::snprintf(home_folder, sizeof home_folder, "%s", home->folder.c_str());
    return true;
}

// Connects to the channel of a daemon of our home that is running already.
bool adopt_running_daemon(const std::string& home)
{
    auto path = channel_path(home);
    if (!path)
        return false;
    UniqueFd channel;
    int error = 0;
    if (seqpacket_connect(*path, &channel, &error) != ChannelOpen::ok)
        return false;
    if (adopted_channel >= 0)
        close(adopted_channel);
    adopted_channel = channel.release();
    return true;
}

}  // namespace

std::string daemon_home_folder()
{
    return home_folder;
}

pid_t start_daemon(int* error)
{
    DaemonHome home;
    if (!ready_home(&home, error))
        return -1;
    // Proxies of one home share its daemon: a second one would only find
    // the channel taken.
    if (adopt_running_daemon(home.folder))
        return 0;
    const std::string program = home.folder + "/" + std::string(daemon_name);
    if (!is_program(program)) {
        *error = ENOENT;
        return -1;
    }
    SpawnOptions options;
    options.null_stdio = true;
    options.new_session = true;
    // The daemon takes the folder it is started from as its home.
    options.cwd = home.folder;
    pid_t pid = spawn_program(program, {std::string(daemon_name)}, options, error);
    daemon_pid = pid;
    return pid;
}

DaemonChannel open_daemon_channel(int* fd, int* error, long timeout_ms)
{
    if (adopted_channel >= 0) {
        *fd = std::exchange(adopted_channel, -1);
        return DaemonChannel::open;
    }
    std::string problem;
    auto path = channel_path(home_folder, &problem);
    if (!path) {
        *error = EACCES;
        return DaemonChannel::refused;
    }
    bool started_here = false;
    for (long waited = 0;; waited += 50) {
        bool ended = daemon_has_ended() || (timeout_ms > 0 && waited >= timeout_ms);
        UniqueFd channel;
        switch (seqpacket_connect(*path, &channel, error)) {
        case ChannelOpen::ok:
            *fd = channel.release();
            return DaemonChannel::open;
        case ChannelOpen::missing:
            // Checked before the attempt, so a daemon that served the
            // channel and then ended is never missed.
            if (ended)
                return DaemonChannel::gone;
            if (daemon_pid <= 0) {
                // We started none (one of our home was running) and that
                // one has gone meanwhile: start our own, once.
                if (started_here || start_daemon(error) < 0)
                    return DaemonChannel::gone;
                started_here = true;
                if (adopted_channel >= 0) {
                    *fd = std::exchange(adopted_channel, -1);
                    return DaemonChannel::open;
                }
            }
            sleep_ms(50);
            break;
        case ChannelOpen::wrong_peer:
        case ChannelOpen::failed:
            return DaemonChannel::refused;
        }
    }
}

void wait_for_daemon_end(long timeout_ms)
{
    for (long waited = 0; waited < timeout_ms; waited += 20) {
        if (daemon_pid <= 0 || daemon_has_ended())
            return;
        sleep_ms(20);
    }
}

}  // namespace vandrel
