/*
 * Writes sightings into the messages table through two statements prepared once and reused.
 * Inserting and updating are a single upsert keyed on the id, so no separate check can go stale
 * between the two. Each use resets its statement before and after, so no bindings carry over and
 * no finished read or write stays open on the connection.
 */
#include "history/sighting.hpp"

#include <string>

namespace vandrel {

namespace {

// The row of a sighting: new, or the one of its message updated. Only the
// daemon's rows are its own (`imported` 0); the import's statement adds
// nothing for a copy a row names, and leaves every row it did not make
// alone.
std::string record_sql(Recorder recorder)
{
    const bool daemon = recorder == Recorder::daemon;
    // The WHERE, even as a bare true, is needed: without it SQLite would take ON CONFLICT for the
    // ON of a join. In the update, plain column names mean the row as it was before. For a row
    // seen from 100 to 200, a sighting at 150 only raises the count and fills a missing copy or
    // account, with `imported` set again; one at 200 or later also brings its verdict and
    // spamicity.
    return std::string(R"sql(
INSERT INTO messages (id, first_seen, last_seen, seen, account, message_id, sender, subject,
                      date, size, verdict, spamicity, copy, imported)
SELECT ?1, ?2, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, )sql")
        + (daemon ? "0 WHERE true" : "1 WHERE NOT EXISTS (SELECT 1 FROM messages WHERE copy = ?11)")
        + R"sql(
ON CONFLICT (id) DO UPDATE SET
    seen = seen + 1,
    first_seen = min(first_seen, excluded.first_seen),
    last_seen = max(last_seen, excluded.last_seen),
    verdict = CASE WHEN excluded.last_seen >= last_seen THEN excluded.verdict ELSE verdict END,
    spamicity = CASE WHEN excluded.last_seen >= last_seen THEN excluded.spamicity
                     ELSE spamicity END,
    copy = coalesce(copy, excluded.copy),
    account = coalesce(account, excluded.account),
    imported = excluded.imported
)sql" + (daemon ? "" : "WHERE imported = 1");
}

}  // namespace

SightingWriter::SightingWriter(sqlite3* db, Recorder recorder)
    : db_(db), lookup_(db, "SELECT copy IS NOT NULL FROM messages WHERE id = ?1"),
      record_(db, record_sql(recorder))
{
}

Known SightingWriter::lookup(const std::string& id)
{
    lookup_.reset();
    lookup_.bind(1, std::string_view(id));
    Known known = Known::no;
    if (lookup_.step())
        known = lookup_.number(0) ? Known::with_copy : Known::without_copy;
    else if (!lookup_.ok())
        known = Known::unknown;
    // The answer is already taken, since reset also clears the step's result.
    lookup_.reset();
    return known;
}

bool SightingWriter::record(const Sighting& sighting, std::string* why)
{
    record_.reset();
    record_.bind(1, std::string_view(sighting.id));
    record_.bind(2, sighting.at);
    record_.bind(3, sighting.account);
    record_.bind(4, sighting.header.message_id);
    record_.bind(5, sighting.header.from);
    record_.bind(6, sighting.header.subject);
    record_.bind(7, sighting.header.date);
    record_.bind(8, sighting.size);
    record_.bind(9, category_word(sighting.verdict));
    record_.bind(10, sighting.spamicity);
    record_.bind(11, sighting.copy);
    record_.step();
    // The upsert returns no rows, so SQLITE_DONE is its only success.
    const bool done = record_.result() == SQLITE_DONE;
    if (why)
        *why = done ? "" : sqlite3_errmsg(db_);
    // An import whose copy is already named by a row finishes without changing anything: the
    // change count is 0 and the result false, with *why empty.
    const bool written = done && sqlite3_changes(db_) > 0;
    record_.reset();
    return written;
}

}  // namespace vandrel
