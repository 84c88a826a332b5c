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

// Whether copies filed before the history began may still be missing from
// it.
bool import_pending(sqlite3* db);

struct ImportCount {
    std::size_t imported = 0;  // copies recorded
    std::size_t failed = 0;    // copies that could not be read
    bool finished = false;     // every copy is in; false when stopped, or on failure
    bool elsewhere = false;    // another program is importing this home's copies
};

// Records the copies filed before the history began: the regular *.msg
// files of Messages/ and its three category folders last changed before
// then, in the order of their paths, in batches of import_batch. Each is a
// sighting at the time it was last changed, its verdict that of its folder
// (ERROR for Messages/ itself: a lesson shows through the ledger), with
// its digest, size and header; copies of one message make one row seen
// that many times. An import that was stopped (`stop` set, or the program
// ended) goes on after the last copy it recorded. Only one program imports
// a home at a time.
ImportCount import_filed_copies(sqlite3* db, const std::string& home,
                                const std::atomic<bool>* stop = nullptr);

}  // namespace vandrel
