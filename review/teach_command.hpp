// Teaching from the review page: the same path as vandrel-train, through
// the home's vandrel-train itself, which learns each message, moves its
// filed copy to the folder of its kind and writes the ledger.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

struct TeachOutcome {
    bool done = false;
    std::string message;  // what went wrong, for the user; empty when done
};

// Teaches the filed copies `copies` (paths below `home`, of the form
// is_copy_path checks) as `kind` ("spam" or "ham") with the training
// command `program`, in one run.
TeachOutcome teach_copies(const std::string& program, const std::string& home,
                          std::string_view kind, const std::vector<std::string>& copies);

}  // namespace vandrel
