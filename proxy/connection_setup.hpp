// What a new client's connection does on its own thread before the relay
// starts: TLS with the client when the local port is POP3S, then the leg to
// the mail server. Until the server's leg is ready nothing of the client's
// is read, so nothing of it can reach the server early, or in plain when
// TLS was asked for. A server that cannot be had is told to the client in
// one "-ERR" line and shown on the screen in red.
#pragma once

#include "proxy/connection.hpp"
#include "proxy/relay_limits.hpp"
#include "proxy/server_leg.hpp"

#include <openssl/ssl.h>
#include <string>

namespace vandrel {

// The same for every connection of the run; set up once at start-up.
struct ConnectionSetup {
    ServerTarget server;
    SSL_CTX* client_tls = nullptr;     // -c/-k: TLS for clients (STLS, or -t)
    bool client_tls_implicit = false;  // -t: the local port is POP3S
    // STLS offered on a listener beyond loopback: no login is taken before
    // TLS, so that no password crosses the network in clear.
    bool login_needs_tls = false;
    // The bounds of the run, read at its start.
    RelayLimits limits;
};

// Makes the connection ready for the relay; false with *why when it must
// end (the client has been told, where it can be).
bool set_up_connection(Connection* connection, const ConnectionSetup& setup, EndReason* why);

// Puts TLS under the client's leg (after -t's accept, or after our "+OK" to
// its STLS); false, with a red screen line, when the handshake fails.
bool start_client_tls(Connection* connection, SSL_CTX* context);

}  // namespace vandrel
