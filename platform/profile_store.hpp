// A small per-user store of binary entries, one file per entry under
// ${XDG_CONFIG_HOME:-$HOME/.config}/<application>/<key>. Folders are made
// 0700 and entries 0600.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vandrel {

using ProfileValue = std::vector<std::uint8_t>;

// Under an exclusive lock shared by every process of the user, reads the
// entry (nullopt when it is missing, unreadable or not exactly `size` bytes
// long), lets `update` give the new value, and stores that by writing a new
// file and renaming it over the old one. Returns false when the new value
// could not be stored; `update` has run all the same.
bool profile_update(const std::string& application, const std::string& key, std::size_t size,
                    const std::function<ProfileValue(const std::optional<ProfileValue>&)>& update);

}  // namespace vandrel
