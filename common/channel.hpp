// The local message channel between the proxy and the daemon: its name, the
// rule that finds its socket file, and the request words.
//
// The channel is an AF_UNIX SOCK_SEQPACKET socket: every request and every
// reply is one message, reads return whole messages and block.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// File name of the channel's socket inside the runtime directory.
inline constexpr std::string_view channel_name = "KESSAD";

// Requests, compared exactly. A FILE request is "FILE <msg> <result> ".
inline constexpr std::string_view request_quit = "QUIT";
inline constexpr std::string_view request_cycle = "CYCLE";
inline constexpr std::string_view request_file = "FILE ";

// The per-user runtime directory: $XDG_RUNTIME_DIR when set and not empty,
// else /tmp/vandrel-<uid>, created with mode 0700 when missing. Refused
// (nullopt, with the reason in *error) unless it is a real directory (not a
// symbolic link) owned by the calling user.
std::optional<std::string> runtime_dir(std::string* error = nullptr);

// Full path of the channel's socket file, or nullopt as for runtime_dir.
std::optional<std::string> channel_path(std::string* error = nullptr);

// The FILE request for a message file and a result file.
std::string file_request(std::string_view message_path, std::string_view result_path);

}  // namespace vandrel
