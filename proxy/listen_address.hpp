// Where the proxy listens: -b names one address, "any" every address of
// the machine, and without -b only loopback, so that serving other machines
// is a choice the user makes.
#pragma once

#include "proxy/peer_address.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vandrel {

struct ListenAddress {
    PeerAddress address;
    // May be left out when the machine has no IPv6: the IPv6 half of the
    // loopback default and of "any".
    bool optional = false;
};

// The addresses for -b `given` (null when -b was not given) and `port`:
// none given, 127.0.0.1 and ::1; "any", 0.0.0.0 and ::; an IPv4 or IPv6
// literal (the latter also in brackets), that address. nullopt for
// anything else: no name is looked up for a listening address.
std::optional<std::vector<ListenAddress>> listen_addresses(const char* given, std::uint16_t port);

// True when every one of `addresses` is a loopback address (127.0.0.0/8,
// ::1, or an IPv4 loopback address in IPv6 form): only programs of this
// machine reach them.
bool loopback_only(const std::vector<ListenAddress>& addresses);

}  // namespace vandrel
