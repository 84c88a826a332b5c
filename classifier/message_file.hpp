// Opening the message file the daemon names and reading as much of it as
// tagging needs: normally its header block, the body staying on disk.
#pragma once

#include "platform/unique_fd.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace vandrel {

struct MessageFile {
    UniqueFd fd;           // open on the file, when it could be opened
    std::size_t size = 0;  // its size when it was opened
    // Its first bytes: at least the whole header block and the empty line
    // after it; all of it when it has no empty line or when asked.
    std::string head;
    bool whole = false;   // head holds the whole file
    std::string problem;  // why it cannot be used, otherwise
    // The file's size as the daemon sees it (it asks the path for it),
    // when the path can be asked at all.
    std::optional<std::size_t> size_seen;
};

// Opens the regular file at `path` and reads its head. Anything else
// (missing, not a regular file, unreadable) leaves it closed and says why
// in `problem`. Never blocks on a FIFO or device.
MessageFile open_message_file(const std::string& path);

// Reads the rest of an open file into its head. False, with `problem` set,
// when it cannot be read.
bool read_whole(MessageFile* file);

}  // namespace vandrel
