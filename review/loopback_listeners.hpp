// The review page's listening sockets: the port on 127.0.0.1 and ::1, and
// on nothing else.
#pragma once

#include "platform/unique_fd.hpp"

#include <string>
#include <vector>

namespace vandrel {

// Listens on `port` of 127.0.0.1 and of ::1 (where the system has IPv6).
// Empty, with the reason in *why, when either is taken or cannot be had:
// "port 8180 on 127.0.0.1 is taken (another program listens there)".
std::vector<UniqueFd> listen_on_loopback(int port, std::string* why);

}  // namespace vandrel
