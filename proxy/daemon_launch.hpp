// Starting the classification daemon and opening its channel.
#pragma once

#include "platform/unique_fd.hpp"

#include <atomic>
#include <string>
#include <sys/types.h>

namespace vandrel {

// The daemon this proxy started, -1 while none. Atomic: a daemon started
// again on a relay thread may meet the exit handler's wait for the old one.
extern std::atomic<pid_t> daemon_pid;

// Starts the daemon detached in its home folder (see daemon_home.hpp),
// made ready first: the program HOME/kessad with HOME as its current
// directory, its own session, /dev/null as its standard streams, our
// environment, argv[0] "kessad" and no arguments, reaped as soon as it
// ends (reap_when_ended). Returns its pid (also kept in daemon_pid), or -1
// with the error number in *error.
// When a daemon of our home (the channel named after it, see
// common/channel.hpp) is running already, none is started: its channel is
// kept for open_daemon_channel and the result is 0.
pid_t start_daemon(int* error);

enum class DaemonChannel {
    open,     // *fd holds the connected channel
    gone,     // the daemon we started has ended and nobody listens
    refused,  // a listener of another user, or another failure
};

// Connects to the channel of our home's daemon, trying again every 50 ms
// while it is missing. While it is missing the daemon started by
// start_daemon is watched; once that has ended, the result is `gone`. When
// start_daemon found a running daemon instead and that one has gone since,
// a daemon is started once. With a `timeout_ms` above 0, a channel still
// missing after that long is `gone` as well. *error receives the last error
// number.
DaemonChannel open_daemon_channel(UniqueFd* fd, int* error, long timeout_ms = 0);

// The home folder chosen by the first start_daemon; empty before.
std::string daemon_home_folder();

// Waits at most `timeout_ms` for the daemon we started to end; returns at
// once when there is none.
void wait_for_daemon_end(int timeout_ms);

// How long a daemon may take to end once it has been killed or told QUIT
// while it was writing a result file: it must not write into the exchange
// folder after the proxy has removed it.
inline constexpr int daemon_end_ms = 2000;

}  // namespace vandrel
