// What kind of file system holds a path.
#pragma once

#include <string>

namespace vandrel {

// The name of the network or user-space file system that holds `path`
// ("NFS", "SMB", "FUSE", ...), or empty for a local one and when it cannot
// be told. Such file systems cannot share the memory map that SQLite's
// write-ahead log needs between the programs that use one database.
std::string network_file_system(const char* path);

}  // namespace vandrel
