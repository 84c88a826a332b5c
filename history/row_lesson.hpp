// A row as the user left it: the lesson taught with its message, read from
// the training ledger, and where its filed copy lies now (a lesson moves
// it to the folder of its kind).
#pragma once

#include "common/training_ledger.hpp"
#include "history/message_query.hpp"

#include <optional>
#include <string>

namespace vandrel {

struct RowLesson {
    std::optional<std::string> taught;  // "spam" or "ham"
    std::optional<std::string> copy;    // below the home; none when no copy is there now
};

// The training ledger's path in `home` (with or without a trailing '/').
std::string ledger_path_in(const std::string& home);

// The row's lesson, and its copy now: where the ledger says the taught
// copy went (the one of the same file name, else the first there), else
// where it was filed; none when no such file is there any more (expired,
// or removed by the user). Only names of filed copies (is_copy_name) are
// ever looked at.
RowLesson row_lesson(const MessageRow& row, const Ledger& ledger, const std::string& home);

}  // namespace vandrel
