// Lock files that tell whether their process still runs: an exclusive
// flock, which the system lets go of when the process ends, however it
// ends.
#pragma once

#include "platform/unique_fd.hpp"

namespace vandrel {

enum class FileLock {
    taken,           // *lock holds the file, locked by us
    held_elsewhere,  // another open of the file holds the lock
    failed,          // no such file, not a regular file of our own, or an error (*error)
};

// Opens `name` in the folder `dir_fd` (made 0600 when missing and `create`
// is set; never through a symbolic link) and takes its lock without
// waiting. Only a regular file of our own user is taken.
FileLock lock_file_at(int dir_fd, const char* name, bool create, UniqueFd* lock, int* error);

}  // namespace vandrel
