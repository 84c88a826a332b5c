// The proxy's side of the classification daemon's channel: one exchange per
// retrieved message through two temporary files, and the last word at exit.
#pragma once

#include "common/category.hpp"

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
// The connected channel to the daemon, -1 while none.
extern int daemon_pipe;

// Exit handler: takes counter_mutex for good, so that no message number is
// handed out while the program ends.
void counter_mutex_close();

// The temporary directory: the first of TEMP, TMP, TEMPDIR, TMPDIR that is
// set, else ".".
std::string temp_directory();

// The file stem of a message: "%03hu%05hu" of the run and message numbers.
std::string message_stem(std::uint16_t run, std::uint16_t message);

// The full path of `stem` + `extension` in `directory`: '/' is added unless
// the directory ends in one, and a relative result is made absolute from
// the current directory. Empty when the result would not fit in PATH_MAX.
std::string temp_file_path(std::string_view directory, std::string_view stem,
                           std::string_view extension);

// Classifies one collected RETR answer (the message's lines and the
// terminating line ".\r\n"). For SPAM, NONSPAM and UNSURE *replacement gets
// the daemon's tagged copy followed by ".\r\n"; for ERROR it is left empty.
// Safe to call from several threads at once; one exchange runs at a time.
Category classify_message(std::string_view message, std::string* replacement);

// Exit handler: sends QUIT to the daemon, closes the channel and removes
// the last message file (retrying for a few seconds while it is in use).
void quit_daemon();

}  // namespace vandrel
