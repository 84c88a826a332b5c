// The home's classifiers and the messages waiting for them. There is one
// classifier at first. One that announces the length of its answers (the
// bridge, see DESIGN.md) gets company when messages wait, up to `most` of
// them sharing the home's word lists, and each holds up to two messages:
// the next is handed to it while the daemon files and answers the last.
// Any other classifier runs alone and gets one message at a time. Only the
// pipe server's thread uses a pool.
#pragma once

#include "daemon/answer_reading.hpp"
#include "daemon/classifier_process.hpp"
#include "daemon/classifier_restart.hpp"
#include "daemon/collect_output.hpp"
#include "daemon/exchange.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <poll.h>
#include <span>
#include <string>
#include <vector>

namespace vandrel {

using PoolClock = std::chrono::steady_clock;

// One classifier of the pool and the messages it holds.
struct ClassifierSlot {
    ClassifierProcess process;
    // Handed to it in this order; the first is the one it answers now.
    std::deque<Exchange*> handed;
    std::unique_ptr<AnswerReading> answer;  // the first's, once it is read
    PoolClock::time_point quiet_since{};    // since then its output said nothing
};

struct ClassifierPool {
    std::string program_path;
    std::vector<std::string> arguments;  // argv, program_path first
    std::size_t most = 1;  // classifiers at most, for one that announces (KESSAD_CLASSIFIERS)
    CollectLimits limits{};

    // What the answers have shown of the classifier: until one announces
    // its length, it is served as one that does not; one that does not
    // where it could have is served so for good (until CYCLE).
    enum class Kind { unknown, announcing, plain };
    Kind kind = Kind::unknown;

    // slots[0] is always there and is restarted on its own, by `schedule`;
    // the others come when messages wait and go when their classifier ends.
    std::vector<std::unique_ptr<ClassifierSlot>> slots;
    RestartSchedule schedule;
    PoolClock::time_point next_growth{};

    // Not handed yet, oldest first; a null entry is a CYCLE, carried out
    // once everything before it is answered.
    std::deque<Exchange*> waiting;
    std::unique_ptr<char[]> buffer;  // where the classifiers' output is read
};

// Starts the first classifier with its service threads. False when it
// cannot be started.
bool pool_start(ClassifierPool* pool);

// A FILE exchange to classify, and a CYCLE: every classifier stopped and the
// first started again once what came before is answered.
void pool_add(ClassifierPool* pool, Exchange* exchange);
void pool_add_cycle(ClassifierPool* pool);

// Drops the exchanges of `client` that no classifier holds yet (marked
// done, ERROR): its connection has gone.
void pool_forget(ClassifierPool* pool, std::uint64_t client);

// Appends the classifiers' outputs to watch to *watched and returns how
// long the wait may last (ms, -1 for ever) before pool_advance is due.
int pool_watch(const ClassifierPool& pool, std::vector<pollfd>* watched, PoolClock::time_point now);

// After the wait: reads what the classifiers wrote (`watched` is what
// pool_watch appended, with its results), ends the answers whose time is
// up, restarts what is due and hands the waiting messages on. True when a
// message was handed on.
bool pool_advance(ClassifierPool* pool, std::span<const pollfd> watched, PoolClock::time_point now);

// True when no exchange waits or is held by a classifier.
bool pool_idle(const ClassifierPool& pool);

// Stops every classifier and its service threads.
void pool_stop(ClassifierPool* pool);

}  // namespace vandrel
