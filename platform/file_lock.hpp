// Locks on files that other processes honour: one holder at a time, let go
// of by the system when the holder ends, however it ends.
#pragma once

#include "platform/unique_fd.hpp"

#include <string>

namespace vandrel {

enum class LockAttempt {
    taken,           // *lock holds the file, locked by us
    held_elsewhere,  // another open of the file holds the lock
    failed,          // no such file, not a regular file of our own, or an error (*error)
};

// Opens `name` in the folder `dir_fd` (made 0600 when missing and `create`
// is set; never through a symbolic link) and takes its exclusive flock
// without waiting. Only a regular file of our own user is taken.
LockAttempt lock_file_at(int dir_fd, const char* name, bool create, UniqueFd* lock, int* error);

// An exclusive flock(2) lock on a file made for it (0600), held until this
// goes. Waits as long as another holds it.
class FileLock {
public:
    // False, with errno set, when the file cannot be made or locked.
    bool take(const std::string& path);
    bool held() const { return static_cast<bool>(fd_); }

private:
    UniqueFd fd_;
};

// Takes the whole-file write lock of fcntl(2) on the open file `fd`, the
// lock bogofilter takes on its word lists, waiting as long as a reader or
// writer holds it. It lasts until this process closes any descriptor of
// that file. False, with errno set, when it cannot be had.
bool lock_whole_file_for_writing(int fd);

}  // namespace vandrel
