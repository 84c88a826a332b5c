// Giving a file a name only when no file has it yet.
#pragma once

#include <string>

namespace vandrel {

// Renames `from` to `to` unless `to` exists. 0, or the error (EEXIST when
// the name is taken).
int rename_without_replacing(const std::string& from, const std::string& to);

}  // namespace vandrel
