// A history in a fresh home for a test, and the sightings tests record.
#pragma once

#include "history/history_db.hpp"
#include "history/sighting.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vandrel::test {

struct HistoryHome {
    TempDir home;
    HistoryDb store;

    HistoryHome()
    {
        std::string why;
        EXPECT_TRUE(open_history(home.path(), &store, &why)) << why;
    }
    sqlite3* db() const { return store.db.get(); }
};

// A digest of the right form made of one repeated hexadecimal digit.
inline std::string digest_of(char digit)
{
    return std::string(64, digit);
}

// A sighting of the message `id` at `at` with the subject and sender given.
inline Sighting sighting(const std::string& id, std::int64_t at, Category verdict,
                         const std::string& subject = "a subject",
                         const std::string& from = "a@example.org")
{
    Sighting s;
    s.id = id;
    s.at = at;
    s.header.subject = subject;
    s.header.from = from;
    s.header.message_id = id.substr(0, 8) + "@example.org";
    s.header.date = "Mon, 02 Jun 2025 10:15:03 +0200";
    s.size = 1234;
    s.verdict = verdict;
    s.spamicity = verdict == Category::SPAM ? 0.99 : 0.01;
    s.copy = "Messages/" + std::string(category_word(verdict)) + "/" + id.substr(0, 8) + ".msg";
    return s;
}

// Records one sighting; fails the test when that fails.
inline void record(sqlite3* db, const Sighting& s)
{
    SightingWriter writer(db);
    ASSERT_TRUE(writer.ready()) << sqlite3_errmsg(db);
    std::string why;
    ASSERT_TRUE(writer.record(s, &why)) << why;
}

}  // namespace vandrel::test
