// Who is on the other end of a TCP connection made on this machine: the
// user owning the peer's socket. Every user of the machine can reach a
// loopback port; this tells whose program it is.
#pragma once

#include <optional>
#include <sys/types.h>

namespace vandrel {

// The user owning the socket at the other end of the connected TCP socket
// `fd` (IPv4 or IPv6), asked of the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, the exact four addresses and ports), else read from
// /proc/net/tcp or tcp6. nullopt when it cannot be told: the peer is on
// another machine or has gone, or the system would say neither way.
std::optional<uid_t> tcp_peer_owner(int fd);

// The same from /proc/net/tcp and tcp6 alone.
std::optional<uid_t> tcp_peer_owner_from_proc(int fd);

}  // namespace vandrel
