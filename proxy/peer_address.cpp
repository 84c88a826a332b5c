#include "proxy/peer_address.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace vandrel {

namespace {

// The address as an IPv4 one when it is one (also when mapped into IPv6).
bool as_ipv4(const PeerAddress& address, in_addr* host, int* port)
{
    if (address.family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
        *host = v4->sin_addr;
        *port = ntohs(v4->sin_port);
        return true;
    }
    if (address.family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            std::memcpy(&host->s_addr, v6->sin6_addr.s6_addr + 12, 4);
            *port = ntohs(v6->sin6_port);
            return true;
        }
    }
    return false;
}

bool as_ipv6(const PeerAddress& address, char (&host)[INET6_ADDRSTRLEN], int* port)
{
    if (address.family() != AF_INET6)
        return false;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    *port = ntohs(v6->sin6_port);
    return true;
}

}  // namespace

PeerAddress peer_address(const sockaddr* address, socklen_t length)
{
    PeerAddress peer;
    if (length > 0 && static_cast<std::size_t>(length) <= sizeof peer.storage) {
        std::memcpy(&peer.storage, address, static_cast<std::size_t>(length));
        peer.length = length;
    }
    return peer;
}

PeerAddress peer_address(const sockaddr_in& address)
{
    return peer_address(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

PeerAddress peer_address(const sockaddr_in6& address)
{
    return peer_address(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

std::string peer_text(const PeerAddress& address)
{
    in_addr v4{};
    int port = 0;
    char text[INET6_ADDRSTRLEN + 16] = "";
    if (as_ipv4(address, &v4, &port)) {
        char host[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &v4, host, sizeof host);
        std::snprintf(text, sizeof text, "%s:%d", host, port);
    } else {
        char host[INET6_ADDRSTRLEN] = "";
        if (as_ipv6(address, host, &port))
            std::snprintf(text, sizeof text, "[%s]:%d", host, port);
    }
    return text;
}

std::string refusal_origin(const PeerAddress& address)
{
    in_addr v4{};
    int port = 0;
    char text[INET6_ADDRSTRLEN + 24] = "";
    char v6[INET6_ADDRSTRLEN] = "";
    if (as_ipv6(address, v6, &port) && !as_ipv4(address, &v4, &port)) {
        std::snprintf(text, sizeof text, "R([%s]:%d)", v6, port);
    } else {
        char host[INET_ADDRSTRLEN] = "";
        if (as_ipv4(address, &v4, &port))
            inet_ntop(AF_INET, &v4, host, sizeof host);
        std::snprintf(text, sizeof text, "R(%15.15s:%5d)", host, port);
    }
    return text;
}

}  // namespace vandrel
