// Teaching from the review page: the one teaching path, the library
// vandrel-train runs too, which learns each message, keeps it among the
// lessons, records it in the ledger and moves its filed copy to the folder
// of its kind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

struct TeachOutcome {
    bool done = false;
    std::string message;  // what went wrong, for the user; empty when done
};

// Teaches the filed copies `copies` (names below `home` of the form
// is_copy_name checks) as `kind` ("spam" or "ham"), all at once, with the
// real bogofilter `bogofilter`.
TeachOutcome teach_copies(const std::string& home, const std::string& bogofilter,
                          std::string_view kind, const std::vector<std::string>& copies);

}  // namespace vandrel
