// A file name or other outside text fit for a terminal.
#pragma once

#include <string>
#include <string_view>

namespace vandrel {

// `text` with every control character, invisible formatting character and
// byte that is no part of a UTF-8 character shown as '?'; letters of any
// script stay as they are.
std::string shown(std::string_view text);

}  // namespace vandrel
