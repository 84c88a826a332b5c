// The local message channel between the proxy and the daemon: its name, the
// rule that finds its socket file, and the request words.
//
// The channel is an AF_UNIX SOCK_SEQPACKET socket: every request and every
// reply is one message, reads return whole messages and block.
//
// There is one channel per home folder, so that a daemon only ever serves
// the proxies of its own home: both programs derive its place and name
// from the home by the one rule below, whatever their environment says.
// It lies in a folder of the home, which only the user can make: nobody
// else can take its place or keep it from being made.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// The start of every channel's file name.
inline constexpr std::string_view channel_name = "KESSAD";

// The folder of the home that holds the channel, and the lock file in it
// that the home's one daemon holds for as long as it runs.
inline constexpr std::string_view channel_folder_name = "Channel";
inline constexpr std::string_view daemon_lock_name = "kessad.lock";

// Requests, compared exactly. A FILE request is "FILE <msg> <result> ".
inline constexpr std::string_view request_quit = "QUIT";
inline constexpr std::string_view request_cycle = "CYCLE";
inline constexpr std::string_view request_file = "FILE ";

// The channel's folder of the home `home`: HOME/Channel, made (0700) when
// missing and `make` is set (the daemon does). Refused (nullopt, with the
// reason in *error) unless it is a real folder (not a symbolic link) owned
// by the calling user, or missing and not to be made; one of ours that
// others may enter is made 0700 again.
std::optional<std::string> channel_folder(const std::string& home, std::string* error = nullptr,
                                          bool make = false);

// The file name of the channel of the daemon whose home folder is `home`:
// "KESSAD-" and 16 hexadecimal digits of a hash of the home's real path
// (the path as given when it cannot be resolved), trailing '/' ignored.
std::string channel_file_name(const std::string& home);

// Full path of the channel's socket file for `home`, or nullopt as for
// channel_folder (which it does not make).
std::optional<std::string> channel_path(const std::string& home, std::string* error = nullptr);

// The FILE request for a message file and a result file.
std::string file_request(std::string_view message_path, std::string_view result_path);

// A request as the daemon reads it.
struct ChannelRequest {
    enum class Kind {
        quit,            // "QUIT"
        cycle,           // "CYCLE"
        file,            // a FILE request with both paths
        malformed_file,  // a FILE request without a blank or without a message path
        other,           // anything else: no reply is given
    };
    Kind kind = Kind::other;
    std::string_view message_path;  // for file: up to the first blank
    std::string_view result_path;   // for file: the rest, blanks and all; may be empty
};

// Reads one request as it came off the channel. QUIT and CYCLE are compared
// whole. A FILE request is "FILE " and at least one more byte; its last
// byte (the trailing blank file_request puts there) ends it, whatever it
// is, and so does a zero byte before it; what lies between is split at its
// first blank into the two paths. The views point into `request`.
ChannelRequest parse_request(std::string_view request);

}  // namespace vandrel
