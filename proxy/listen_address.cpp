/*
 * Turns the listening option into socket addresses and tells whether a list of them stays on this
 * machine. Text is tried as "any", then as IPv4, then as IPv6, and only a literal that parsed
 * reaches the helpers that fill in the socket structures.
 */
#include "proxy/listen_address.hpp"

#include <arpa/inet.h>
#include <string>

namespace vandrel {

namespace {

ListenAddress ipv4(const char* text, std::uint16_t port)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    // The result needs no check: callers pass fixed literals or text that inet_pton has already
    // accepted.
    inet_pton(AF_INET, text, &v4.sin_addr);
    return {peer_address(v4), false};
}

ListenAddress ipv6(const char* text, std::uint16_t port, bool optional)
{
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &v6.sin6_addr);
    return {peer_address(v6), optional};
}

bool is_loopback(const PeerAddress& address)
{
    if (address.family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.get());
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address.family() == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

}  // namespace

std::optional<std::vector<ListenAddress>> listen_addresses(const char* given, std::uint16_t port)
{
    if (given == nullptr)
        return std::vector<ListenAddress>{ipv4("127.0.0.1", port), ipv6("::1", port, true)};
    std::string text = given;
    if (text == "any")
        return std::vector<ListenAddress>{ipv4("0.0.0.0", port), ipv6("::", port, true)};
    // Large enough for either family; only whether the text parses matters here.
    unsigned char scratch[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text.c_str(), scratch) == 1)
        return std::vector<ListenAddress>{ipv4(text.c_str(), port)};
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (inet_pton(AF_INET6, text.c_str(), scratch) == 1)
        return std::vector<ListenAddress>{ipv6(text.c_str(), port, false)};
    return std::nullopt;
}

bool loopback_only(const std::vector<ListenAddress>& addresses)
{
    // An empty list counts as loopback only.
    for (const ListenAddress& where : addresses) {
        if (!is_loopback(where.address))
            return false;
    }
    return true;
}

}  // namespace vandrel
