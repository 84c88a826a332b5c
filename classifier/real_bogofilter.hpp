// Finding the real classifier program, which must never be the bridge itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// The first executable regular file named "bogofilter" in the absolute
// folders of `search_path` (a PATH value; empty and relative entries, the
// current folder among them, are skipped) that is not the same file as
// `self` (normally "/proc/self/exe"). nullopt when there is none.
std::optional<std::string> find_real_bogofilter(std::string_view search_path,
                                                const std::string& self);

}  // namespace vandrel
