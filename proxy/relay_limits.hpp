// The bounds that keep one client, or many, from holding the proxy: how
// much of an answer is held back, how long a silent client may stay, how
// many clients are served at once, how long the daemon may take over a
// message, how long the server may take to greet and a client to finish a
// command line. Each can be set in the environment; main reads them once,
// before anything starts, and hands them down with the options.
#pragma once

#include "common/limits.hpp"
#include "common/setting_number.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace vandrel {

struct RelayLimits {
    // VANDREL_MAX_HELD: bytes of one answer held back.
    std::size_t held_bytes = default_held_limit;
    // VANDREL_IDLE_SECONDS: a silent client is closed after this (RFC
    // 1939's autologout timer).
    std::chrono::milliseconds idle_time{std::chrono::minutes(10)};
    // VANDREL_MAX_CLIENTS: clients served at once; by default as many as
    // the descriptor limit leaves room for (two sockets and a file each).
    int max_clients = 0;
    // VANDREL_REPLY_MS: the daemon's time for a message, before its size.
    std::chrono::milliseconds reply_time = vandrel::reply_time;
    // VANDREL_GREETING_SECONDS: the server's time to greet.
    std::chrono::milliseconds greeting_time = server_greeting_time;
    // VANDREL_LINE_SECONDS: a client's time to finish a command line.
    std::chrono::milliseconds line_time = command_line_time;
};

// A setting the proxy cannot start with.
struct SettingFault {
    std::string name;  // "VANDREL_IDLE_SECONDS"
    std::string why;   // "no whole number of seconds from 1 to 86400"
};

// Reads every bound from `environment` into *limits (by the rule of
// setting_number.hpp); the first bad one, or nullopt.
std::optional<SettingFault> read_relay_limits(const Environment& environment, RelayLimits* limits);

}  // namespace vandrel
