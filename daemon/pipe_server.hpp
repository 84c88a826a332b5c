// The channel server: takes requests from every connected proxy of our own
// user, one exchange at a time in the order the requests arrived, and
// answers FILE requests with a category word.
#pragma once

#include "daemon/classifier_process.hpp"
#include "daemon/classifier_restart.hpp"
#include "daemon/collect_output.hpp"

#include <cstddef>
#include <string_view>

namespace vandrel {

// The bounds on collecting the classifier's output, and how long the
// server goes on without any connection before the daemon ends by itself:
// the built-in ones until main sets them from its settings, before the
// server starts.
extern CollectLimits server_limits;
extern int server_idle_ms;

// The classifier's restarts on its own (classifier_restart.hpp).
extern RestartSchedule restart_schedule;

// Stops the classifier and starts it again with its service threads; a
// failed start leaves it stopped (exchanges then answer ERROR until a
// restart on its own succeeds).
void classifier_cycle(ClassifierProcess* process);

enum class Served {
    done,    // answered, or nothing to answer
    quit,    // QUIT: the daemon may end once this client has gone
    unsent,  // the reply could not be sent: the connection is to be closed,
             // so that no later reply is taken for this one
};

// Serves one request from the client on `connection`: QUIT, CYCLE, FILE
// (see parse_request); anything else is ignored.
// Before a FILE exchange a classifier that has ended is restarted; one
// that ends or stops answering during it makes the answer ERROR and is
// restarted after the reply.
Served serve_request(ClassifierProcess* process, int connection, std::string_view request);

// Thread entry (arg: the record): listens on the channel of our home and
// serves every client of our own user. Ends once the last client has gone
// after sending QUIT, or after server_idle_ms without any client; removes
// the socket file when it ends. Ends at once when the channel cannot be
// opened (another daemon of this home holds it).
void pipe_server(void* arg);

}  // namespace vandrel
