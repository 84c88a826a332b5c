// A home made before the history: its filed copies are brought in.
#include "common/message_digest.hpp"
#include "history/copy_import.hpp"
#include "history/message_query.hpp"
#include "history/row_lesson.hpp"
#include "platform/unique_fd.hpp"
#include "tests/history/history_fixture.hpp"

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>

namespace vandrel::test {
namespace {

std::string message(const std::string& subject)
{
    return "From: someone@example.org\r\nSubject: " + subject + "\r\n\r\nbody of " + subject
        + "\r\n";
}

std::string digest(const std::string& content)
{
    MessageDigest d;
    d.add(content);
    return d.hex();
}

// A home as an earlier Vandrel left it; its history is opened by open().
struct OldHome {
    TempDir home;
    HistoryDb store;

    OldHome()
    {
        for (const char* folder :
             {"Messages/SPAM", "Messages/NONSPAM", "Messages/UNSURE", "Bogofilter"})
            std::filesystem::create_directories(home / folder);
    }
    // A filed copy last changed at `when` (seconds since 1970).
    void file(const std::string& path, const std::string& content, std::time_t when = 1000000)
    {
        write_file(home / path, content);
        timespec times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, (home / path).c_str(), times, 0), 0) << path;
    }
    sqlite3* open()
    {
        std::string why;
        EXPECT_TRUE(open_history(home.path(), &store, &why)) << why;
        return store.db.get();
    }
    std::int64_t rows()
    {
        Statement count(store.db.get(), "SELECT count(*) FROM messages");
        return count.step() ? count.number(0) : -1;
    }
};

TEST(CopyImport, EveryCopyFiledBeforeIsRecordedOnce)
{
    OldHome old;
    old.file("Messages/SPAM/00100001.msg", message("spam one"), 1000);
    old.file("Messages/NONSPAM/00100002.msg", message("ham one"), 2000);
    old.file("Messages/UNSURE/00100003.msg", message("unsure one"), 3000);
    old.file("Messages/00100004.msg", message("failed one"), 4000);
    // One message fetched twice in keep mode: two copies.
    old.file("Messages/SPAM/00200001.msg", message("twice"), 5000);
    old.file("Messages/UNSURE/00300001.msg", message("twice"), 6000);
    // Taught: moved to the folder of its lesson, named in the ledger.
    old.file("Messages/SPAM/00100005.msg", message("taught"), 7000);
    write_file(old.home / "Bogofilter/vandrel-trained",
               digest(message("taught")) + " spam Messages/SPAM/00100005.msg\n");
    // None of these is a copy.
    old.file("Messages/SPAM/.copy-AbCdEf", message("half made"), 1000);
    old.file("Messages/SPAM/notes.txt", message("not a copy"), 1000);
    std::filesystem::create_directory(old.home / "Messages/SPAM/folder.msg");
    std::filesystem::create_symlink(old.home / "Messages/SPAM/00100001.msg",
                                    old.home / "Messages/SPAM/link.msg");

    sqlite3* db = old.open();
    EXPECT_TRUE(import_pending(db));
    ImportCount count = import_filed_copies(db, old.home.path());
    EXPECT_TRUE(count.finished);
    EXPECT_EQ(count.imported, 7u);
    EXPECT_EQ(count.failed, 0u);
    EXPECT_FALSE(import_pending(db));
    EXPECT_EQ(old.rows(), 6);

    struct Row {
        const char* subject;
        const char* verdict;
        std::int64_t first, last, seen;
        const char* copy;
    };
    const Row rows[] = {
        {"spam one", "SPAM", 1000, 1000, 1, "Messages/SPAM/00100001.msg"},
        {"ham one", "NONSPAM", 2000, 2000, 1, "Messages/NONSPAM/00100002.msg"},
        {"unsure one", "UNSURE", 3000, 3000, 1, "Messages/UNSURE/00100003.msg"},
        {"failed one", "ERROR", 4000, 4000, 1, "Messages/00100004.msg"},
        {"twice", "UNSURE", 5000, 6000, 2, "Messages/SPAM/00200001.msg"},
        {"taught", "SPAM", 7000, 7000, 1, "Messages/SPAM/00100005.msg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.subject);
        auto found = find_message(db, digest(message(row.subject)));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->subject, row.subject);
        EXPECT_EQ(found->from, "someone@example.org");
        EXPECT_EQ(found->verdict, row.verdict);
        EXPECT_EQ(found->first_seen, row.first);
        EXPECT_EQ(found->last_seen, row.last);
        EXPECT_EQ(found->seen, row.seen);
        EXPECT_EQ(found->copy, row.copy);
        EXPECT_EQ(found->size, static_cast<std::int64_t>(message(row.subject).size()));
        EXPECT_FALSE(found->spamicity);
        EXPECT_FALSE(found->account);
    }
    // The taught copy shows its lesson.
    Ledger ledger;
    ASSERT_TRUE(read_ledger(ledger_path_in(old.home.path()), &ledger));
    EXPECT_EQ(
        row_lesson(*find_message(db, digest(message("taught"))), ledger, old.home.path()).taught,
        "spam");

    // Done once: the next start imports nothing again.
    count = import_filed_copies(db, old.home.path());
    EXPECT_TRUE(count.finished);
    EXPECT_EQ(count.imported, 0u);
    EXPECT_EQ(old.rows(), 6);
}

