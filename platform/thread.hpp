// Threads with the programs' fixed stack size.
#pragma once

#include <cstddef>
#include <pthread.h>
#include <sys/types.h>

namespace vandrel {

using ThreadEntry = void (*)(void* arg);

// Starts entry(arg) on a new thread with a stack of `stack` bytes
// (thread_stack unless said). A detached thread is never joined; otherwise
// *id receives its id for pthread_join. Returns 0, or the error number when
// no thread was started.
int thread_start(ThreadEntry entry, void* arg, bool detached, pthread_t* id = nullptr,
                 std::size_t stack = 0);

// The kernel's id of the calling thread (as in /proc), for log lines.
pid_t current_thread_id();

}  // namespace vandrel
