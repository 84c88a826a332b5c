// Program files: whether one can be run, and finding one on PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// True for a regular file we may execute. A folder passes the access check
// too, but cannot be started, and must not hide a program further on.
bool is_program_file(const std::string& path);

// The first program file called `name` in the absolute folders of
// `search_path` (a PATH value) that is not the same file as `except` (a
// path, when not empty). Empty and relative entries, the current folder
// among them, are skipped: what runs must not depend on the folder we were
// started from. nullopt when there is none.
std::optional<std::string> find_on_path(std::string_view name, std::string_view search_path,
                                        const std::string& except = {});

}  // namespace vandrel
