// Reading the message file the daemon names.
#pragma once

#include <optional>
#include <string>

namespace vandrel {

struct MessageFile {
    std::string content;  // the whole file, when it could be read
    std::string problem;  // why it could not, otherwise
    // The file's size as the daemon sees it (it asks the path for it),
    // when the path can be asked at all.
    std::optional<std::size_t> size;
};

// Reads the regular file at `path` whole. Anything else (missing, not a
// regular file, unreadable) leaves `content` empty and says why in
// `problem`. Never blocks on a FIFO or device.
MessageFile read_message_file(const std::string& path);

}  // namespace vandrel
