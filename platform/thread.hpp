// Threads with the programs' fixed stack size.
#pragma once

#include <cstddef>
#include <pthread.h>
#include <sys/types.h>

namespace vandrel {

// Every thread either program starts gets this stack unless it asks for
// more: the programs' threads do little, in plain code. Sanitizer builds
// need more and set their own.
#ifdef VANDREL_THREAD_STACK
inline constexpr std::size_t thread_stack = VANDREL_THREAD_STACK;
#else
inline constexpr std::size_t thread_stack = 32768;
#endif

using ThreadEntry = void (*)(void* arg);

// Starts entry(arg) on a new thread with a stack of `stack` bytes
// (thread_stack unless said). A detached thread is never joined; otherwise
// *id receives its id for pthread_join. Returns 0, or the error number when
// no thread was started.
int thread_start(ThreadEntry entry, void* arg, bool detached, pthread_t* id = nullptr,
                 std::size_t stack = 0);

// The kernel's id of the calling thread (as in /proc), for log lines; and
// of the process.
pid_t current_thread_id();
pid_t current_process_id();

}  // namespace vandrel
