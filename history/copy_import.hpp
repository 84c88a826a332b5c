// Bringing a home made before the history into it: the copies filed in
// Messages/ before the history began are recorded as sightings, so that
// nothing the user had is missing from the review page.
#pragma once

#include "history/sqlite_handle.hpp"

#include <atomic>
#include <cstddef>
#include <string>

namespace vandrel {

// Copies recorded per transaction: the daemon's own writes wait at most
// for one such batch.
inline constexpr std::size_t import_batch = 200;

// Lists for the import every copy the home's message folders hold now: the
// regular *.msg files of Messages/ and its three category folders. Called
// in the transaction that makes the history, before anything files into
// it, so that the import takes exactly the copies filed before the history
// began, whatever the clocks and file times say. False, with the reason in
// *why, on failure.
bool list_copies_to_import(sqlite3* db, const std::string& home, std::string* why);

// Whether copies filed before the history began may still be missing from
// it.
bool import_pending(sqlite3* db);

struct ImportCount {
    std::size_t imported = 0;  // copies recorded
    std::size_t held = 0;      // copies the history held already: left alone
    std::size_t failed = 0;    // copies that could not be read
    bool finished = false;     // every copy is in; false when stopped, or on failure
    bool elsewhere = false;    // another program is importing this home's copies
};

// Records the copies the import list holds, in the order of their paths,
// in batches of import_batch, each taken off the list as it is recorded.
// Each is a sighting at the time it was last changed, its verdict that of
// its folder (ERROR for Messages/ itself: a lesson shows through the
// ledger), with its digest, size and header; copies of one message make
// one row seen that many times. A copy whose message or path the daemon
// has recorded meanwhile is left out: the import never touches a row the
// daemon wrote. An import that was stopped (`stop` set, or the program
// ended) goes on with the copies still listed. Only one program imports a
// home at a time.
ImportCount import_filed_copies(sqlite3* db, const std::string& home,
                                const std::atomic<bool>* stop = nullptr);

}  // namespace vandrel
