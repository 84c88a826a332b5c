// Recording a message in the history as it is filed: a new row for a
// message seen the first time, the same row updated for one seen again.
#pragma once

#include "common/category.hpp"
#include "history/header_summary.hpp"
#include "history/sqlite_handle.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vandrel {

// One sighting of a message.
struct Sighting {
    std::string id;       // the digest of the message as filed
    std::int64_t at = 0;  // when, in seconds since 1970 (UTC)
    std::optional<std::string> account;
    HeaderSummary header;
    std::int64_t size = 0;
    Category verdict = Category::ERROR;
    std::optional<double> spamicity;
    // The filed copy's path below the home; none when no copy was filed
    // this time.
    std::optional<std::string> copy;
};

// What the history holds of a message before it is filed.
enum class Known {
    no,            // never seen: its copy is filed
    with_copy,     // seen before, its copy filed then: none is filed now
    without_copy,  // seen before, but no copy could be filed then
    unknown,       // the history could not be read: the copy is filed
};

// Who records: the daemon as it files, or the import of the copies filed
// before the history began.
enum class Recorder { daemon, import };

// The statements of one recorder's writes, prepared once for its
// connection.
class SightingWriter {
public:
    explicit SightingWriter(sqlite3* db, Recorder recorder = Recorder::daemon);
    bool ready() const { return lookup_ && record_; }

    Known lookup(const std::string& id);

    // One statement: a new row for a message never seen, else its row's
    // last sighting, count, verdict and spamicity (those of the later
    // sighting), and a copy or account where it had none. A sighting
    // older than the row's first moves its first sighting back.
    // The daemon's sighting makes the row its own. The import's adds only
    // what the history does not hold: no row when one names its copy
    // already, and it updates only a row that holds nothing but imported
    // copies, never one the daemon has written (copies of one message
    // fetched several times make one row seen that many times).
    // True when a row was written or updated, false when nothing was
    // (*why empty) or on failure (*why holds SQLite's message).
    bool record(const Sighting& sighting, std::string* why);

private:
    sqlite3* db_;
    Statement lookup_;
    Statement record_;
};

}  // namespace vandrel
