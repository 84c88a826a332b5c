/*
 * Tallies the messages table by UTC day of first sighting in one ordered pass, looking up each
 * row's id in the training ledger.
 */
#include "history/day_counts.hpp"

#include "common/category.hpp"

namespace vandrel {

std::optional<std::vector<DayCounts>> day_counts(sqlite3* db, const Ledger& ledger)
{
    Statement read(db,
                   "SELECT strftime('%Y-%m-%d', first_seen, 'unixepoch'), verdict, id "
                   "FROM messages ORDER BY first_seen, seq");
    if (!read)
        return std::nullopt;
    std::vector<DayCounts> days;
    while (read.step()) {
        std::string day = read.text(0);
        // Rows come sorted by first_seen, so those of one day are adjacent and comparing with the
        // last entry is enough.
        if (days.empty() || days.back().day != day)
            days.push_back({std::move(day)});
        DayCounts& counts = days.back();
        const std::string verdict = read.text(1);
        const Category category = category_from_reply(verdict);
        counts.verdicts[static_cast<std::size_t>(category)] += 1;
        if (const Lesson* lesson = ledger.find(read.text(2))) {
            counts.taught += 1;
            const bool agrees = (lesson->kind == LessonKind::spam && category == Category::SPAM)
                || (lesson->kind == LessonKind::ham && category == Category::NONSPAM);
            if (!agrees && category != Category::ERROR)
                counts.corrected += 1;
        }
    }
    // step() is false at the end and on an error alike; ok() tells them apart, so no partial tally
    // is returned.
    if (!read.ok())
        return std::nullopt;
    return days;
}

}  // namespace vandrel
