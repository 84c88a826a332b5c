// A row as the user left it: the lesson taught with its message, read from
// the training ledger, and where its filed copy lies now (a lesson moves
// it to the folder of its kind).
#pragma once

#include "history/ledger.hpp"
#include "history/message_query.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

struct RowLesson {
    std::optional<std::string> taught;  // "spam" or "ham"
    std::optional<std::string> copy;    // below the home; none when no copy is there now
};

// The row's lesson, and its copy now: where the ledger says the taught
// copy went (the one of the same file name, else the first there), else
// where it was filed; none when no such file is there any more (expired,
// or removed by the user).
RowLesson row_lesson(const MessageRow& row, const Lessons& lessons, const std::string& home);

// Whether `path` has the form of a filed copy's path below the home:
// Messages/, one of its category folders or none, and a plain file name.
// Only such paths are ever opened, or handed to a command.
bool is_copy_path(std::string_view path);

}  // namespace vandrel
