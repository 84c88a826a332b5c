// Writing a whole buffer to a descriptor.
#pragma once

#include <string_view>

namespace vandrel {

// Writes `bytes` whole, going on after short writes and EINTR. Returns false
// (errno kept) when a write fails. Uses only write(2), so a signal handler
// may call it.
bool write_all(int fd, std::string_view bytes);

}  // namespace vandrel
