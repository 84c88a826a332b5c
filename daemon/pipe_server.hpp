// The channel server: takes requests from every connected proxy of our own
// user and answers FILE requests with a category word. Several messages
// are in hand at once, with the home's classifiers (classifier_pool.hpp);
// the replies on each connection go out in the order of its requests.
#pragma once

namespace vandrel {

// How long the server goes on without any connection before the daemon
// ends by itself: the built-in time until main sets it from its settings
// (KESSAD_IDLE_MS), before the server starts.
extern int server_idle_ms;

// Thread entry (arg: the ClassifierPool, started): listens on the channel
// of our home and serves every client of our own user. Ends once the last
// client has gone after sending QUIT, or after server_idle_ms without any
// client, and what was in hand is answered; removes the socket file when it
// ends. Ends at once when the channel cannot be opened (another daemon of
// this home holds it).
void pipe_server(void* arg);

}  // namespace vandrel
