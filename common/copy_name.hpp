// The names of filed copies when the one they should have is taken: the
// daemon files them so, and a correction moving a copy to the other folder
// names it the same way.
#pragma once

#include <string>
#include <string_view>

namespace vandrel {

// More copies of one name than the message counter could ever make in the
// runs of one run number.
inline constexpr int max_copy_suffix = 9999;

// The name with "-<n>" before its extension: "00100001.msg" -> "00100001-1.msg".
std::string numbered_copy_name(std::string_view name, int n);

}  // namespace vandrel
