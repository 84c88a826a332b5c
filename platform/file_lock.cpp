/*
 * Takes exclusive locks in three ways: a flock attempt that returns at once, a flock that waits,
 * and a whole-file fcntl lock that waits. The two flock ways open the file themselves and hand the
 * descriptor on only once it is locked; the fcntl way works on a descriptor the caller has opened.
 */
#include "platform/file_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

LockAttempt lock_file_at(int dir_fd, const char* name, bool create, UniqueFd* lock, int* error)
{
    // Read only is enough for flock, and opens a file another user left
    // read-only without changing it.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    UniqueFd fd(openat(dir_fd, name, flags, 0600));
    if (!fd) {
        *error = errno;
        return LockAttempt::failed;
    }
    struct stat st {};
    // Asked of the open descriptor rather than the name, so the file checked is the one that gets
    // locked.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        *error = EPERM;
        return LockAttempt::failed;
    }
    int rc;
    do {
        rc = flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        *error = errno;
        return errno == EWOULDBLOCK ? LockAttempt::held_elsewhere : LockAttempt::failed;
    }
    *lock = std::move(fd);
    return LockAttempt::taken;
}

bool FileLock::take(const std::string& path)
{
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return false;
    int rc = 0;
    while ((rc = flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0)
        return false;
    fd_ = std::move(fd);
    return true;
}

bool lock_whole_file_for_writing(int fd)
{
    // Start and length stay 0: a length of 0 reaches to the end of the file, however far it grows.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int rc = 0;
    while ((rc = fcntl(fd, F_SETLKW, &whole)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

}  // namespace vandrel
