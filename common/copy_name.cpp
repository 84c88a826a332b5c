/*
 * Builds a numbered variant of a file name, keeping its extension last.
 */
#include "common/copy_name.hpp"

namespace vandrel {

std::string numbered_copy_name(std::string_view name, int n)
{
    std::size_t dot = name.rfind('.');
    // A name with no dot, or only a leading one, takes the number at its end: ".msg" gives
    // ".msg-1".
    if (dot == std::string_view::npos || dot == 0)
        dot = name.size();
    return std::string(name.substr(0, dot)) + "-" + std::to_string(n)
        + std::string(name.substr(dot));
}

}  // namespace vandrel
