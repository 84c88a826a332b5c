#include "platform/file_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace vandrel {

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
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int rc = 0;
    while ((rc = fcntl(fd, F_SETLKW, &whole)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

}  // namespace vandrel
