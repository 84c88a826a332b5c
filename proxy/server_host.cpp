/*
 * Sorts the mail server's given text into a kind, then turns it into socket addresses that carry
 * the port. read_server_host decides from the characters alone, and the kind it stores selects the
 * branch in server_addresses, so the resolver is asked about names only. The IPv6 branch relies on
 * this order: its text has already passed inet_pton when read_server_host made it.
 */
#include "proxy/server_host.hpp"

#include <arpa/inet.h>
#include <netdb.h>

namespace vandrel {

namespace {

bool is_ipv6(const std::string& text)
{
    in6_addr address;
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

ServerHost read_server_host(std::string_view given)
{
    ServerHost host;
    host.text.assign(given);
    // Brackets come off only around a valid IPv6 literal; "[mail]" keeps them and ends up as a
    // name.
    if (given.size() > 2 && given.front() == '[' && given.back() == ']') {
        std::string inner(given.substr(1, given.size() - 2));
        if (is_ipv6(inner)) {
            host.kind = HostKind::ipv6_literal;
            host.text = inner;
            return host;
        }
    }
    // Tested before the leading digit, because "2001:db8::1" opens with one too.
    if (is_ipv6(host.text))
        host.kind = HostKind::ipv6_literal;
    else if (!given.empty() && given[0] >= '0' && given[0] <= '9')
        host.kind = HostKind::dotted;
    return host;
}

bool server_addresses(const ServerHost& host, std::uint16_t port,
                      std::vector<PeerAddress>* addresses)
{
    addresses->clear();
    switch (host.kind) {
    case HostKind::dotted: {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = inet_addr(host.text.c_str());
        addresses->push_back(peer_address(v4));
        return true;
    }
    case HostKind::ipv6_literal: {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        inet_pton(AF_INET6, host.text.c_str(), &v6.sin6_addr);
        addresses->push_back(peer_address(v6));
        return true;
    }
    case HostKind::name:
        break;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (host.text.empty() || getaddrinfo(host.text.c_str(), nullptr, &hints, &found) != 0)
        return false;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        // No service was given to the resolver, so the port is still to be filled in, in the field
        // of the address's own family.
        PeerAddress address = peer_address(a->ai_addr, a->ai_addrlen);
        if (a->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
        else
            reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
        addresses->push_back(address);
    }
    freeaddrinfo(found);
    return !addresses->empty();
}

}  // namespace vandrel
