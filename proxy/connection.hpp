// One client's connection as its thread holds it: both legs, who is at
// their other ends, and what the run's set-up says about them.
#pragma once

#include "proxy/peer_address.hpp"
#include "proxy/peer_stream.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace vandrel {

struct ConnectionSetup;

// Why a connection ended, as its last log line says.
enum class EndReason : std::uint8_t {
    client_quit,    // the client sent QUIT, or closed its side
    idle,           // silent, or taking none of its answer, for the idle time
    server_closed,  // the server closed before the client quit
    tls_failed,     // a TLS handshake with the client or the server failed
    limit,          // over a bound: the clients served at once, a line's time
    refused,        // a client not served here, or a server that could not be had
    error,          // anything else: no memory, a tagged copy unread, a failed poll
};

// The words of the log line: "client quit", "idle", "server closed", "TLS
// failed", "limit", "refused", "error".
const char* end_reason_text(EndReason reason);

// Everything one connection holds; its thread owns it and closes both
// streams, in one place, when the connection ends.
struct Connection {
    std::unique_ptr<PeerStream> client;
    PeerAddress client_peer;
    // Opened by the connection's own thread, unless given already connected.
    std::unique_ptr<PeerStream> server;
    PeerAddress server_peer;  // shown in the log line of a refused RETR
    // What the server said before TLS and the client has still to get.
    std::string server_greeting;
    // How to reach the server, what TLS the client may have and the bounds
    // of the run; null for a connection given both legs ready, in plain,
    // which keeps the built-in bounds.
    const ConnectionSetup* setup = nullptr;
};

}  // namespace vandrel
