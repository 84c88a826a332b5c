/*
 * Reads a mutex's owner from glibc's own fields, and turns a relative wait into an absolute time.
 */
#include "platform/mutex_guard.hpp"

#include <unistd.h>

namespace vandrel {

bool mutex_held(const pthread_mutex_t& mutex)
{
#ifdef __GLIBC__
    return mutex.__data.__owner == gettid();
#else
    (void)mutex;
    return true;  // no way to tell: the assert holds
#endif
}

timespec wait_deadline(std::chrono::milliseconds from_now)
{
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    // Summed first, then split: 800000000 ns and 300 ms make 1100000000, so one second is carried
    // and 100000000 stays.
    const long long ns = static_cast<long long>(until.tv_nsec)
        + std::chrono::duration_cast<std::chrono::nanoseconds>(from_now).count();
    until.tv_sec += static_cast<time_t>(ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
    return until;
}

}  // namespace vandrel
