#include "platform/exit_once.hpp"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace vandrel {

void exit_once(int status)
{
    static std::atomic_flag exiting = ATOMIC_FLAG_INIT;
    if (exiting.test_and_set()) {
        // Calling exit() twice at once is undefined; the first caller ends
        // the process for both of us.
        for (;;)
            pause();
    }
    std::exit(status);
}

}  // namespace vandrel
