// The two files of one exchange with the daemon: the message file the
// proxy writes for it, and the result file, the tagged copy, it reads back.
#pragma once

#include "platform/unique_fd.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel {

// The daemon's tagged copy of a message: its result file, open for reading
// (the name is already gone), and its size in bytes.
struct TaggedCopy {
    UniqueFd file;
    std::uint64_t size = 0;
};

// Makes the message file new (0600; never one that is there already, nor
// through a symbolic link) and writes into it the message `body` holds
// (the server's answer without its terminating line), unstuffed. False
// with the error number in *error when the file was not made whole; what
// was made of it is removed then, so that a full folder is not kept full
// by it for the next message.
bool write_message_file(const std::string& path, std::string_view body, int* error);

// Opens the daemon's tagged copy at `path` into *tagged. Only a regular
// file of our own user counts: the daemon runs as ours, and in a shared
// temporary folder another user may have put something of that
// predictable name there first, which the daemon then does not replace;
// the open does not wait on a FIFO.
bool open_result_file(const std::string& path, TaggedCopy* tagged);

}  // namespace vandrel
