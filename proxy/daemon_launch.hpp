// Starting the classification daemon and opening its channel.
#pragma once

#include <string>
#include <sys/types.h>

namespace vandrel {

// The daemon this proxy started, -1 while none.
extern pid_t daemon_pid;

// The program file of the daemon: "kessad" in the current directory, else
// beside the running program, else the first one on PATH; empty when none
// is found.
std::string find_daemon_program();

// Starts the daemon detached: its own session, /dev/null as its standard
// streams, our environment and current directory, argv[0] "kessad" and no
// arguments. Returns its pid (also kept in daemon_pid), or -1 with the
// error number in *error. When a daemon of our home (the channel named
// after it, see common/channel.hpp) is running already, none is started:
// its channel is kept for open_daemon_channel and the result is 0.
pid_t start_daemon(int* error);

enum class DaemonChannel {
    open,        // *fd holds the connected channel
    gone,        // the daemon we started has ended and nobody listens
    refused,     // a listener of another user, or another failure
};

// Connects to the channel of our home's daemon, trying again every 50 ms
// while it is missing. While it is missing the daemon started by
// start_daemon is watched; once that has ended, the result is `gone`. When
// start_daemon found a running daemon instead and that one has gone since,
// a daemon is started once. *error receives the last error number.
DaemonChannel open_daemon_channel(int* fd, int* error);

// Waits at most `timeout_ms` for the daemon we started to end; returns at
// once when there is none.
void wait_for_daemon_end(long timeout_ms);

}  // namespace vandrel
