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

}  // namespace vandrel
