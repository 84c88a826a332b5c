// AF_UNIX SOCK_SEQPACKET sockets: a local channel that keeps the boundary
// of every message and whose reads and writes block.
#pragma once

#include "platform/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vandrel {

// Every `path` below may be as long as a path can be: one longer than a
// socket address holds is reached through its folder.

// Binds and listens on `path`. A socket file left by a listener that has
// died is replaced; one that a live listener holds is not, and the call
// fails with EADDRINUSE. Returns an invalid fd with *error set on failure.
UniqueFd seqpacket_listen(const std::string& path, int backlog, int* error);

// Waits for the next connection. Returns an invalid fd with *error set on
// failure. With `nonblocking` the new socket's reads and sends never wait.
UniqueFd seqpacket_accept(int listen_fd, int* error, bool nonblocking = false);

// True when someone listens on the socket file `path` (also when that
// cannot be told for sure); false when the file is missing or stale.
bool seqpacket_listener_alive(const std::string& path);

// Asks the system to stamp each message that arrives on `fd` with the time
// it was sent, for seqpacket_peek_arrival.
bool seqpacket_stamp_arrivals(int fd);

enum class Pending {
    message,  // a message waits; *arrival holds its time stamp (ns)
    closed,   // the peer has closed and nothing is left to read
    none,     // nothing waits (or the socket failed: a read will say)
};

// Looks at the next message on `fd` without taking it. A message that came
// before stamping was asked for carries the time of this first look.
Pending seqpacket_peek_arrival(int fd, std::int64_t* arrival);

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

// One message taken by seqpacket_recv_waiting.
struct ReceivedMessage {
    std::string_view text;     // in the caller's buffer
    std::int64_t arrival = 0;  // its time stamp (ns), 0 when it carries none
    bool truncated = false;    // longer than a slot of the buffer: its rest is lost
};

// Takes the messages waiting on the non-blocking `fd`, at most out.size(),
// in one call: each into its own slot of `slot_size` bytes of `buffer`
// (which holds out.size() of them), with the time stamp it was sent with
// (seqpacket_stamp_arrivals). Returns the count taken, with *closed set
// when the peer has closed after them (an empty message counts as that);
// -1 with errno set when nothing waits (EAGAIN) or the socket failed.
int seqpacket_recv_waiting(int fd, std::span<char> buffer, std::size_t slot_size,
                           std::span<ReceivedMessage> out, bool* closed);

// Sends one message. Never raises SIGPIPE. Returns false with errno set when
// the message was not sent whole.
bool seqpacket_send(int fd, std::string_view message);

// The same on a non-blocking socket whose peer may be slow to read: while
// its queue is full, waits up to `wait_ms` for room.
bool seqpacket_send_within(int fd, std::string_view message, int wait_ms);

}  // namespace vandrel
