#include "proxy/daemon_restart.hpp"

#include "common/channel.hpp"
#include "platform/mutex_guard.hpp"
#include "platform/seqpacket.hpp"
#include "proxy/daemon_launch.hpp"
#include "proxy/screen.hpp"

#include <cassert>
#include <optional>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vandrel {

namespace {

// After this many restarts in a row that failed, the next try waits for
// retry_pause.
constexpr int quick_restarts = 3;
constexpr auto retry_pause = std::chrono::seconds(30);
// A daemon started again has this long to open its channel: the message
// waiting for it is not held up much longer.
constexpr long restart_channel_ms = 10000;

bool is_quitting(ClassifyClient* client)
{
    MutexGuard hold(client->handover_lock);
    return client->quitting;
}

// Ends a daemon that no longer answers: the one behind the channel (it
// runs as our user, the channel checked that) or the one we started; waits
// a moment for its end.
void stop_stuck_daemon(const ClassifyClient& client)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    pid_t pid = -1;
    if (client.daemon_pipe >= 0
        && getsockopt(client.daemon_pipe, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0
        && peer.uid == geteuid())
        pid = peer.pid;
    if (pid <= 0)
        pid = daemon_pid;
    if (pid > 0)
        kill(pid, SIGKILL);
    wait_for_daemon_end(daemon_end_ms);
}

}  // namespace

void replace_channel(ClassifyClient* client, UniqueFd channel)
{
    assert(mutex_held(client->exchange_lock));  // it guards the generation
    ++client->turns.generation;
    UniqueFd old;
    MutexGuard hold(client->handover_lock);
    old.reset(client->daemon_pipe);
    // Opened by a restart after quit_daemon has run: it says QUIT as the
    // others did, so that a daemon this restart started ends with them
    // rather than after its idle time.
    if (client->quitting && channel)
        seqpacket_send(channel.get(), request_quit);
    client->daemon_pipe = client->quitting ? -1 : channel.release();
}

bool opened_before_last_start(const ClassifyClient& client)
{
    // A start that comes after this look is found by the reply's end, as
    // with one channel.
    return client.starts
        && client.starts->count.load(std::memory_order_acquire) != client.opened_to;
}

bool restart_daemon(ClassifyClient* client, const char* why, bool stuck)
{
    assert(mutex_held(client->exchange_lock));  // it guards the restart counts
    // One start at a time among the proxy's channels; a channel opened
    // before the latest start only connects to the daemon it started. A
    // stuck daemon is ended under the same lock, so that the channel that
    // ends it starts the next one, and no channel ends a daemon another
    // has just started.
    std::optional<MutexGuard> shared;
    bool started_since = false;
    if (client->starts) {
        shared.emplace(client->starts->lock);
        started_since = client->starts->count.load(std::memory_order_relaxed) != client->opened_to;
    }
    if (stuck && !started_since)
        stop_stuck_daemon(*client);
    if (is_quitting(client))
        return false;  // the channel was ended by the proxy's own end
    DaemonRestarts& restarts = client->starts ? client->starts->restarts : client->restarts;
    const auto now = std::chrono::steady_clock::now();
    if (!started_since && restarts.failed >= quick_restarts && now - restarts.last < retry_pause)
        return false;
    if (!started_since) {
        restarts.last = now;
        screen_log(log_region, colour::red, "(!) kessad %s: starting it again", why);
    }
    int error = 0;
    UniqueFd channel;
    if (start_daemon(&error) < 0
        || open_daemon_channel(&channel, &error, restart_channel_ms) != DaemonChannel::open) {
        ++restarts.failed;
        screen_log(log_region, colour::red, "(!) Unable to start kessad again rc = %d (try %d)",
                   error, restarts.failed);
        replace_channel(client, UniqueFd());
        return false;
    }
    restarts.failed = 0;
    if (client->starts) {
        if (!started_since)
            client->starts->count.fetch_add(1, std::memory_order_release);
        client->opened_to = client->starts->count.load(std::memory_order_relaxed);
    }
    replace_channel(client, std::move(channel));
    return true;
}

}  // namespace vandrel
