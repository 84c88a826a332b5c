// The address of a peer, IPv4 or IPv6, and how the screen shows it.
#pragma once

#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace vandrel {

struct PeerAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;  // 0: no address

    int family() const { return length ? storage.ss_family : AF_UNSPEC; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

PeerAddress peer_address(const sockaddr_in& address);
PeerAddress peer_address(const sockaddr_in6& address);
PeerAddress peer_address(const sockaddr* address, socklen_t length);

// The address and port as text: "192.0.2.1:110", or "[2001:db8::1]:110"
// for IPv6 (brackets, as in a URL, so the port stays apart). An IPv4
// address that reached an IPv6 socket (::ffff:192.0.2.1) is shown as IPv4.
std::string peer_text(const PeerAddress& address);

// The head of the screen line for a refused RETR: "R(%15.15s:%5d)" with
// the dotted address and the port for IPv4; "R([address]:port)", unpadded
// and never cut, for IPv6, whose addresses do not fit 15 columns.
std::string refusal_origin(const PeerAddress& address);

}  // namespace vandrel
