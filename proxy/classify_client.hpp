// The proxy's side of the classification daemon's channel: one exchange per
// retrieved message through two temporary files, and the last word at exit.
#pragma once

#include "common/category.hpp"
#include "common/fixed_text.hpp"
#include "platform/unique_fd.hpp"

#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <string_view>

namespace vandrel {

// Set up by start-up before any relay thread runs. The message number is
// read and incremented only while counter_mutex is held.
extern std::uint16_t run_number;
extern std::uint16_t message_number;
extern pthread_mutex_t counter_mutex;

// A ticket's thread waits on the condition of its slot, so that a turn
// wakes the few that share it rather than every waiting connection.
inline constexpr std::size_t turn_slots = 64;

// Conditions in their static initial state, so that a client needs neither
// a constructor at run time nor a destructor.
constexpr std::array<pthread_cond_t, turn_slots> initial_turns()
{
    std::array<pthread_cond_t, turn_slots> turns{};
    const pthread_cond_t initial = PTHREAD_COND_INITIALIZER;
    turns.fill(initial);
    return turns;
}

// What one client of the daemon keeps between its exchanges. Plain data and
// statically initialised mutexes and conditions only, so that the proxy's
// own client (daemon_client, module state) needs no destructor: relay
// threads may still use it while the program ends. Tests make clients of
// their own.
struct ClassifyClient {
    // The connected channel to the daemon, -1 while none. Set by start-up;
    // replaced when the daemon has to be started again.
    int daemon_pipe = -1;
    // Requests go out on the channel as they come, several at a time; the
    // daemon answers them in the order sent, so each sender takes a ticket
    // and reads its reply when its turn comes, one reader at a time and
    // without the lock. Under exchange_lock: sending, the tickets, the
    // restart counts, and the channel's replacement, which only the thread
    // whose turn it is, or a sender while nobody reads, makes.
    pthread_mutex_t exchange_lock = PTHREAD_MUTEX_INITIALIZER;
    std::array<pthread_cond_t, turn_slots> turn_changed = initial_turns();
    std::uint64_t next_ticket = 0;
    std::uint64_t serving = 0;             // the ticket whose reply is read next
    std::uint64_t channel_generation = 0;  // grows with each channel put in place
    bool reading = false;                  // the serving ticket's thread reads
    // Broadcast as a reply is read: a sender waits on it while
    // max_requests_out requests are out.
    pthread_cond_t room_to_send = PTHREAD_COND_INITIALIZER;
    // Guards the hand-over of the file names between the exchanges and
    // quit_daemon, the count of requests in flight, and the replacing of
    // daemon_pipe. Only ever held for that bookkeeping, never across the
    // writing of a file or an exchange with the daemon.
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
    // Restarts of a daemon that ended or stopped answering, under
    // exchange_lock: how many failed in a row, and when the last began.
    int failed_restarts = 0;
    std::chrono::steady_clock::time_point last_restart{};
};

// The proxy's client of its daemon.
extern ClassifyClient daemon_client;

// Exit handler: takes counter_mutex for good, so that no message number is
// handed out while the program ends.
void counter_mutex_close();

// The temporary directory: the first of TEMP, TMP, TEMPDIR, TMPDIR that is
// set, else /tmp. The exchange files go into a private folder made in it.
std::string temp_directory();

// The file stem of a message: "%03hu%05hu" of the run and message numbers.
std::string message_stem(std::uint16_t run, std::uint16_t message);

// The full path of `stem` + `extension` in `directory`: '/' is added unless
// the directory ends in one, and a relative result is made absolute from
// the current directory. Empty when the result would not fit in PATH_MAX.
std::string temp_file_path(std::string_view directory, std::string_view stem,
                           std::string_view extension);

// The daemon's tagged copy of a message: its result file, open for reading
// (the name is already gone), and its size in bytes.
struct TaggedCopy {
    UniqueFd file;
    std::uint64_t size = 0;
};

// Why no message could be classified with its files in `folder` (a blank in
// its path, or a path too long for the daemon's requests); empty when none.
std::string exchange_folder_problem(const std::string& folder);

// Classifies one held-back answer in the exchange folder (ERROR while there
// is none) through `client`: its body as the server sent it, the
// terminating line included. The message file the daemon reads holds the
// message itself: the dot-stuffing taken off, the terminating line left
// out. For SPAM, NONSPAM and UNSURE *tagged gets the daemon's tagged copy;
// for ERROR it is left closed. Safe to call from several threads at once:
// their requests go out together, and the daemon answers them in order.
// `account` (account_text), when not empty, goes into the account file
// beside the message file (RRRNNNNN.acct, 0600), which goes with it.
Category classify_message(ClassifyClient* client, std::string_view answer, std::string_view account,
                          TaggedCopy* tagged);
Category classify_message(ClassifyClient* client, std::string_view answer, TaggedCopy* tagged);

// The same through daemon_client.
Category classify_message(std::string_view answer, std::string_view account, TaggedCopy* tagged);

// The account file's text: the server as -r and -p name it
// ("pop.example.org:995", "[2001:db8::1]:110") on its first line, the user
// name the client logged in with, when known, on its second.
std::string account_text(std::string_view server, std::string_view user);

// The account file of a message file: "RRRNNNNN.acct" for "RRRNNNNN.msg".
std::string account_path_for(const std::string& message_path);

// Sends QUIT to the daemon, ends the channel (waking the threads waiting
// for replies, which then remove their own files) and removes the last
// message file (retrying for a few seconds while it is in use); with
// requests in flight it first waits a moment for the daemon's end, so that
// no result file is written after the folder is gone. Afterwards the client
// classifies nothing more.
void quit_daemon(ClassifyClient* client);

// Exit handler: quit_daemon for daemon_client.
void quit_daemon();

}  // namespace vandrel
