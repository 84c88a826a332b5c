// A message given to teach with, as whoever gives it read it.
#pragma once

#include <string>

namespace vandrel {

struct GivenMessage {
    std::string label;  // what the user is told: its path, "PATH (message 3 of 58)", ...
    std::string bytes;
    std::string path;  // the file that holds it whole, when one does
};

}  // namespace vandrel
