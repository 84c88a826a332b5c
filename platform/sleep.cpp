/*
 * Sleeps through nanosleep, which writes the unslept rest back for the next try.
 */
#include "platform/sleep.hpp"

#include <cerrno>
#include <ctime>

namespace vandrel {

void sleep_ms(long ms)
{
    if (ms <= 0)
        return;
    timespec delay{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

}  // namespace vandrel
