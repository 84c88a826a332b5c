// The proxy's last word to its daemon, at its end: QUIT, the channel
// ended, and the exchange files it still keeps removed.
#pragma once

#include "proxy/daemon_client.hpp"

#include <span>

namespace vandrel {

// Sends QUIT to the daemon, ends the channel (waking the threads waiting
// for replies, which then remove their own files) and removes the last
// message file; with requests in flight it first waits a moment for the
// daemon's end, so that no result file is written after the folder is
// gone. Afterwards the client classifies nothing more.
void quit_daemon(ClassifyClient* client);

// The same for every channel of a proxy: all of them end before the wait.
void quit_daemon(std::span<ClassifyClient> channels);

// Exit handler: quit_daemon for daemon_channels.
void quit_daemon();

}  // namespace vandrel
