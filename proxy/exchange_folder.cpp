#include "proxy/exchange_folder.hpp"

#include "common/fixed_text.hpp"
#include "platform/mutex_guard.hpp"
#include "platform/unique_dir.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vandrel {

namespace {

// Plain data only: exit handlers run while relay threads may still read it.
FixedText<PATH_MAX> folder;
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
    FixedText<PATH_MAX> made;
    if (!made.assign(base + "/vandrel-XXXXXX")) {
        *error = std::strerror(ENAMETOOLONG);
        return false;
    }
    // mkdtemp makes the folder 0700 under a name nobody can guess.
    if (!mkdtemp(made.bytes)) {
        *error = std::strerror(errno);
        return false;
    }
    MutexGuard hold(folder_lock);
    folder = made;
    return true;
}

std::string exchange_folder()
{
    MutexGuard hold(folder_lock);
    return folder.str();
}

void remove_exchange_folder()
{
    std::string path;
    {
        MutexGuard hold(folder_lock);
        path = folder.str();
        folder.clear();
    }
    if (path.empty())
        return;
    // Only our own files can be in it: the folder is ours alone.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
        UniqueDir dir(fdopendir(fd.get()));
        if (dir) {
            (void)fd.release();  // the listing owns it now
            while (dirent* entry = readdir(dir.get())) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    unlinkat(dirfd(dir.get()), entry->d_name, 0);
            }
        }
    }
    rmdir(path.c_str());
}

}  // namespace vandrel
