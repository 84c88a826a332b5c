// The bounds that keep one client, or many, from holding the proxy: how
// much of an answer is held back, how long a silent client may stay, how
// many clients are served at once, how long the daemon may take over a
// message, how long the server may take to greet and a client to finish a
// command line. Each can be set in the environment.
#pragma once

#include <cstddef>

namespace vandrel {

struct RelayLimits {
    std::size_t held_bytes;  // VANDREL_MAX_HELD: bytes of one answer held back
    long idle_ms;            // VANDREL_IDLE_SECONDS: a silent client is closed after this
    int max_clients;         // VANDREL_MAX_CLIENTS: clients served at once
    long reply_ms;           // VANDREL_REPLY_MS: the daemon's time for a message, before size
    long greeting_ms;        // VANDREL_GREETING_SECONDS: the server's time to greet
    long line_ms;            // VANDREL_LINE_SECONDS: a client's time to finish a command line
};

// The limits in force, read from the environment the first time: 256 MiB,
// 10 minutes (RFC 1939's autologout timer), as many clients as the
// descriptor limit leaves room for (two sockets and a file each),
// reply_time, server_greeting_time and command_line_time.
const RelayLimits& relay_limits();

}  // namespace vandrel
