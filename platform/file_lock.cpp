#include "platform/file_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

FileLock lock_file_at(int dir_fd, const char* name, bool create, UniqueFd* lock, int* error)
{
    // Read only is enough for flock, and opens a file another user left
    // read-only without changing it.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    UniqueFd fd(openat(dir_fd, name, flags, 0600));
    if (!fd) {
        *error = errno;
        return FileLock::failed;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        *error = EPERM;
        return FileLock::failed;
    }
    int rc;
    do {
        rc = flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        *error = errno;
        return errno == EWOULDBLOCK ? FileLock::held_elsewhere : FileLock::failed;
    }
    *lock = std::move(fd);
    return FileLock::taken;
}

}  // namespace vandrel
