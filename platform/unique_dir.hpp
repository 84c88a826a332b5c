// Owns an open folder listing (and the descriptor under it) and closes it
// when it goes.
#pragma once

#include <dirent.h>
#include <memory>

namespace vandrel {

struct DirClose {
    void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirClose>;

}  // namespace vandrel
