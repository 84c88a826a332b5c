// AF_UNIX SOCK_SEQPACKET sockets: a local channel that keeps the boundary
// of every message and whose reads and writes block.
#pragma once

#include "platform/unique_fd.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vandrel {

// Binds and listens on `path`. A socket file left by a listener that has
// died is replaced; one that a live listener holds is not, and the call
// fails with EADDRINUSE. Returns an invalid fd with *error set on failure.
UniqueFd seqpacket_listen(const std::string& path, int backlog, int* error);

// Waits for the next connection. Returns an invalid fd with *error set on
// failure.
UniqueFd seqpacket_accept(int listen_fd, int* error);

enum class ChannelOpen {
    ok,          // connected to a listener of our own user
    missing,     // no socket file, or nobody listens on it
    wrong_peer,  // the listener belongs to another user; not connected
    failed,      // any other error, in *error
};

// Connects to the listener on `path`. A listener whose backlog is full
// keeps the call waiting until it takes us.
ChannelOpen seqpacket_connect(const std::string& path, UniqueFd* out, int* error);

// True when the peer of a connected socket runs as our own user.
bool peer_is_own_user(int fd);

// Receives one message into buf. Returns its length, 0 when the peer has
// closed, -1 on error (errno set). *truncated is set when the message was
// longer than `size`; its rest is lost.
ssize_t seqpacket_recv(int fd, char* buf, std::size_t size, bool* truncated);

// Sends one message. Never raises SIGPIPE. Returns false with errno set when
// the message was not sent whole.
bool seqpacket_send(int fd, std::string_view message);

}  // namespace vandrel
