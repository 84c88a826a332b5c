// The daemon's log: one timestamped line per call, committed to disk before
// the call returns; on a thread that holds its commits, by the log's own
// committer thread within held_commit_delay, in groups.
#pragma once

namespace vandrel {

enum class LogOpen {
    created,  // there was no log; an empty one was made
    existed,  // an existing log was opened; lines go to its end
    failed,   // no log: later lines are dropped
};

// Opens (creating it 0600 when missing, never truncating) the log file at
// `path` for appending; lines logged before this call, or after a failure,
// are dropped.
LogOpen log_open(const char* path);

// Formats one line "DD/MM/YYYY hh:mm:ss (pid:tid) " + the caller's text,
// cuts it after 4095 characters, ends it with CR LF, appends it to the log
// and commits it with fdatasync. Safe from any thread; lines never mix.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// From now on the lines this thread logs are written at once (every reader
// of the file sees them) and committed by the log's committer thread, in
// groups within held_commit_delay, while this thread goes on: the pipe
// server's exchanges do not wait for the disk. Without that thread (it
// cannot be started) they are committed at once, as everyone's.
void log_hold_commits_on_this_thread();

// Commits every line written so far now, or waits until it is.
void log_commit();

// Exit handler: commits and closes the log; nothing is written to it
// afterwards.
void log_close();

}  // namespace vandrel
