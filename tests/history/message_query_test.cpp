// The queries of the review page and its API, and the counts by day.
#include "common/training_ledger.hpp"
#include "history/day_counts.hpp"
#include "history/message_query.hpp"
#include "tests/history/history_fixture.hpp"

#include <vector>

namespace vandrel::test {
namespace {

// Ten messages: ids '0'..'9', first seen at 100 + 10 * i, except that 7
// and 8 share one second (8 recorded last), with verdicts in turn and
// subjects that a search can tell apart.
MessageFilter filter(std::optional<std::string> verdict = std::nullopt, std::string text = "",
                     std::optional<std::string> before = std::nullopt,
                     int limit = default_page_rows)
{
    MessageFilter f;
    f.verdict = std::move(verdict);
    f.text = std::move(text);
    // This is the id of a message, not a time: the page starts with the row that follows it in
    // newest-first order.
    f.before = std::move(before);
    f.limit = limit;
    return f;
}

// The test framework builds a new fixture object for each test, so every test starts from its own
// history of the same ten messages.
class Queries : public testing::Test {
protected:
    void SetUp() override
    {
        const Category turn[] = {Category::SPAM, Category::NONSPAM, Category::UNSURE,
                                 Category::ERROR};
        for (int i = 0; i < 10; ++i) {
            const char digit = static_cast<char>('0' + i);
            // Message 7 falls at 100 + 70 = 170, so 8 is given 170 as well instead of 180. Time
            // alone can't order these two, which is what the paging row within one second relies
            // on.
            std::int64_t at = i == 8 ? 170 : 100 + 10 * i;
            std::string subject = "number " + std::to_string(i);
            // The percent sign and the underscore are wildcards in an SQL LIKE pattern; this one
            // subject holds both, so a search that treats them as wildcards finds too many rows.
            if (i == 3)
                subject = "100% off_sale";
            // Capitals here let a lower-case search prove that case is ignored. The word also
            // occurs in the sender of message 5, so "offer" must find both 5 and 4.
            if (i == 4)
                subject = "LOUD Offer";
            record(h.db(),
                   sighting(digest_of(digit), at, turn[i % 4], subject,
                            i == 5 ? "offers@spam.example" : "friend@example.org"));
        }
    }

    std::vector<std::string> ids(const MessagePage& page)
    {
        // The first character is enough to tell the ten ids apart and keeps the expected lists
        // short.
        std::vector<std::string> out;
        for (const MessageRow& row : page.rows)
            out.push_back(row.id.substr(0, 1));
        return out;
    }

