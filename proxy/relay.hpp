// The two legs of a relayed connection: client to server, and server to
// client with the capture and classification of every RETR answer.
#pragma once

#include "common/category.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <string_view>

namespace vandrel {

struct Connection;

// One direction of a connection.
struct RelayLeg {
    int out_socket = -1;      // the socket this leg sends to
    sockaddr_in out_peer{};   // its peer's address
    int in_socket = -1;       // the socket this leg receives from
    sockaddr_in in_peer{};    // its peer's address (the server's, client-bound)
    // Server-to-client leg: 1 while the client's latest segment began with
    // RETR. The client-to-server leg writes it through retr_flag_ref.
    std::atomic<std::uint16_t> retr_flag{0};
    std::atomic<std::uint16_t>* retr_flag_ref = nullptr;
    Connection* connection = nullptr;
};

// The two records of a connection and the count of its running legs; the
// leg that brings the count to 0 closes the sockets and releases this.
struct Connection {
    RelayLeg to_client;
    RelayLeg to_server;
    std::atomic<int> legs_running{2};
};

// The proxy's counts of classified messages, indexed by Category.
extern std::atomic<int> verdict_counts[category_count];

// The number of connections whose legs have not both ended.
extern std::atomic<int> relay_connections;

// Fills the two records of a new connection: the server-to-client leg
// receives from the server and sends to the client, the other the reverse.
std::unique_ptr<Connection> make_connection(int client_socket, const sockaddr_in& client_address,
                                            int server_socket, const sockaddr_in& server_address);

// Starts relay_to_client and then relay_to_server on detached threads,
// which own the connection from then on. Returns 0, or the error number
// when a leg could not be started (the connection is then wound up).
int start_relay(std::unique_ptr<Connection> connection);

// Thread bodies of the two legs; each ends its leg (and, when it is the
// second to end, the connection) before it returns.
void relay_to_client(RelayLeg* leg);
void relay_to_server(RelayLeg* leg);

// What classifies a collected answer; classify_message unless a test sets
// another before any leg runs.
using Classifier = Category (*)(std::string_view message, std::string* replacement);
void set_relay_classifier(Classifier classifier);

}  // namespace vandrel
