#include "platform/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace vandrel {

bool make_pipe(PipeEnds& ends, int size)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    ends.read_end.reset(fds[0]);
    ends.write_end.reset(fds[1]);
    // The size is a wish: an unprivileged user may be held below it, and the
    // pipe then keeps the system's default, which still works.
    if (size > 0)
        (void)fcntl(fds[0], F_SETPIPE_SZ, size);
    return true;
}

}  // namespace vandrel
