// The proxy's side of the classification daemon's channel: one exchange per
// retrieved message through two temporary files (exchange_files.hpp), its
// request sent and its reply read in turn (reply_turns.hpp), a daemon gone
// started again (daemon_restart.hpp); the last word at exit is
// daemon_quit.hpp's.
#pragma once

#include "common/category.hpp"
#include "proxy/daemon_client.hpp"
#include "proxy/exchange_files.hpp"

#include <cstdint>
#include <pthread.h>
#include <span>
#include <string>
#include <string_view>

namespace vandrel {

// Set up by start-up before any relay thread runs. The message number is
// read and incremented only while counter_mutex is held. The exchange
// folder is new with each run, so a message's file names are new in it
// until the message number comes round again (message_names_repeat, set
// then): only from then on can a file of an earlier message stand where
// the next is to go.
extern std::uint16_t run_number;
extern std::uint16_t message_number;
extern bool message_names_repeat;
extern pthread_mutex_t counter_mutex;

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

// The channel of `channels` that the fewest connections are using now (the
// first of those), for the next message.
ClassifyClient* least_used_channel(std::span<ClassifyClient> channels);

// The same through the least used of `channels`, or of daemon_channels.
Category classify_message(std::span<ClassifyClient> channels, std::string_view answer,
                          std::string_view account, TaggedCopy* tagged);
Category classify_message(std::string_view answer, std::string_view account, TaggedCopy* tagged);

}  // namespace vandrel
