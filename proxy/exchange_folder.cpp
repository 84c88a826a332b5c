#include "proxy/exchange_folder.hpp"

#include "common/fixed_text.hpp"
#include "platform/file_lock.hpp"
#include "platform/mutex_guard.hpp"
#include "platform/unique_dir.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vandrel {

namespace {

// Plain data only: exit handlers run while relay threads may still read it.
FixedText<PATH_MAX> folder;
pthread_mutex_t folder_lock = PTHREAD_MUTEX_INITIALIZER;
// The folder's lock file, held open (and locked) while we run; -1 while none.
int held_lock = -1;

constexpr std::string_view folder_prefix = "vandrel-";
// The lock file is made under this name and renamed once locked, so that
// nobody finds it there unlocked while we live.
constexpr char new_lock_name[] = "ruvane.lock.new";

// A name mkdtemp gives from "vandrel-XXXXXX".
bool has_exchange_shape(std::string_view name)
{
    if (name.size() != folder_prefix.size() + 6 || !name.starts_with(folder_prefix))
        return false;
    for (char c : name.substr(folder_prefix.size())) {
        const bool letter_or_digit =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter_or_digit)
            return false;
    }
    return true;
}

// Removes every entry of the folder `dir_fd` by name but `keep`; links are
// removed, not followed. True when nothing but `keep` is left.
bool empty_folder(int dir_fd, const char* keep)
{
    UniqueFd listed(dup(dir_fd));
    if (!listed)
        return false;
    UniqueDir dir(fdopendir(listed.get()));
    if (!dir)
        return false;
    (void)listed.release();  // the listing owns it now
    bool emptied = true;
    while (dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0
            || (keep && std::strcmp(name, keep) == 0))
            continue;
        if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT)
            emptied = false;
    }
    return emptied;
}

// Takes the lock of a new folder of ours; the folder is used without one
// when that fails (it is then only never taken for a stale one).
void lock_new_folder(const char* path)
{
    UniqueFd dir(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd lock;
    int error = 0;
    if (!dir || lock_file_at(dir.get(), new_lock_name, true, &lock, &error) != LockAttempt::taken)
        return;
    if (renameat(dir.get(), new_lock_name, dir.get(), exchange_lock_name) != 0) {
        unlinkat(dir.get(), new_lock_name, 0);
        return;
    }
    if (held_lock >= 0)
        close(held_lock);
    held_lock = lock.release();
}

}  // namespace

void remove_stale_exchange_folders(const std::string& temp_dir)
{
    UniqueFd top(open(temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top)
        return;
    UniqueFd listed(dup(top.get()));
    if (!listed)
        return;
    UniqueDir dir(fdopendir(listed.get()));
    if (!dir)
        return;
    (void)listed.release();  // the listing owns it now
    while (dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (!has_exchange_shape(name))
            continue;
        // A link is not opened (O_NOFOLLOW); what is opened is checked as
        // it is, not by its name.
        UniqueFd candidate(
            openat(top.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!candidate || fstat(candidate.get(), &st) != 0 || !S_ISDIR(st.st_mode)
            || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700)
            continue;
        // Its proxy holds the lock while it runs; a folder without one is
        // not known to be a proxy's.
        UniqueFd lock;
        int error = 0;
        if (lock_file_at(candidate.get(), exchange_lock_name, false, &lock, &error)
            != LockAttempt::taken)
            continue;
        if (!empty_folder(candidate.get(), exchange_lock_name))
            continue;  // something stays: so does the lock, for a later try
        unlinkat(candidate.get(), exchange_lock_name, 0);
        unlinkat(top.get(), name, AT_REMOVEDIR);
    }
}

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
    remove_stale_exchange_folders(base);
    // mkdtemp makes the folder 0700 under a name nobody can guess.
    if (!mkdtemp(made.bytes)) {
        *error = std::strerror(errno);
        return false;
    }
    lock_new_folder(made.bytes);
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
    // Only our own files can be in it: the folder is ours alone. The lock
    // goes with them; its descriptor last.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd)
        (void)empty_folder(fd.get(), nullptr);
    rmdir(path.c_str());
    if (held_lock >= 0)
        close(std::exchange(held_lock, -1));
}

}  // namespace vandrel
