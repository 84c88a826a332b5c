/*
 * Builds the SELECT statements that read the messages table and turns their results into rows, a
 * total or counts. The column list and row_of form a pair, as do matching, which writes the
 * conditions, and bind_matching, which fills them in; a change to one half needs the same change
 * in the other. list_messages runs its reads inside one transaction, so a total and its rows agree
 * even while another program writes.
 */
#include "history/message_query.hpp"

#include "common/category.hpp"

#include <string_view>

namespace vandrel {

namespace {

constexpr std::string_view columns =
    "SELECT id, first_seen, last_seen, seen, account, message_id, sender, subject, date, size, "
    "verdict, spamicity, copy FROM messages";

// Columns are read by position, so the numbers here follow the order of the names in `columns`.
MessageRow row_of(const Statement& read)
{
    MessageRow row;
    row.id = read.text(0);
    row.first_seen = read.number(1);
    row.last_seen = read.number(2);
    row.seen = read.number(3);
    row.account = read.optional_text(4);
    row.message_id = read.optional_text(5);
    row.from = read.optional_text(6);
    row.subject = read.optional_text(7);
    row.date = read.optional_text(8);
    row.size = read.number(9);
    row.verdict = read.text(10);
    row.spamicity = read.optional_real(11);
    row.copy = read.optional_text(12);
    return row;
}

// The text as a LIKE pattern that matches it anywhere, its own % and _
// and the escape character taken literally.
std::string anywhere(std::string_view text)
{
    // The search text 50%_a becomes %50\%\_a%, where only the outer two signs are wildcards.
    std::string pattern = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

// The conditions of the verdict and the text: parameters ?1 and ?2.
std::string matching(const MessageFilter& filter)
{
    // WHERE 1 holds for every row, so each further condition, here or in list_messages, can simply
    // be added with AND.
    std::string where = " WHERE 1";
    if (filter.verdict)
        where += " AND verdict = ?1";
    if (!filter.text.empty())
        where += " AND (sender LIKE ?2 ESCAPE '\\' OR subject LIKE ?2 ESCAPE '\\')";
    return where;
}

void bind_matching(Statement& statement, const MessageFilter& filter)
{
    if (filter.verdict)
        statement.bind(1, std::string_view(*filter.verdict));
    if (!filter.text.empty())
        statement.bind(2, std::string_view(anywhere(filter.text)));
}

}  // namespace

QueryResult list_messages(sqlite3* db, const MessageFilter& filter, MessagePage* page)
{
    page->rows.clear();
    page->total = 0;
    // Both reads see the same state of the history.
    if (!execute(db, "BEGIN"))
        return QueryResult::failed;
    // Ends the transaction on every way out. It is declared before the statements, which are
    // therefore finalised first and no longer reading when COMMIT runs.
    struct End {
        sqlite3* db;
        ~End() { execute(db, "COMMIT"); }
    } end{db};

    std::optional<std::pair<std::int64_t, std::int64_t>> cursor;
    if (filter.before) {
        Statement place(db, "SELECT first_seen, seq FROM messages WHERE id = ?1");
        if (!place)
            return QueryResult::failed;
        place.bind(1, std::string_view(*filter.before));
        // No row without an error means that the id is unknown; a failed read is reported
        // separately.
        if (!place.step())
            return place.ok() ? QueryResult::unknown_before : QueryResult::failed;
        cursor = {place.number(0), place.number(1)};
    }

    const std::string where = matching(filter);
    Statement count(db, "SELECT count(*) FROM messages" + where);
    if (!count)
        return QueryResult::failed;
    bind_matching(count, filter);
    if (!count.step())
        return QueryResult::failed;
    // Counted without the cursor, so the total does not shrink from page to page.
    page->total = count.number(0);

    std::string sql = std::string(columns) + where;
    // The sequence number settles ties within one second: after a row at second 100 with seq 7,
    // the page goes on with the rows of second 100 below seq 7, then those of earlier seconds. The
    // ORDER BY must use the same two keys, or pages would repeat or miss rows.
    if (cursor)
        sql += " AND (first_seen < ?3 OR (first_seen = ?3 AND seq < ?4))";
    sql += " ORDER BY first_seen DESC, seq DESC LIMIT ?5";
    Statement read(db, sql);
    if (!read)
        return QueryResult::failed;
    bind_matching(read, filter);
    if (cursor) {
        read.bind(3, cursor->first);
        read.bind(4, cursor->second);
    }
    read.bind(5, static_cast<std::int64_t>(filter.limit));
    while (read.step())
        page->rows.push_back(row_of(read));
    // On a failure midway the page may already hold some rows, so the result must be checked
    // before they are used.
    return read.ok() ? QueryResult::ok : QueryResult::failed;
}

std::optional<MessageRow> find_message(sqlite3* db, const std::string& id)
{
    Statement read(db, std::string(columns) + " WHERE id = ?1");
    if (!read)
        return std::nullopt;
    read.bind(1, std::string_view(id));
    if (!read.step())
        return std::nullopt;
    return row_of(read);
}

std::optional<std::array<std::int64_t, 4>> verdict_counts(sqlite3* db)
{
    Statement read(db, "SELECT verdict, count(*) FROM messages GROUP BY verdict");
    if (!read)
        return std::nullopt;
    // A verdict without rows yields no group and keeps its zero here. A stored word that matches
    // no category is left out of the counts.
    std::array<std::int64_t, 4> counts{};
    while (read.step()) {
        const std::string word = read.text(0);
        for (int c = 0; c < static_cast<int>(category_count); ++c) {
            if (word == category_word(static_cast<Category>(c)))
                counts[static_cast<std::size_t>(c)] = read.number(1);
        }
    }
    if (!read.ok())
        return std::nullopt;
    return counts;
}

}  // namespace vandrel
