#include "history/history_db.hpp"

#include "history/copy_import.hpp"
#include "platform/file_system.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace vandrel {

namespace {

// The layout this code reads and writes (PRAGMA user_version).
constexpr int schema_version = 2;

// One row per distinct message, keyed by the SHA-256 of the message as
// filed. `seq` orders rows that arrived in the same second; the copy is
// the filed copy's path below the home, NULL when none could be filed;
// `imported` is 1 while the row holds only copies the import recorded.
// import_todo lists the copies filed before the history began that the
// import has still to record.
constexpr const char* schema = R"sql(
CREATE TABLE messages (
    seq INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL,
    seen INTEGER NOT NULL,
    account TEXT,
    message_id TEXT,
    sender TEXT,
    subject TEXT,
    date TEXT,
    size INTEGER NOT NULL,
    verdict TEXT NOT NULL CHECK (verdict IN ('SPAM', 'NONSPAM', 'UNSURE', 'ERROR')),
    spamicity REAL,
    copy TEXT,
    imported INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX messages_by_time ON messages (first_seen, seq);
CREATE INDEX messages_by_copy ON messages (copy);
CREATE TABLE import_todo (path TEXT PRIMARY KEY) WITHOUT ROWID;
)sql";

// The first layout to the second. The first kept the import's progress
// in history_meta and told the copies filed before the history from
// those filed since by their times, which a file system keeps coarser
// than the clock; its rows all count as the daemon's.
constexpr const char* from_layout_1 = R"sql(
ALTER TABLE messages ADD COLUMN imported INTEGER NOT NULL DEFAULT 0;
CREATE INDEX messages_by_copy ON messages (copy);
CREATE TABLE import_todo (path TEXT PRIMARY KEY) WITHOUT ROWID;
)sql";

int user_version(sqlite3* db)
{
    Statement read(db, "PRAGMA user_version");
    return read && read.step() ? static_cast<int>(read.number(0)) : -1;
}

// Whether a history of the first layout had not finished its import.
bool layout_1_importing(sqlite3* db)
{
    Statement read(db,
                   "SELECT count(*) FROM history_meta WHERE key = 'import_before'"
                   " AND NOT EXISTS (SELECT 1 FROM history_meta WHERE key = 'import_done')");
    return read && read.step() && read.number(0) > 0;
}

// Brings the tables to this layout: made new, with the copies the home
// holds now listed for the import, or turned from the first layout.
bool make_or_update(sqlite3* db, const std::string& home, int version, std::string* why)
{
    if (version == 0)
        return execute(db, schema, why) && list_copies_to_import(db, home, why);
    // version 1: an unfinished import lists every copy again; the import
    // leaves alone what the history holds.
    const bool importing = layout_1_importing(db);
    return execute(db, from_layout_1, why) && (!importing || list_copies_to_import(db, home, why))
        && execute(db, "DROP TABLE history_meta", why);
}

// Makes the tables in a new database, or brings an old one up to date,
// in one transaction: of two programs opening a new history at once, the
// second finds it made, and no copy is filed into a history whose import
// list is still being made.
bool make_tables(sqlite3* db, const std::string& home, std::string* why)
{
    if (!execute(db, "BEGIN IMMEDIATE", why))
        return false;
    const int version = user_version(db);
    bool done = true;
    if (version < 0) {
        *why = sqlite3_errmsg(db);
        done = false;
    } else if (version > schema_version) {
        *why = "it was made by a newer Vandrel (layout " + std::to_string(version) + ")";
        done = false;
    } else if (version < schema_version) {
        done = make_or_update(db, home, version, why)
            && execute(db,
                       ("PRAGMA user_version = " + std::to_string(schema_version) + ";").c_str(),
                       why);
    }
    if (!done) {
        execute(db, "ROLLBACK");
        return false;
    }
    return execute(db, "COMMIT", why);
}

}  // namespace

std::string history_path(const std::string& home)
{
    std::string path = home;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + history_file_name;
}

bool open_history(const std::string& home, HistoryDb* out, std::string* why)
{
    const std::string path = history_path(home);
    // Made here first when missing, so that it is the user's alone: SQLite
    // gives its journal and log files the database's own permissions. An
    // existing one is never opened here: closing a descriptor of it would
    // drop the locks this process's connections hold on it.
    UniqueFd made(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!made && errno != EEXIST) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    made.reset();
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *why = path + ": not a regular file";
        return false;
    }

    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) {
        *why = path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return false;
    }
    sqlite3_busy_timeout(db.get(), history_busy_ms);
    sqlite3_extended_result_codes(db.get(), 1);

    std::string network = network_file_system(home.c_str());
    const char* journal = network.empty()
        ? "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
        : "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;";
    std::string failed;
    if (!execute(db.get(), journal, &failed) || !make_tables(db.get(), home, &failed)) {
        *why = path + ": " + failed;
        return false;
    }
    out->db = std::move(db);
    out->network = std::move(network);
    return true;
}

}  // namespace vandrel
