// Opening a file to read only when it is a regular one: a folder, a fifo or
// a device named where a message should be is no message, and a fifo would
// block the reader.
#pragma once

#include "platform/unique_fd.hpp"

#include <optional>
#include <string>
#include <sys/types.h>

namespace vandrel {

struct RegularFile {
    UniqueFd fd;
    off_t size = 0;
};

// Opens `path` for reading (with `extra_flags`, O_NOFOLLOW say); nothing when
// it cannot be opened or is not a regular file.
std::optional<RegularFile> open_regular(const std::string& path, int extra_flags = 0);

// The whole of a regular file, or nothing when it cannot be read whole.
std::optional<std::string> read_regular(const std::string& path, int extra_flags = 0);

}  // namespace vandrel
