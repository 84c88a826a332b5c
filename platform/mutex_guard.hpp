// Holding a pthread mutex for a scope. The programs' module-level locks are
// pthread mutexes initialised statically: they need no destructor, so they
// stay usable while exit() runs and other threads still take them.
#pragma once

#include <chrono>
#include <ctime>
#include <pthread.h>

namespace vandrel {

class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~MutexGuard() { pthread_mutex_unlock(&mutex_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    pthread_mutex_t& mutex_;
};

// Lets go, for a scope, of a mutex the thread holds, and takes it back at
// the scope's end: a wait that must not hold the lock, inside code that
// does, without a hand-paired unlock and lock.
class MutexRelease {
public:
    explicit MutexRelease(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_unlock(&mutex_); }
    ~MutexRelease() { pthread_mutex_lock(&mutex_); }
    MutexRelease(const MutexRelease&) = delete;
    MutexRelease& operator=(const MutexRelease&) = delete;

private:
    pthread_mutex_t& mutex_;
};

// True when the calling thread holds `mutex`, for asserts: the C library
// keeps the owner's thread id in every kind of mutex it offers.
bool mutex_held(const pthread_mutex_t& mutex);

// The time `from_now` ahead, as pthread_cond_timedwait takes it for the
// statically initialised conditions (on the realtime clock).
timespec wait_deadline(std::chrono::milliseconds from_now);

}  // namespace vandrel
