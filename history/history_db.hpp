// The verdict history of one home: a SQLite database, HOME/history.db, one
// row per distinct message the daemon filed. Opened by the daemon, which
// writes it as it files, and by vandrel-review, which reads it.
#pragma once

#include "history/sqlite_handle.hpp"

#include <string>

namespace vandrel {

// The database's name in the home folder.
inline constexpr const char* history_file_name = "history.db";

// How long a statement waits for another program's transaction to end
// before it fails. Writers hold theirs for a few milliseconds.
inline constexpr int history_busy_ms = 5000;

struct HistoryDb {
    Database db;
    // The network file system the home lies on ("NFS", ...), empty for a
    // local one. On such a home the history keeps a rollback journal:
    // SQLite's write-ahead log needs shared memory that only a local file
    // system gives all its programs.
    std::string network;
};

// The history's path: `home` (with or without a trailing '/') and the name.
std::string history_path(const std::string& home);

// Opens the home's history for reading and writing, making it (0600) with
// its tables when it is missing, and bringing one of an older layout up to
// date. On a local file system it is in WAL mode, so that a reader never
// waits for the writer, with synchronous=NORMAL (a commit is durable at the
// next checkpoint; a crash of the machine may lose the last ones, never
// the database). Returns false with the reason in *why.
bool open_history(const std::string& home, HistoryDb* out, std::string* why);

}  // namespace vandrel
