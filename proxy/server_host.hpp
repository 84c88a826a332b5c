// The mail server named with -r, and the addresses it stands for.
#pragma once

#include "proxy/peer_address.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

enum class HostKind {
    ipv6_literal,  // "2001:db8::1" or "[2001:db8::1]"
    dotted,        // opens with a digit: converted as a dotted IPv4 address, never looked up
    name,          // looked up, every IPv4 and IPv6 address it has
};

struct ServerHost {
    HostKind kind = HostKind::name;
    std::string text;  // as given, an IPv6 literal without its brackets
};

// What the -r argument names.
ServerHost read_server_host(std::string_view given);

// The addresses to try, in order, for `host` and `port`. A dotted address
// converts to one address also when it is no valid one (connecting to it
// then fails), as it always has; an IPv6 literal is one address; a name
// gives what the resolver returns. False when a name cannot be resolved.
bool server_addresses(const ServerHost& host, std::uint16_t port,
                      std::vector<PeerAddress>* addresses);

}  // namespace vandrel
