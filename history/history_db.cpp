#include "history/history_db.hpp"

#include "platform/file_system.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace vandrel {

namespace {

// The layout this code reads and writes (PRAGMA user_version).
constexpr int schema_version = 1;

// One row per distinct message, keyed by the SHA-256 of the message as
// filed. `seq` orders rows that arrived in the same second; the copy is
// the filed copy's path below the home, NULL when none could be filed.
// history_meta holds the import of copies filed before the history began.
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
    copy TEXT
);
CREATE INDEX messages_by_time ON messages (first_seen, seq);
CREATE TABLE history_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
) WITHOUT ROWID;
)sql";

std::int64_t now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int user_version(sqlite3* db)
{
    Statement read(db, "PRAGMA user_version");
    return read && read.step() ? static_cast<int>(read.number(0)) : -1;
}

// Makes the tables in a new database, or brings an old one up to date,
// in one transaction: of two programs opening a new history at once, the
// second finds it made.
bool make_tables(sqlite3* db, std::string* why)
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
    } else if (version == 0) {
        // The copies filed before now are the import's; later ones are
        // recorded as they are filed.
        std::string sql = std::string(schema)
            + "INSERT INTO history_meta VALUES ('import_before', '" + std::to_string(now_ns())
            + "');\nPRAGMA user_version = " + std::to_string(schema_version) + ";";
        done = execute(db, sql.c_str(), why);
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
    if (!execute(db.get(), journal, &failed) || !make_tables(db.get(), &failed)) {
        *why = path + ": " + failed;
        return false;
    }
    out->db = std::move(db);
    out->network = std::move(network);
    return true;
}

}  // namespace vandrel
