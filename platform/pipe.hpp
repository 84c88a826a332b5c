// Anonymous pipes for a child's standard streams.
#pragma once

#include "platform/unique_fd.hpp"

namespace vandrel {

struct PipeEnds {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Makes a blocking pipe whose two ends are close-on-exec, sized to `size`
// bytes where the system allows it. Returns false with errno set on failure.
bool make_pipe(PipeEnds& ends, int size);

}  // namespace vandrel
