#include "proxy/daemon_launch.hpp"

#include "common/channel.hpp"
#include "platform/seqpacket.hpp"
#include "platform/spawn.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vandrel {

pid_t daemon_pid = -1;

namespace {

// The channel of a daemon of our home that was already running when we
// would have started one; open_daemon_channel hands it on.
UniqueFd adopted_channel;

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
    if (daemon_pid <= 0)
        return false;
    int status = 0;
    pid_t rc = waitpid(daemon_pid, &status, WNOHANG);
    if (rc == daemon_pid || (rc < 0 && errno == ECHILD)) {
        daemon_pid = -1;
        return true;
    }
    return false;
}

// The daemon's home: it takes the folder it is started in, which is ours.
std::string daemon_home()
{
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string(".");
}

// Connects to the channel of a daemon of our home that is running already.
bool adopt_running_daemon()
{
    auto path = channel_path(daemon_home());
    if (!path)
        return false;
    UniqueFd channel;
    int error = 0;
    if (seqpacket_connect(*path, &channel, &error) != ChannelOpen::ok)
        return false;
    adopted_channel = std::move(channel);
    return true;
}

}  // namespace

std::string find_daemon_program()
{
    std::string here = std::string("./") + std::string(daemon_name);
    if (is_program(here))
        return here;

    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string folder(self, static_cast<std::size_t>(length));
        auto slash = folder.rfind('/');
        if (slash != std::string::npos) {
            std::string beside = folder.substr(0, slash + 1) + std::string(daemon_name);
            if (is_program(beside))
                return beside;
        }
    }

    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (true) {
            auto colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            // An empty PATH entry means the current directory, tried first.
            if (!entry.empty()) {
                std::string candidate(entry);
                candidate += '/';
                candidate += daemon_name;
                if (is_program(candidate))
                    return candidate;
            }
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    return {};
}

pid_t start_daemon(int* error)
{
    // Proxies of one home share its daemon: a second one would only find
    // the channel taken.
    if (adopt_running_daemon())
        return 0;
    std::string program = find_daemon_program();
    if (program.empty()) {
        *error = ENOENT;
        return -1;
    }
    SpawnOptions options;
    options.null_stdio = true;
    options.new_session = true;
    pid_t pid = spawn_program(program, {std::string(daemon_name)}, options, error);
    daemon_pid = pid;
    return pid;
}

DaemonChannel open_daemon_channel(int* fd, int* error)
{
    if (adopted_channel) {
        *fd = adopted_channel.release();
        return DaemonChannel::open;
    }
    std::string problem;
    auto path = channel_path(daemon_home(), &problem);
    if (!path) {
        *error = EACCES;
        return DaemonChannel::refused;
    }
    bool started_here = false;
    for (;;) {
        bool ended = daemon_has_ended();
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
                if (adopted_channel) {
                    *fd = adopted_channel.release();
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
