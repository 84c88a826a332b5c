// The connection to the mail server, made on the client's connection
// thread: every address of the server tried in turn, each for a bounded
// time, then TLS if asked for, the server's certificate verified. Nothing
// of the client's is involved: all the server ever gets here is STLS.
#pragma once

#include "common/limits.hpp"
#include "proxy/peer_address.hpp"
#include "proxy/peer_stream.hpp"
#include "proxy/server_host.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <openssl/ssl.h>
#include <string>

namespace vandrel {

enum class ServerSecurity {
    plain,  // no TLS
    pop3s,  // TLS from the first byte
    stls,   // plain greeting, then STLS and TLS; never plain after that
};

struct ServerTarget {
    ServerHost host;
    std::uint16_t port = 0;
    ServerSecurity security = ServerSecurity::plain;
    SSL_CTX* tls = nullptr;  // from make_server_tls, unless plain
    // How long the server may take to greet (VANDREL_GREETING_SECONDS).
    std::chrono::milliseconds greeting_time = server_greeting_time;
};

struct ServerLeg {
    std::unique_ptr<PeerStream> stream;
    PeerAddress peer;
    // What the server sent first, which the leg waits for: its greeting
    // (under STLS, the one in plain before TLS), or its start. The client
    // has not seen the server speak yet, so it is its greeting.
    std::string greeting;
};

struct ServerLegFailure {
    std::string reason;          // a few words: "connection refused", "certificate has expired"
    bool not_connected = false;  // no address took the connection at all
    bool tls_failed = false;     // the TLS handshake failed (the certificate, say)
};

// Opens the leg to `target` and waits for the server's greeting (at most
// the greeting time); false with *failure said when it cannot be had.
bool open_server_leg(const ServerTarget& target, ServerLeg* leg, ServerLegFailure* failure);

// "host:port" for messages, an IPv6 literal in brackets, anything not
// printable shown as '?'.
std::string target_text(const ServerTarget& target);

}  // namespace vandrel
