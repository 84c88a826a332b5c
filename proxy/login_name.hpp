// The user name a client logs in with, read from its command line, for the
// account a message came from (the history shows it; nothing else uses
// it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// The longest user name kept.
inline constexpr std::size_t longest_login_name = 256;

// The name a login command names: USER's argument, APOP's first, or the
// identity in AUTH PLAIN's initial response (the one to act as when it
// gives one, else the one logging in). nullopt for any other line, and for
// a name longer than longest_login_name. A password read on the way is not
// kept.
std::optional<std::string> login_name_in(std::string_view command_line);

}  // namespace vandrel
