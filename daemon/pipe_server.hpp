// The channel server: takes requests from the proxy, one client at a time,
// and answers FILE requests with a category word.
#pragma once

#include "daemon/classifier_process.hpp"
#include "daemon/collect_output.hpp"

#include <atomic>
#include <cstddef>

namespace vandrel {

// Set while the server is to go on listening; only QUIT clears it.
extern std::atomic<bool> server_running;

// The bounds on collecting the classifier's output (collect_limits()).
extern CollectLimits server_limits;

// Stops the classifier and starts it again with its service threads; a
// failed start leaves it stopped (every exchange then answers ERROR).
void classifier_cycle(ClassifierProcess* process);

// Serves one request of `size` bytes in `buffer` (room for 256 bytes) from
// the client on `connection`: QUIT, CYCLE, FILE; anything else is ignored.
void serve_request(ClassifierProcess* process, int connection, char* buffer, std::size_t size);

// Thread entry (arg: the record): listens on the channel, serves clients of
// our own user one at a time and ends once a client that sent QUIT has
// closed its end; removes the socket file when it ends. Ends at once when
// the channel cannot be opened (another daemon holds it).
void pipe_server(void* arg);

}  // namespace vandrel
