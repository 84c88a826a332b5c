// The store: opening and making the history, and recording sightings.
#include "history/message_query.hpp"
#include "tests/history/history_fixture.hpp"

#include <filesystem>
#include <sys/stat.h>

namespace vandrel::test {
namespace {

std::string pragma(sqlite3* db, const char* name)
{
    Statement read(db, std::string("PRAGMA ") + name);
    return read && read.step() ? read.text(0) : "";
}

TEST(HistoryOpen, MakesTheDatabaseForTheUserAloneInWalMode)
{
    HistoryHome h;
    struct stat info {};
    ASSERT_EQ(stat((h.home / "history.db").c_str(), &info), 0);
    // The mask leaves only the permission bits; st_mode also carries the file type.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(pragma(h.db(), "journal_mode"), "wal");
    // SQLite keeps this setting per connection, unlike WAL mode, which is stored in the file. It
    // must therefore be read through the connection that open_history set up.
    EXPECT_EQ(pragma(h.db(), "synchronous"), "1");  // NORMAL
    EXPECT_EQ(h.store.network, "");

    // A second program opening it finds it made, rows and all.
    record(h.db(), sighting(digest_of('a'), 100, Category::SPAM));
    HistoryDb again;
    std::string why;
    // The first connection is still open here, so this also covers two at once. The added slash
    // shows that a home named with a trailing slash leads to the same database.
    ASSERT_TRUE(open_history(h.home.path() + "/", &again, &why)) << why;
    EXPECT_TRUE(find_message(again.db.get(), digest_of('a')).has_value());
}

TEST(HistoryOpen, RefusesWhatIsNoHistoryOfOurs)
{
    struct Row {
        const char* name;
        std::string content;  // of history.db; empty: a newer layout
        const char* reason;
    };
    const Row rows[] = {
        {"NotADatabase", std::string(4096, 'x'), "file is not a database"},
        {"NewerLayout", "", "made by a newer Vandrel"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir home;
        // The newer layout has to be a real SQLite database, so it is built here instead of being
        // written as bytes. Its user_version of 9 is what marks it as newer.
        if (row.content.empty()) {
            sqlite3* raw = nullptr;
            sqlite3_open((home / "history.db").c_str(), &raw);
            Database db(raw);
            execute(db.get(), "CREATE TABLE t (x); PRAGMA user_version = 9;");
        } else {
            write_file(home / "history.db", row.content);
        }
        HistoryDb store;
        std::string why;
        EXPECT_FALSE(open_history(home.path(), &store, &why));
        // Only a part of the message is compared, so the text around the reason may change freely.
        EXPECT_NE(why.find(row.reason), std::string::npos) << why;
    }
    TempDir home;
    // A directory in the place of the file cannot be opened as a database. Only the refusal is
    // checked, not its wording.
    std::filesystem::create_directory(home / "history.db");
    HistoryDb store;
    std::string why;
    EXPECT_FALSE(open_history(home.path(), &store, &why));
}

TEST(HistorySighting, AFirstSightingMakesARowWithEveryField)
{
    HistoryHome h;
    SightingWriter writer(h.db());
    const std::string id = digest_of('b');
    // The same writer is asked again at the end of the test, so its answer must follow its own
    // write and go from no to with_copy.
    EXPECT_EQ(writer.lookup(id), Known::no);
    Sighting s = sighting(id, 1748852103, Category::UNSURE, "Grüße <b>", "Jörg <j@example.org>");
    s.account = "reader@pop.example.org:995";
    // Differs from the 0.01 that the fixture gives any verdict but SPAM, so the check below proves
    // that the given value was stored.
    s.spamicity = 0.5;
    std::string why;
    ASSERT_TRUE(writer.record(s, &why)) << why;

    auto row = find_message(h.db(), id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->first_seen, 1748852103);
    EXPECT_EQ(row->last_seen, 1748852103);
    EXPECT_EQ(row->seen, 1);
    EXPECT_EQ(row->account, "reader@pop.example.org:995");
    // Markup is stored as it came.
    EXPECT_EQ(row->subject, "Grüße <b>");
    EXPECT_EQ(row->from, "Jörg <j@example.org>");
    EXPECT_EQ(row->message_id, s.header.message_id);
    EXPECT_EQ(row->date, s.header.date);
    EXPECT_EQ(row->size, 1234);
    EXPECT_EQ(row->verdict, "UNSURE");
    EXPECT_EQ(row->spamicity, 0.5);
    EXPECT_EQ(row->copy, "Messages/UNSURE/bbbbbbbb.msg");
    EXPECT_EQ(writer.lookup(id), Known::with_copy);
}

TEST(HistorySighting, ASecondSightingUpdatesTheOneRow)
{
    HistoryHome h;
    const std::string id = digest_of('c');
    Sighting first = sighting(id, 1000, Category::UNSURE);
    first.account.reset();
    // Each call to record makes a new SightingWriter, so the merging of sightings has to rest on
    // the stored row and not on anything a writer remembers.
    record(h.db(), first);

    // Seen again later, judged anew (the filter learnt meanwhile), from an
    // account known now, with no copy filed this time.
    Sighting again = sighting(id, 2000, Category::SPAM, "another subject");
    again.account = "reader@pop.example.org:110";
    again.copy.reset();
    record(h.db(), again);

    auto row = find_message(h.db(), id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->first_seen, 1000);
    EXPECT_EQ(row->last_seen, 2000);
    EXPECT_EQ(row->seen, 2);
    EXPECT_EQ(row->verdict, "SPAM");
    EXPECT_EQ(row->spamicity, 0.99);
    EXPECT_EQ(row->copy, "Messages/UNSURE/cccccccc.msg");  // the first copy stays
    EXPECT_EQ(row->account, "reader@pop.example.org:110");
    // The header fields stay those of the first sighting, although the second brought another
    // subject.
    EXPECT_EQ(row->subject, "a subject");

    // An older sighting (a copy imported later) moves the first sighting
    // back but leaves the latest verdict.
    record(h.db(), sighting(id, 500, Category::NONSPAM));
    // The row is read again because the earlier result is a copy taken before this sighting. Over
    // times 1000, 2000 and 500, first_seen ends as the smallest, last_seen as the largest, and
    // seen counts all three whatever their order.
    row = find_message(h.db(), id);
    EXPECT_EQ(row->first_seen, 500);
    EXPECT_EQ(row->last_seen, 2000);
    EXPECT_EQ(row->seen, 3);
    EXPECT_EQ(row->verdict, "SPAM");

    Statement count(h.db(), "SELECT count(*) FROM messages");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.number(0), 1);
}

TEST(HistorySighting, ARowWithoutACopyTakesTheNextOne)
{
    HistoryHome h;
    SightingWriter writer(h.db());
    const std::string id = digest_of('d');
    Sighting unfiled = sighting(id, 10, Category::NONSPAM);
    unfiled.copy.reset();  // the folder was read-only, say
    std::string why;
    ASSERT_TRUE(writer.record(unfiled, &why)) << why;
    // A row without a copy has its own answer, distinct from both a new message and a filed one,
    // so a caller can tell that a copy is still wanted.
    EXPECT_EQ(writer.lookup(id), Known::without_copy);
    ASSERT_TRUE(writer.record(sighting(id, 20, Category::NONSPAM), &why)) << why;
    EXPECT_EQ(writer.lookup(id), Known::with_copy);
    // The path comes from the second sighting, as the first had none to keep. The eight d's are
    // the start of the digest, which the fixture uses as the file name.
    EXPECT_EQ(find_message(h.db(), id)->copy, "Messages/NONSPAM/dddddddd.msg");
}

TEST(HistorySighting, AHistoryThatCannotBeReadIsUnknownNotNew)
{
    HistoryHome h;
    SightingWriter writer(h.db());
    // The writer has to be ready before the table is renamed, so that the failure meets lookup and
    // record and not the making of the writer.
    ASSERT_TRUE(writer.ready());
    // Its table gone from under it (a damaged or foreign database): the
    // daemon must not take the message for a new one, nor the row for
    // written.
    std::string why;
    ASSERT_TRUE(execute(h.db(), "ALTER TABLE messages RENAME TO gone", &why)) << why;
    EXPECT_EQ(writer.lookup(digest_of('e')), Known::unknown);
    EXPECT_FALSE(writer.record(sighting(digest_of('e'), 1, Category::SPAM), &why));
    EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace vandrel::test
