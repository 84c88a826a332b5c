/*
 * Restarts the classifier under a growing pause: a restart counts a try and stamps its time, and
 * restart_due derives from both when the next may begin. classifier_ready checks that moment
 * before it calls classifier_restart, which stops the old child, then launches a new one. A launch
 * that works leaves the count alone, so a child that starts but never answers still meets longer
 * pauses.
 */
#include "daemon/classifier_restart.hpp"

#include "daemon/log.hpp"
#include "platform/child_wait.hpp"
#include "platform/sleep.hpp"

#include <algorithm>
#include <csignal>

namespace vandrel {

namespace {

constexpr auto first_pause = std::chrono::milliseconds(100);
constexpr auto longest_pause = std::chrono::seconds(10);

}  // namespace

std::chrono::milliseconds restart_pause(int tries)
{
    if (tries <= 0)
        return std::chrono::milliseconds(0);
    std::chrono::milliseconds pause = first_pause;
    // Tries 1, 4 and 8 give 100, 800 and 12800 ms, the last cut to 10 s below. Stopping at the
    // limit keeps a large count from overflowing.
    for (int i = 1; i < tries && pause < longest_pause; ++i)
        pause *= 2;
    return std::min<std::chrono::milliseconds>(pause, longest_pause);
}

RestartClock::time_point restart_due(const RestartSchedule& schedule)
{
    return schedule.last_try + restart_pause(schedule.tries);
}

void restart_succeeded(RestartSchedule* schedule)
{
    schedule->tries = 0;
}

bool classifier_launch(ClassifierProcess* process)
{
    if (classifier_start(process) < 0)
        return false;
    if (classifier_watch(process))
        return true;
    // No waiter thread runs here, so this wait has no rival for the child. A reaped pid may be
    // reused, hence it is cleared.
    kill(process->pid, SIGKILL);
    (void)wait_for_child(process->pid, -1);
    process->pid = -1;
    return false;
}

bool classifier_restart(ClassifierProcess* process, RestartSchedule* schedule, const char* reason)
{
    ++schedule->tries;
    schedule->last_try = RestartClock::now();
    log_printf("Restarting bogofilter (try %d) - %s", schedule->tries, reason);
    classifier_stop(process);
    if (classifier_launch(process)) {
        log_printf("bogofilter restarted - pid=%d", static_cast<int>(process->pid));
        return true;
    }
    auto next = restart_pause(schedule->tries);
    log_printf("bogofilter could not be restarted - next try in %lld ms",
               static_cast<long long>(next.count()));
    return false;
}

bool classifier_ready(ClassifierProcess* process, RestartSchedule* schedule,
                      std::chrono::milliseconds wait_limit)
{
    if (classifier_running(process))
        return true;
    auto due = restart_due(*schedule);
    auto now = RestartClock::now();
    // With three tries made, the last 150 ms ago, the next is due in 250 ms: a limit of 200 ms
    // gives up.
    if (due > now + wait_limit)
        return false;
    if (due > now)
        sleep_ms(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
    return classifier_restart(process, schedule, "it is not running");
}

}  // namespace vandrel
