// Reading the history as the review page and its API show it: rows newest
// first, filtered and paged, one row by its id, and the counts per verdict.
#pragma once

#include "history/sqlite_handle.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vandrel {

// One row, as stored.
struct MessageRow {
    std::string id;
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
    std::int64_t seen = 0;
    std::optional<std::string> account;
    std::optional<std::string> message_id;
    std::optional<std::string> from;
    std::optional<std::string> subject;
    std::optional<std::string> date;
    std::int64_t size = 0;
    std::string verdict;  // SPAM, NONSPAM, UNSURE or ERROR
    std::optional<double> spamicity;
    std::optional<std::string> copy;  // as filed, below the home
};

// The bounds of one page of rows.
inline constexpr int default_page_rows = 50;
inline constexpr int most_page_rows = 1000;
// The longest search text taken, in bytes.
inline constexpr std::size_t longest_search = 200;

struct MessageFilter {
    std::optional<std::string> verdict;  // only rows of this verdict
    std::string text;                    // in the sender or subject (ASCII letter case ignored)
    std::optional<std::string> before;   // only rows older than this row's id
    int limit = default_page_rows;       // 1 to most_page_rows
};

struct MessagePage {
    std::vector<MessageRow> rows;  // newest first (first seen, then arrival)
    std::int64_t total = 0;        // the rows matching verdict and text, on any page
};

enum class QueryResult { ok, unknown_before, failed };

// One page of rows. The newest come first: by their first sighting, and
// of one second by the order they were recorded in. unknown_before when
// `before` names no row.
QueryResult list_messages(sqlite3* db, const MessageFilter& filter, MessagePage* page);

// The row of `id`, or nullopt when there is none (or on failure).
std::optional<MessageRow> find_message(sqlite3* db, const std::string& id);

// How many rows there are of each verdict, in the order of Category.
std::optional<std::array<std::int64_t, 4>> verdict_counts(sqlite3* db);

}  // namespace vandrel
