// What the proxy keeps, between its exchanges, as a client of its daemon:
// the channel, the turns in which replies are read, the restarts of a
// daemon that went away, and the files handed between the exchanges and
// the end. The rule of its two locks, for every file that uses them:
//
// - exchange_lock guards the sending of requests, the turns (ChannelTurns),
//   the restarts (DaemonRestarts) and putting a new channel in place. A
//   sender holds it while it sends and while it waits for its turn; only
//   the thread whose turn it is lets go of it, for the reading of its reply
//   alone (reply_turns.cpp).
// - handover_lock guards the file names handed over, the counts of requests
//   in flight and of files being written, `quitting`, and daemon_pipe's
//   value. It is held for that bookkeeping only, never across the writing
//   of a file or an exchange; where both are needed it is taken inside
//   exchange_lock, never the other way round.
// - A proxy has several channels (DaemonChannels), each a ClassifyClient
//   with locks of its own; a thread holds the locks of one channel at a
//   time. The starts they share (DaemonStarts, with the restart counts
//   that are then the proxy's) are locked inside a channel's
//   exchange_lock and outside its handover_lock.
//
// Plain data and statically initialised mutexes and conditions only, so
// that the proxy's own channels (daemon_channels, module state) need no
// destructor: relay threads may still use them while the program ends.
// Tests make clients of their own.
#pragma once

#include "common/fixed_text.hpp"
#include "common/limits.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace vandrel {

// A ticket's thread waits on the condition of its slot, so that a turn
// wakes the few that share it rather than every waiting connection.
inline constexpr std::size_t turn_slots = 64;
static_assert(turn_slots >= max_requests_out, "every ticket out has a slot of its own");

// Conditions in their static initial state, so that a client needs neither
// a constructor at run time nor a destructor.
constexpr std::array<pthread_cond_t, turn_slots> initial_turns()
{
    std::array<pthread_cond_t, turn_slots> turns{};
    const pthread_cond_t initial = PTHREAD_COND_INITIALIZER;
    turns.fill(initial);
    return turns;
}

// A reply the reader of one turn took for a later ticket, kept for that
// ticket's thread.
struct HeldReply {
    std::uint64_t ticket = 0;
    bool held = false;
    std::size_t length = 0;
    char text[max_request];
};

// Requests go out on the channel as they come, several at a time; the
// daemon answers them in the order sent, so each sender takes a ticket and
// reads its reply when its turn comes, one reader at a time. The reader
// takes the replies that have come for the tickets after its own as well
// and keeps each in its ticket's slot (at most turn_slots are out), so
// that their threads go on at once rather than one after another.
struct ChannelTurns {
    std::array<pthread_cond_t, turn_slots> turn_changed = initial_turns();
    std::array<HeldReply, turn_slots> held{};
    std::uint64_t next_ticket = 0;
    std::uint64_t serving = 0;     // the ticket whose reply is read next
    std::uint64_t generation = 0;  // grows with each channel put in place
    bool reading = false;          // the serving ticket's thread reads
    // Broadcast as a reply is read: a sender waits on it while
    // max_requests_out requests are out.
    pthread_cond_t room_to_send = PTHREAD_COND_INITIALIZER;
};

// Restarts of a daemon that ended or stopped answering: how many failed in
// a row, and when the last began.
struct DaemonRestarts {
    int failed = 0;
    std::chrono::steady_clock::time_point last{};
};

// The daemon's starts, shared by the channels of one proxy: the first
// channel that finds the daemon gone or stuck starts it again; the others,
// opened to the daemon before that start, only connect to the new one.
// The restarts that failed in a row are the proxy's, whichever channels
// tried them. Its lock is taken inside a channel's exchange_lock, never
// the other way.
struct DaemonStarts {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Restarts so far: changed under `lock`, read without it before each
    // message, so that the channels' senders do not meet on the lock.
    std::atomic<std::uint64_t> count{0};
    DaemonRestarts restarts;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

struct ClassifyClient {
    // The connected channel to the daemon, -1 while none. Set by start-up;
    // replaced when the daemon has to be started again, which only the
    // thread whose turn it is, or a sender while nobody reads, does.
    int daemon_pipe = -1;
    pthread_mutex_t exchange_lock = PTHREAD_MUTEX_INITIALIZER;
    ChannelTurns turns;
    DaemonRestarts restarts;  // a client alone; channels share starts->restarts

    pthread_mutex_t handover_lock = PTHREAD_MUTEX_INITIALIZER;
    FixedText<PATH_MAX> last_msg_path;  // the message file kept after the last exchange
    // Requests about to be sent or sent whose replies are not read yet: a
    // daemon still working on one is waited for before the files go.
    int in_flight = 0;
    bool quitting = false;  // quit_daemon has run
    // Message files being written, outside every lock; quit_daemon waits
    // for them, so that the exchange folder's removal finds them.
    int writers = 0;
    pthread_cond_t writers_done = PTHREAD_COND_INITIALIZER;

    // How long the daemon may take over a message, before its size
    // (VANDREL_REPLY_MS); set by start-up.
    std::chrono::milliseconds reply_time = vandrel::reply_time;
    // The starts this channel shares with the proxy's other channels (none
    // for a client alone), and the start it was opened to.
    DaemonStarts* starts = nullptr;
    std::uint64_t opened_to = 0;
    // Messages of connections that chose this channel and are not done
    // with it yet: the next one goes to the channel with the fewest.
    std::atomic<int> users{0};
};
static_assert(std::atomic<int>::is_always_lock_free);

// A proxy's daemon_channel_count channels (common/limits.hpp), each with
// its own turns, restarts and last message file.
struct DaemonChannels {
    std::array<ClassifyClient, daemon_channel_count> channels;
    DaemonStarts starts;
};

// The proxy's channels to its daemon.
extern DaemonChannels daemon_channels;

}  // namespace vandrel
