// The proxy's side of the classification daemon's channel: one exchange per
// retrieved message through two temporary files, and the last word at exit.
#pragma once

#include "common/category.hpp"
#include "common/fixed_text.hpp"
#include "platform/unique_fd.hpp"

#include <chrono>
#include <climits>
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

// What one client of the daemon keeps between its exchanges. Plain data and
// statically initialised mutexes only, so that the proxy's own client
// (daemon_client, module state) needs no destructor: relay threads may
// still use it while the program ends. Tests make clients of their own.
struct ClassifyClient {
    // The connected channel to the daemon, -1 while none. Set by start-up;
    // replaced when the daemon has to be started again.
    int daemon_pipe = -1;
    // One request and its reply at a time on the channel; held from the
    // sending of a request to the reading of its reply, nothing more.
    pthread_mutex_t exchange_lock = PTHREAD_MUTEX_INITIALIZER;
    // Guards the hand-over of the file names between the exchanges and
    // quit_daemon, and the replacing of daemon_pipe. Only ever held for
    // file-name work, never across the writing of a file or an exchange
    // with the daemon.
    pthread_mutex_t handover_lock = PTHREAD_MUTEX_INITIALIZER;
    FixedText<PATH_MAX> last_msg_path;     // the message file kept after the last exchange
    FixedText<PATH_MAX> pending_msg_path;  // the message file of the exchange under way
    FixedText<PATH_MAX> pending_bog_path;  // and its result file
    bool quitting = false;                 // quit_daemon has run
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
// for ERROR it is left closed. Safe to call from several threads at once;
// one exchange per client runs at a time.
Category classify_message(ClassifyClient* client, std::string_view answer, TaggedCopy* tagged);

// The same through daemon_client.
Category classify_message(std::string_view answer, TaggedCopy* tagged);

// Sends QUIT to the daemon, ends the channel and removes the last message
// file (retrying for a few seconds while it is in use). Afterwards the
// client classifies nothing more.
void quit_daemon(ClassifyClient* client);

// Exit handler: quit_daemon for daemon_client.
void quit_daemon();

}  // namespace vandrel