TEST(CopyImport, CopiesFiledSinceTheHistoryBeganAreItsOwn)
{
    OldHome old;
    old.file("Messages/SPAM/00100001.msg", message("before"), 1000);
    sqlite3* db = old.open();
    // Filed (and recorded) by the daemon after the history was made, with a
    // time older than the history's: a file system keeps coarser times than
    // the clock, and clocks are set back.
    old.file("Messages/SPAM/00100002.msg", message("after"), 1000);
    ImportCount count = import_filed_copies(db, old.home.path());
    EXPECT_EQ(count.imported, 1u);
    EXPECT_TRUE(find_message(db, digest(message("before"))));
    EXPECT_FALSE(find_message(db, digest(message("after"))));
}

// What the import of a copy filed before the history began meets when the
// daemon has been filing meanwhile (the import runs beside it).
TEST(CopyImport, TheImportNeverTouchesARowTheDaemonWrote)
{
    struct Case {
        const char* name;
        // Before the import: rows the import recorded of the first copies,
        // then the daemon's sighting.
        std::vector<std::string> imported_before;
        const char* daemon_saw;   // the subject of the message it saw
        const char* daemon_copy;  // the copy it filed then, or null
        std::int64_t rows, seen;  // after the import, for "twice"
        const char* verdict;      // of the row of `daemon_saw`
        std::size_t imported, held;
    };
    const Case cases[] = {
        // The daemon saw the message of an old copy before the import came
        // to it, and filed a copy of its own: its row stays as it wrote it.
        {"SameMessage", {}, "twice", "Messages/NONSPAM/00900001.msg", 1, 1, "NONSPAM", 0, 2},
        // The import recorded the first copy, then the daemon saw the
        // message (and filed nothing): the second copy leaves the row alone.
        {"AfterTheFirstCopy",
         {"Messages/SPAM/00200001.msg"},
         "twice",
         nullptr,
         1,
         2,
         "NONSPAM",
         0,
         1},
        // A row of the daemon names a listed copy's path (the name taken
        // again after a lesson moved the first away): nothing is added.
        {"SamePath", {}, "other", "Messages/SPAM/00200001.msg", 2, 1, "NONSPAM", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OldHome old;
        old.file("Messages/SPAM/00200001.msg", message("twice"), 5000);
        old.file("Messages/UNSURE/00300001.msg", message("twice"), 6000);
        sqlite3* db = old.open();
        SightingWriter importer(db, Recorder::import);
        for (const std::string& path : c.imported_before) {
            Sighting s = sighting(digest(message("twice")), 5000, Category::SPAM);
            s.copy = path;
            ASSERT_TRUE(importer.record(s, nullptr));
            Statement done(db, "DELETE FROM import_todo WHERE path = ?1");
            done.bind(1, std::string_view(path));
            done.step();
        }
        Sighting live = sighting(digest(message(c.daemon_saw)), 9000, Category::NONSPAM);
        live.copy = c.daemon_copy ? std::optional<std::string>(c.daemon_copy) : std::nullopt;
        record(db, live);

        ImportCount count = import_filed_copies(db, old.home.path());
        EXPECT_TRUE(count.finished);
        EXPECT_EQ(count.imported, c.imported);
        EXPECT_EQ(count.held, c.held);
        EXPECT_EQ(old.rows(), c.rows);
        auto daemons = find_message(db, live.id);
        ASSERT_TRUE(daemons);
        EXPECT_EQ(daemons->verdict, c.verdict);
        EXPECT_EQ(daemons->spamicity, 0.01);
        EXPECT_EQ(daemons->last_seen, 9000);
        EXPECT_EQ(daemons->copy, c.imported_before.empty() ? live.copy : c.imported_before[0]);
        auto twice = find_message(db, digest(message("twice")));
        ASSERT_TRUE(twice);
        EXPECT_EQ(twice->seen, c.seen);
    }
}

TEST(CopyImport, AnImportCutShortGoesOnWithTheCopiesStillListed)
{
    OldHome old;
    for (int i = 0; i < 5; ++i)
        old.file("Messages/NONSPAM/0010000" + std::to_string(i) + ".msg",
                 message("number " + std::to_string(i)));
    sqlite3* db = old.open();
    // As an import stopped after its first batch leaves it.
    SightingWriter importer(db, Recorder::import);
    for (int i = 0; i < 2; ++i) {
        Sighting s =
            sighting(digest(message("number " + std::to_string(i))), 1000000, Category::NONSPAM);
        s.copy = "Messages/NONSPAM/0010000" + std::to_string(i) + ".msg";
        ASSERT_TRUE(importer.record(s, nullptr));
    }
    ASSERT_TRUE(execute(db,
                        "DELETE FROM import_todo WHERE path <= "
                        "'Messages/NONSPAM/00100001.msg'"));
    std::atomic<bool> stop{true};
    EXPECT_FALSE(import_filed_copies(db, old.home.path(), &stop).finished);
    EXPECT_TRUE(import_pending(db));

    ImportCount count = import_filed_copies(db, old.home.path());
    EXPECT_TRUE(count.finished);
    EXPECT_EQ(count.imported, 3u);
    EXPECT_EQ(old.rows(), 5);
    EXPECT_EQ(find_message(db, digest(message("number 1")))->seen, 1);
    EXPECT_FALSE(import_pending(db));
}

// A history of the first layout, which told the copies to import by their
// times: it is brought up to date, its rows kept as the daemon's.
TEST(CopyImport, AHistoryOfTheFirstLayoutImportsWhatItHoldsNot)
{
    for (bool finished : {false, true}) {
        SCOPED_TRACE(finished ? "ImportFinished" : "ImportUnfinished");
        OldHome old;
        old.file("Messages/SPAM/00100001.msg", message("recorded"), 1000);
        old.file("Messages/SPAM/00100002.msg", message("missing"), 2000);
        {
            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open((old.home / "history.db").c_str(), &raw), SQLITE_OK);
            Database layout_1(raw);
            ASSERT_TRUE(execute(layout_1.get(), R"sql(
CREATE TABLE messages (seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE,
    first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL, seen INTEGER NOT NULL,
    account TEXT, message_id TEXT, sender TEXT, subject TEXT, date TEXT,
    size INTEGER NOT NULL, verdict TEXT NOT NULL, spamicity REAL, copy TEXT);
CREATE INDEX messages_by_time ON messages (first_seen, seq);
CREATE TABLE history_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
INSERT INTO history_meta VALUES ('import_before', '3000000000000');
PRAGMA user_version = 1;
)sql"));
            Statement row(layout_1.get(),
                          "INSERT INTO messages (id, first_seen, last_seen, seen, size, "
                          "verdict, spamicity, copy) VALUES (?1, 1000, 1000, 1, 10, 'NONSPAM', "
                          "0.25, 'Messages/SPAM/00100001.msg')");
            row.bind(1, std::string_view(digest(message("recorded"))));
            ASSERT_FALSE(row.step());
            if (finished) {
                ASSERT_TRUE(execute(layout_1.get(),
                                    "INSERT INTO history_meta VALUES ('import_done', '1')"));
            }
        }
        sqlite3* db = old.open();
        EXPECT_EQ(import_pending(db), !finished);
        ImportCount count = import_filed_copies(db, old.home.path());
        EXPECT_TRUE(count.finished);
        EXPECT_EQ(count.imported, finished ? 0u : 1u);
        EXPECT_EQ(old.rows(), finished ? 1 : 2);
        auto kept = find_message(db, digest(message("recorded")));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->seen, 1);
        EXPECT_EQ(kept->spamicity, 0.25);
    }
}

TEST(CopyImport, OneImporterAtATime)
{
    OldHome old;
    old.file("Messages/SPAM/00100001.msg", message("one"));
    sqlite3* db = old.open();
    UniqueFd held(open((old.home / "Messages").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);
    ImportCount count = import_filed_copies(db, old.home.path());
    EXPECT_TRUE(count.elsewhere);
    EXPECT_EQ(count.imported, 0u);
    EXPECT_TRUE(import_pending(db));
    held.reset();
    EXPECT_TRUE(import_filed_copies(db, old.home.path()).finished);
    EXPECT_EQ(old.rows(), 1);
}

}  // namespace
}  // namespace vandrel::test
