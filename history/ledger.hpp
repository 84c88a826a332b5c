// The training ledger, Bogofilter/vandrel-trained: the one record of what
// the user taught. vandrel-train writes it; the history reads its lessons
// from it (whether a message was taught, and where a taught copy lies now).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace vandrel {

struct Lesson {
    std::string kind;                 // "spam" or "ham"
    std::vector<std::string> copies;  // where its taught copies lie, below the home
};

// Lessons by the digest of the message taught.
using Lessons = std::unordered_map<std::string, Lesson>;

// The ledger's path in `home` (with or without a trailing '/').
std::string ledger_path(const std::string& home);

// Every lesson of the ledger at `path`: lines of a digest, "spam" or "ham",
// and the copy's path when it was taught from a filed copy. Lines of any
// other form, and overlong ones, are skipped; a missing ledger holds none.
Lessons read_ledger(const std::string& path);

}  // namespace vandrel
