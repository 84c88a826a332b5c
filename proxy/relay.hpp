// One relayed client connection: a thread of its own drives both sockets
// with poll, carrying the POP3 session between them, and classifies every
// held-back answer on the way to the client.
#pragma once

#include "common/category.hpp"
#include "proxy/classify_client.hpp"
#include "proxy/connection.hpp"

#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <string_view>

namespace vandrel {

// The number of connections whose thread has not ended.
extern std::atomic<int> relay_connections;

// Makes the record of a connection whose legs are both connected, in
// plain; it owns both sockets. A seam for the tests, which drive a relay
// on socket pairs with no server to connect to.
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
// closed, and its end logged).
int start_relay(std::unique_ptr<Connection> connection);

// The thread body: sets the connection up, relays until it ends, then
// writes the connection's statistics line and its end.
void relay_connection(std::unique_ptr<Connection> connection);

// The last line of every connection: "Connection <address>:<port> ended:
// <reason>". Without a terminal it goes to the output as every log line;
// the screen shows it unless the client quit, the end of every session.
void log_connection_end(const PeerAddress& client, EndReason reason);

// What classifies a held-back answer, with the account it came from
// (account_text); classify_message unless a test sets another before any
// connection runs (a seam: the relay's tests classify without a daemon).
using Classifier = Category (*)(std::string_view answer, std::string_view account,
                                TaggedCopy* tagged);
void set_relay_classifier(Classifier classifier);

}  // namespace vandrel