    HistoryHome h;
};

TEST_F(Queries, NewestFirstFilteredPagedAndCounted)
{
    struct Row {
        const char* name;
        MessageFilter filter;
        std::vector<std::string> ids;
        // Counts what the verdict and text match, whatever before and limit cut away: the page
        // before the oldest message is empty, yet its total is 10.
        std::int64_t total;
    };
    // With before at 8 and a limit of 2, the page is 7, which shares the second 170 with 8, and
    // then 6. With NONSPAM the matches are 9, 5 and 1; before at 9 leaves 5 and 1, while the total
    // stays 3.
    const Row rows[] = {
        {"All", filter(), {"9", "8", "7", "6", "5", "4", "3", "2", "1", "0"}, 10},
        {"Limit", filter({}, "", {}, 3), {"9", "8", "7"}, 10},
        {"BeforeWithinOneSecond", filter({}, "", digest_of('8'), 2), {"7", "6"}, 10},
        {"BeforeTheOldest", filter({}, "", digest_of('0')), {}, 10},
        {"Verdict", filter("SPAM"), {"8", "4", "0"}, 3},
        {"VerdictAndBefore", filter("NONSPAM", "", digest_of('9')), {"5", "1"}, 3},
        {"TextInSubjectAnyCase", filter({}, "loud offer"), {"4"}, 1},
        {"TextInSender", filter({}, "spam.example"), {"5"}, 1},
        {"TextInEither", filter({}, "offer"), {"5", "4"}, 2},
        {"PercentIsLiteral", filter({}, "100%"), {"3"}, 1},
        {"UnderscoreIsLiteral", filter({}, "f_s"), {"3"}, 1},
        {"WildcardsMatchNothingElse", filter({}, "%"), {"3"}, 1},
        {"NothingMatches", filter({}, "nowhere"), {}, 0},
        {"VerdictWithoutRows", filter("BOGUS"), {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MessagePage page;
        ASSERT_EQ(list_messages(h.db(), row.filter, &page), QueryResult::ok);
        EXPECT_EQ(ids(page), row.ids);
        EXPECT_EQ(page.total, row.total);
    }
}

// An id the history does not hold gets its own result, so a caller can tell it from the empty page
// behind the oldest message, which is ok.
TEST_F(Queries, AnUnknownBeforeIsSaidSo)
{
    MessagePage page;
    EXPECT_EQ(list_messages(h.db(), filter({}, "", digest_of('f')), &page),
              QueryResult::unknown_before);
    EXPECT_TRUE(page.rows.empty());
}

TEST_F(Queries, OneRowAndTheCountsPerVerdict)
{
    EXPECT_EQ(find_message(h.db(), digest_of('5'))->subject, "number 5");
    EXPECT_FALSE(find_message(h.db(), digest_of('f')));
    auto counts = verdict_counts(h.db());
    ASSERT_TRUE(counts);
    // SPAM 0 4 8, NONSPAM 1 5 9, UNSURE 2 6, ERROR 3 7.
    EXPECT_EQ(*counts, (std::array<std::int64_t, 4>{3, 3, 2, 2}));
}

// Lessons are matched to messages by id and counted on the day of the message. A lesson counts as
// corrected when it differs from a verdict of SPAM, NONSPAM or UNSURE.
TEST(DayCounts, MessagesPerDayByVerdictWithTheirLessons)
{
    HistoryHome h;
    const std::int64_t day = 86400;
    const std::int64_t june_2 = 1748822400;  // 2025-06-02T00:00:00Z
    record(h.db(), sighting(digest_of('1'), june_2 + 5, Category::SPAM));
    // The last second of June 2; the next message comes one second later and must already count
    // for June 3.
    record(h.db(), sighting(digest_of('2'), june_2 + day - 1, Category::UNSURE));
    record(h.db(), sighting(digest_of('3'), june_2 + day, Category::NONSPAM));
    record(h.db(), sighting(digest_of('4'), june_2 + day + 7, Category::SPAM));
    record(h.db(), sighting(digest_of('5'), june_2 + 3 * day, Category::ERROR));
    Ledger ledger;
    // The first character of each line picks the digest and the rest, with its leading space,
    // follows it: "4 ham" becomes the digest of 4 and " ham".
    for (const char* line : {"1 spam",  // agrees: taught, not corrected
                             "2 spam",  // an Unsure taught: corrected
                             "4 ham",   // corrected
                             "5 spam",  // no verdict to correct
                             "9 ham"})  // no message of the history
        ASSERT_TRUE(ledger.apply_text(digest_of(line[0]) + std::string(line + 1)));

    auto days = day_counts(h.db(), ledger);
    ASSERT_TRUE(days);
    // Five messages fall on three days, and the lesson for 9 adds no day because no message
    // carries that id.
    ASSERT_EQ(days->size(), 3u);
    EXPECT_EQ((*days)[0].day, "2025-06-02");
    // The slots stand for SPAM, NONSPAM, UNSURE and ERROR in that order, so June 2 has one SPAM
    // and one UNSURE.
    EXPECT_EQ((*days)[0].verdicts, (std::array<std::int64_t, 4>{1, 0, 1, 0}));
    EXPECT_EQ((*days)[0].taught, 2);
    EXPECT_EQ((*days)[0].corrected, 1);
    EXPECT_EQ((*days)[1].day, "2025-06-03");
    EXPECT_EQ((*days)[1].verdicts, (std::array<std::int64_t, 4>{1, 1, 0, 0}));
    EXPECT_EQ((*days)[1].taught, 1);
    EXPECT_EQ((*days)[1].corrected, 1);
    EXPECT_EQ((*days)[2].day, "2025-06-05");  // days without mail are left out
    EXPECT_EQ((*days)[2].verdicts, (std::array<std::int64_t, 4>{0, 0, 0, 1}));
    // Message 5 was taught but had ended in ERROR, so it raises taught and leaves corrected at 0.
    EXPECT_EQ((*days)[2].taught, 1);
    EXPECT_EQ((*days)[2].corrected, 0);
}

}  // namespace
}  // namespace vandrel::test
