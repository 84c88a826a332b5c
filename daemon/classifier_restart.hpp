// Bringing the classifier back by itself when it has ended or stopped
// answering, with a growing pause between tries so that a classifier that
// cannot run is not started over and over.
#pragma once

#include "daemon/classifier_process.hpp"

#include <chrono>

namespace vandrel {

using RestartClock = std::chrono::steady_clock;

struct RestartSchedule {
    // Tries since the classifier last answered an exchange.
    int tries = 0;
    RestartClock::time_point last_try{};
};

// The pause after `tries` tries before the next one: none before the
// first, then 100 ms, doubled for each further try, at most 10 s.
std::chrono::milliseconds restart_pause(int tries);

// When the next try may come.
RestartClock::time_point restart_due(const RestartSchedule& schedule);

// An exchange was answered by a running classifier: the next trouble is
// tried again at once.
void restart_succeeded(RestartSchedule* schedule);

// Stops what is left of the classifier and starts it again with its
// service threads, logging "Restarting bogofilter (try %d) - %s" with
// `reason` and then the outcome. True when it runs again.
bool classifier_restart(ClassifierProcess* process, RestartSchedule* schedule, const char* reason);

// Starts the classifier with its watching threads; when the threads cannot
// be had, the child is ended again at once (nobody would reap it or read
// its errors). False when it is not running.
bool classifier_launch(ClassifierProcess* process);

// Before an exchange: true when the classifier runs. When it does not, it
// is restarted if a try is due within `wait_limit` (waiting for that
// moment first); otherwise the request is not worth the wait and false is
// returned at once.
bool classifier_ready(ClassifierProcess* process, RestartSchedule* schedule,
                      std::chrono::milliseconds wait_limit);

}  // namespace vandrel
