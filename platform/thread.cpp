#include "platform/thread.hpp"

#include <climits>
#include <memory>
#include <type_traits>
#include <unistd.h>

namespace vandrel {

namespace {

struct Start {
    ThreadEntry entry;
    void* arg;
};

void* trampoline(void* raw)
{
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    start->entry(start->arg);
    return nullptr;
}

}  // namespace

int thread_start(ThreadEntry entry, void* arg, bool detached, pthread_t* id, std::size_t stack)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    const auto min_stack = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    if (stack == 0)
        stack = thread_stack;
    if (stack < min_stack)
        stack = min_stack;
    rc = pthread_attr_setstacksize(&attr, stack);
    if (rc == 0 && detached)
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0) {
        auto start = std::make_unique<Start>(Start{entry, arg});
        pthread_t thread;
        rc = pthread_create(&thread, &attr, trampoline, start.get());
        if (rc == 0) {
            start.release();  // the new thread owns it now
            if (id)
                *id = thread;
        }
    }
    pthread_attr_destroy(&attr);
    return rc;
}

pid_t current_thread_id()
{
    // Asked for every log line: a thread keeps its id, so the system is
    // asked once. (Our children exec at once and never ask.)
    thread_local pid_t id = gettid();
    return id;
}

pid_t current_process_id()
{
    static const pid_t id = getpid();
    static_assert(std::is_trivially_destructible_v<pid_t>);
    return id;
}

}  // namespace vandrel
