// Starting the daemon again when it has ended or stopped answering: at once
// for the next message, and after three starts in a row that failed, at
// most every 30 s, so that a daemon that cannot run costs each message
// little. Everything here runs under exchange_lock (daemon_client.hpp).
#pragma once

#include "platform/unique_fd.hpp"
#include "proxy/daemon_client.hpp"

namespace vandrel {

// Puts a new channel (none when empty) in place of the old one, which is
// closed; requests sent on the old one get no reply any more. daemon_pipe's
// value changes under handover_lock, so that quit_daemon never sends on a
// closed descriptor. The client keeps a plain number: see daemon_client.hpp.
void replace_channel(ClassifyClient* client, UniqueFd channel);

// Whether another of the proxy's channels has started the daemon again
// since this channel was opened.
bool opened_before_last_start(const ClassifyClient& client);

// Starts a daemon again and opens its channel, bounded, saying `why` on the
// screen; false when the daemon cannot be had now (a later message tries
// again), or when the proxy's own end has ended the channel. A `stuck`
// daemon, one that no longer answers, is ended first. When another of the
// proxy's channels has started it since this channel was opened, this one
// only connects to it, ends nothing and says nothing.
bool restart_daemon(ClassifyClient* client, const char* why, bool stuck = false);

}  // namespace vandrel
