#include "proxy/daemon_launch.hpp"

#include "common/channel.hpp"
#include "common/fixed_text.hpp"
#include "platform/child_wait.hpp"
#include "platform/executable.hpp"
#include "platform/seqpacket.hpp"
#include "platform/sleep.hpp"
#include "platform/spawn.hpp"
#include "proxy/daemon_home.hpp"

#include <cerrno>
#include <climits>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace vandrel {

std::atomic<pid_t> daemon_pid{-1};

namespace {

// Plain data only: exit handlers run while relay threads may still use it.
// The channel of a daemon of our home that was already running when we
// would have started one (a plain number, not an owner, for that reason);
// open_daemon_channel hands it on.
int adopted_channel = -1;
// The home of the latest start. Each start, restarts too, makes the home
// ready anew, so that links removed meanwhile are made again.
FixedText<PATH_MAX> home_folder;

constexpr std::string_view daemon_name = "kessad";

// How often the channel is looked for while the daemon starts.
constexpr int channel_retry_ms = 50;

// Waits at most `timeout_ms` for the daemon we started to end; true when
// it has (it is reaped then).
bool daemon_ended_within(int timeout_ms)
{
    pid_t pid = daemon_pid.load();
    if (pid <= 0)
        return false;
    if (wait_for_child(pid, timeout_ms) == ChildWait::running)
        return false;
    daemon_pid.compare_exchange_strong(pid, -1);
    return true;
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
    if (!home_folder.assign(home->folder)) {
        *error = ENAMETOOLONG;
        return false;
    }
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
    return home_folder.str();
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
    if (!is_program_file(program)) {
        *error = ENOENT;
        return -1;
    }
    SpawnOptions options;
    options.null_stdio = true;
    options.new_session = true;
    // The daemon takes the folder it is started from as its home.
    options.cwd = home.folder;
    pid_t pid = spawn_program(program, {std::string(daemon_name)}, options, error);
    // Reaped as soon as it ends, however that comes: a daemon killed and
    // replaced, or one that leaves because another serves the home, is
    // waited for by nobody else.
    if (pid > 0)
        (void)reap_when_ended(pid);
    daemon_pid = pid;
    return pid;
}

DaemonChannel open_daemon_channel(UniqueFd* fd, int* error, long timeout_ms)
{
    if (adopted_channel >= 0) {
        fd->reset(std::exchange(adopted_channel, -1));
        return DaemonChannel::open;
    }
    std::string problem;
    auto path = channel_path(home_folder.str(), &problem);
    if (!path) {
        *error = EACCES;
        return DaemonChannel::refused;
    }
    bool started_here = false;
    for (long waited = 0;; waited += channel_retry_ms) {
        bool ended = daemon_ended_within(0) || (timeout_ms > 0 && waited >= timeout_ms);
        UniqueFd channel;
        switch (seqpacket_connect(*path, &channel, error)) {
        case ChannelOpen::ok:
            *fd = std::move(channel);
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
                    fd->reset(std::exchange(adopted_channel, -1));
                    return DaemonChannel::open;
                }
            }
            sleep_ms(channel_retry_ms);
            break;
        case ChannelOpen::wrong_peer:
        case ChannelOpen::failed:
            return DaemonChannel::refused;
        }
    }
}

void wait_for_daemon_end(int timeout_ms)
{
    (void)daemon_ended_within(timeout_ms);
}

}  // namespace vandrel
