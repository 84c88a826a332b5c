// The copies the daemon files under HOME/Messages, as the training
// command finds and moves them.
#pragma once

#include "common/training_ledger.hpp"

#include <string>

namespace vandrel {

// The name below `home` ("Messages/SPAM/00300012.msg") of the file at
// `path` when it is a copy filed under home/Messages (in Messages/ itself
// or one of its category folders); empty otherwise. A path that no longer
// exists is named by the folder it names.
std::string filed_name(const std::string& home, const std::string& path);

// The folder below Messages/ that copies of `kind` belong in.
std::string_view folder_of(LessonKind kind);

struct Moved {
    std::string name;  // the new name below the home; empty when in place already
    std::string path;  // the new full path
    std::string problem;
};

// Moves the filed copy `path` into the folder of `kind`. A name taken there
// is never replaced: the copy gets the next free one, "-1", "-2", ... put
// before its extension, as the daemon's filing does.
Moved move_into_place(const std::string& home, const std::string& path, LessonKind kind);

}  // namespace vandrel
