#include "tests/support/sync_watch.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The files committed so far, by device and inode; plain data under a
// statically initialised lock, as threads may commit while the program
// ends.
struct Committed {
    dev_t device;
    ino_t inode;
    long long size;
};
pthread_mutex_t committed_lock = PTHREAD_MUTEX_INITIALIZER;
Committed committed[64];
int committed_count = 0;

void note(const struct stat& file, long long size)
{
    pthread_mutex_lock(&committed_lock);
    int i = 0;
    while (i < committed_count
           && (committed[i].device != file.st_dev || committed[i].inode != file.st_ino))
        ++i;
    if (i == committed_count && committed_count < 64)
        committed[committed_count++] = Committed{file.st_dev, file.st_ino, -1};
    if (i < committed_count && size > committed[i].size)
        committed[i].size = size;
    pthread_mutex_unlock(&committed_lock);
}

}  // namespace

// Stands in for the C library's: the program's own definition is the one
// every call of it, in the code under test too, reaches.
extern "C" int fdatasync(int fd)
{
    struct stat before {};
    const bool known = fstat(fd, &before) == 0;
    const int rc = static_cast<int>(syscall(SYS_fdatasync, fd));
    if (rc == 0 && known)
        note(before, static_cast<long long>(before.st_size));
    return rc;
}

namespace vandrel::test {

long long committed_size(const std::string& path)
{
    struct stat file {};
    if (stat(path.c_str(), &file) != 0)
        return -1;
    long long size = -1;
    pthread_mutex_lock(&committed_lock);
    for (int i = 0; i < committed_count; ++i) {
        if (committed[i].device == file.st_dev && committed[i].inode == file.st_ino)
            size = committed[i].size;
    }
    pthread_mutex_unlock(&committed_lock);
    return size;
}

}  // namespace vandrel::test
