#include "proxy/exchange_folder.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace vandrel {

namespace {

// Plain data only: exit handlers run while relay threads may still read it.
char folder[PATH_MAX];
pthread_mutex_t folder_lock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

bool make_exchange_folder(const std::string& temp_dir, std::string* error)
{
    std::string base = temp_dir.empty() ? "." : temp_dir;
    if (base.front() != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
            *error = std::strerror(errno);
            return false;
        }
        base = std::string(cwd) + "/" + base;
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string pattern = base + "/vandrel-XXXXXX";
    if (pattern.size() >= PATH_MAX) {
        *error = std::strerror(ENAMETOOLONG);
        return false;
    }
    char made[PATH_MAX];
    std::snprintf(made, sizeof made, "%s", pattern.c_str());
    // mkdtemp makes the folder 0700 under a name nobody can guess.
    if (!mkdtemp(made)) {
        *error = std::strerror(errno);
        return false;
    }
    pthread_mutex_lock(&folder_lock);
    std::memcpy(folder, made, sizeof folder);
    pthread_mutex_unlock(&folder_lock);
    return true;
}

std::string exchange_folder()
{
    pthread_mutex_lock(&folder_lock);
    std::string path = folder;
    pthread_mutex_unlock(&folder_lock);
    return path;
}

void remove_exchange_folder()
{
    char path[PATH_MAX];
    pthread_mutex_lock(&folder_lock);
    std::memcpy(path, folder, sizeof path);
    folder[0] = '\0';
    pthread_mutex_unlock(&folder_lock);
    if (path[0] == '\0')
        return;
    // Only our own files can be in it: the folder is ours alone.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* dir = fdopendir(fd)) {
            while (dirent* entry = readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    unlinkat(dirfd(dir), entry->d_name, 0);
            }
            closedir(dir);
        } else {
            close(fd);
        }
    }
    rmdir(path);
}

}  // namespace vandrel
