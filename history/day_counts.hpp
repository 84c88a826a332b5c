// The history by day: what the statistics show.
#pragma once

#include "common/training_ledger.hpp"
#include "history/sqlite_handle.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vandrel {

struct DayCounts {
    std::string day;                         // "YYYY-MM-DD", in UTC
    std::array<std::int64_t, 4> verdicts{};  // messages first seen that day, by Category
    std::int64_t taught = 0;                 // of those, how many were taught
    std::int64_t corrected = 0;              // taught as the other kind than the verdict said
};

// Every day a message was first seen on, oldest first, with its lessons
// from `ledger`. A lesson corrects a verdict unless it says the same
// (spam for SPAM, ham for NONSPAM): an Unsure one taught counts as
// corrected; one that could not be classified (ERROR) had no verdict to
// correct.
std::optional<std::vector<DayCounts>> day_counts(sqlite3* db, const Ledger& ledger);

}  // namespace vandrel
