/*
 * Reads, changes and rewrites one small binary file in the user's configuration folder. The
 * folders are made first, then a separate lock file is locked, and under that lock the entry is
 * read, passed to the caller's function and replaced by a rename. When the folders or the lock
 * cannot be had, the function still runs once, with nullopt, and nothing is stored.
 */
#include "platform/profile_store.hpp"

#include "platform/read_all.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

namespace {

// The first absolute path wins, a relative one counting as unset: HOME=/home/u with no
// XDG_CONFIG_HOME gives /home/u/.config. Empty when no source has one.
std::string config_home()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.config";
    const passwd* user = getpwuid(getuid());
    if (user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/')
        return std::string(user->pw_dir) + "/.config";
    return {};
}

bool make_folder(const std::string& path)
{
    // Makes the last component only, so the caller must make the outer folder before the inner
    // one.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::optional<ProfileValue> read_entry(const std::string& path, std::size_t size)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)
        || static_cast<std::size_t>(info.st_size) != size)
        return std::nullopt;
    ProfileValue value(size);
    auto bytes = std::span(reinterpret_cast<char*>(value.data()), value.size());
    if (read_all(fd.get(), bytes) != size)
        return std::nullopt;
    return value;
}

bool write_entry(const std::string& path, const ProfileValue& value)
{
    // One fixed name is enough because the caller holds the entry's lock; O_TRUNC empties what an
    // interrupted run left behind.
    const std::string fresh = path + ".new";
    UniqueFd fd(open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return false;
    (void)fchmod(fd.get(), 0600);
    if (!write_all(fd.get(),
                   std::string_view(reinterpret_cast<const char*>(value.data()), value.size()))) {
        (void)unlink(fresh.c_str());
        return false;
    }
    // The data reaches the disk before the name changes over, so a crash leaves the old entry or
    // the whole new one. Closing by hand lets a late write error still stop the rename.
    if (fsync(fd.get()) != 0 || close(fd.release()) != 0
        || rename(fresh.c_str(), path.c_str()) != 0) {
        (void)unlink(fresh.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool profile_update(const std::string& application, const std::string& key, std::size_t size,
                    const std::function<ProfileValue(const std::optional<ProfileValue>&)>& update)
{
    const std::string base = config_home();
    const std::string folder = base + "/" + application;
    const std::string path = folder + "/" + key;
    if (base.empty() || !make_folder(base) || !make_folder(folder)) {
        (void)update(std::nullopt);
        return false;
    }
    // The lock file is never removed: a process that holds it while another
    // removes and recreates it would lock a different file.
    const std::string lock_path = path + ".lock";
    UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        (void)update(std::nullopt);
        return false;
    }
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            (void)update(std::nullopt);
            return false;
        }
    }
    // Reading and writing under one lock keeps another process's update from falling between them
    // and being lost.
    const ProfileValue value = update(read_entry(path, size));
    const bool stored = write_entry(path, value);
    (void)flock(lock.get(), LOCK_UN);
    return stored;
}

}  // namespace vandrel
