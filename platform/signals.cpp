/*
 * Turns the ending signals into ordinary thread work: exit_waiter collects them with sigwait, so
 * exit_once runs outside any handler. The block must come before the waiter starts, because the
 * new thread inherits the mask and sigwait needs its signals blocked.
 */
#include "platform/signals.hpp"

#include "platform/exit_once.hpp"
#include "platform/thread.hpp"

#include <csignal>

namespace vandrel {

namespace {

// The mask and sigwait share this one set, so they cannot drift apart.
sigset_t exit_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    return set;
}

void exit_waiter(void*)
{
    sigset_t set = exit_signals();
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) == 0) {
            int status = exit_status_for_signal(signo);
            if (status != 0)
                exit_once(status);
        }
    }
}

}  // namespace

int exit_status_for_signal(int signo)
{
    switch (signo) {
    case SIGINT:
        return 1;
    case SIGQUIT:
        return 2;
    case SIGTERM:
        return 3;
    default:
        return 0;
    }
}

void signals_ignore_pipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

void signals_block_exit()
{
    sigset_t set = exit_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int signals_start_exit_waiter()
{
    return thread_start(exit_waiter, nullptr, true);
}

}  // namespace vandrel
