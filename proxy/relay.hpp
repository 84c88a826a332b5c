// One relayed client connection: a thread of its own drives both sockets
// with poll, carrying the POP3 session between them, and classifies every
// held-back answer on the way to the client.
#pragma once

#include "common/category.hpp"
#include "proxy/classify_client.hpp"
#include "proxy/peer_address.hpp"
#include "proxy/peer_stream.hpp"

#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <string_view>

namespace vandrel {

struct ConnectionSetup;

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
    // How to reach the server and what TLS the client may have; null for a
    // connection given both legs ready, in plain.
    const ConnectionSetup* setup = nullptr;
};

// The number of connections whose thread has not ended.
extern std::atomic<int> relay_connections;

// Makes the record of a connection whose legs are both connected, in
// plain; it owns both sockets.
std::unique_ptr<Connection> make_connection(UniqueFd client_socket,
                                            const sockaddr_in& client_address,
                                            UniqueFd server_socket,
                                            const sockaddr_in& server_address);

// Makes the record of a new client's connection; its thread connects to
// the server as `setup` says. It owns the client's socket, also when it
// throws std::bad_alloc (the socket is closed then).
std::unique_ptr<Connection> make_client_connection(UniqueFd client_socket,
                                                   const PeerAddress& client_address,
                                                   const ConnectionSetup* setup);

// Starts the connection's thread, which owns it from then on. Returns 0, or
// the error number when no thread could be started (the connection is then
// closed).
int start_relay(std::unique_ptr<Connection> connection);

// The thread body: relays until either peer ends the connection, then
// writes the connection's statistics line.
void relay_connection(std::unique_ptr<Connection> connection);

// What classifies a held-back answer, with the account it came from
// (account_text); classify_message unless a test sets another before any
// connection runs.
using Classifier = Category (*)(std::string_view answer, std::string_view account,
                                TaggedCopy* tagged);
void set_relay_classifier(Classifier classifier);

}  // namespace vandrel
