#include "proxy/daemon_home.hpp"

#include "common/limits.hpp"
#include "platform/copy_all.hpp"
#include "platform/executable.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

namespace {

// The longest name the daemon derives below its home folder.
constexpr std::string_view longest_home_entry = "/Bogofilter/bogofilter.cf";

bool is_file(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string folder_of(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string without_trailing_slashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The real path of an existing folder, or empty.
std::string real_folder(const std::string& path)
{
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return {};
    return resolved;
}

// Only an absolute value counts: a relative one would depend on whatever
// folder the proxy happens to be started from.
const char* absolute_variable(const char* name)
{
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? value : nullptr;
}

std::string user_data_folder()
{
    if (const char* data = absolute_variable("XDG_DATA_HOME"))
        return without_trailing_slashes(data);
    std::string home;
    if (const char* value = absolute_variable("HOME")) {
        home = value;
    } else if (const passwd* entry = getpwuid(getuid());
               entry && entry->pw_dir && entry->pw_dir[0] == '/') {
        home = entry->pw_dir;
    } else {
        return {};
    }
    home = without_trailing_slashes(home);
    return (home == "/" ? "" : home) + "/.local/share";
}

// Makes `folder` and its missing parents, each 0700.
bool make_folders(const std::string& folder, int* error)
{
    std::size_t at = 1;
    while (at <= folder.size()) {
        std::size_t slash = folder.find('/', at);
        if (slash == std::string::npos)
            slash = folder.size();
        std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = errno;
            return false;
        }
        at = slash + 1;
    }
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = ENOTDIR;
        return false;
    }
    return true;
}

// The per-user home holds the user's mail and word lists: a folder open
// to others there is made the user's alone.
bool keep_private(const std::string& folder, int* error)
{
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        *error = errno;
        return false;
    }
    if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
        *error = errno;
        return false;
    }
    return true;
}

// `entry` made a link to `target`: a missing entry is made, a link to
// anything else is replaced in one step; any other file is the user's.
bool link_program(const std::string& entry, const std::string& target, int* error)
{
    struct stat info {};
    if (lstat(entry.c_str(), &info) == 0) {
        if (!S_ISLNK(info.st_mode))
            return true;
        char current[PATH_MAX];
        ssize_t length = readlink(entry.c_str(), current, sizeof current);
        if (length >= 0 && static_cast<std::size_t>(length) < sizeof current
            && std::string_view(current, static_cast<std::size_t>(length)) == target)
            return true;
        std::string fresh = entry + ".new";
        unlink(fresh.c_str());
        if (symlink(target.c_str(), fresh.c_str()) != 0
            || rename(fresh.c_str(), entry.c_str()) != 0) {
            *error = errno;
            unlink(fresh.c_str());
            return false;
        }
        return true;
    }
    if (errno != ENOENT) {
        *error = errno;
        return false;
    }
    // Another proxy starting at the same moment may have made it first.
    if (symlink(target.c_str(), entry.c_str()) != 0 && errno != EEXIST) {
        *error = errno;
        return false;
    }
    return true;
}

// Copies `from` to `to` (made 0600) unless `to` exists.
bool copy_if_missing(const std::string& from, const std::string& to, int* error)
{
    struct stat info {};
    if (lstat(to.c_str(), &info) == 0)
        return true;
    UniqueFd source(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) {
        *error = errno;
        return false;
    }
    UniqueFd target(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!target) {
        if (errno == EEXIST)
            return true;
        *error = errno;
        return false;
    }
    if (!copy_all(source.get(), target.get())) {
        *error = errno;
        target.reset();
        unlink(to.c_str());
        return false;
    }
    return true;
}

}  // namespace

void find_programs(const std::string& self, const char* helpers_from_bin, const char* data_from_bin,
                   DaemonHome* home)
{
    home->programs.clear();
    home->config.clear();
    const std::string folder = folder_of(self);
    if (is_program_file(folder + "/kessad")) {
        home->programs = folder;
        if (is_file(folder + "/Bogofilter/bogofilter.cf"))
            home->config = folder + "/Bogofilter/bogofilter.cf";
        return;
    }
    const std::string helpers = real_folder(folder + "/" + helpers_from_bin);
    if (!helpers.empty() && is_program_file(helpers + "/kessad")) {
        home->programs = helpers;
        const std::string shipped = folder + "/" + data_from_bin + "/bogofilter.cf";
        if (is_file(shipped))
            home->config = shipped;
    }
}

bool choose_daemon_home(const std::string& self, DaemonHome* home, int* error)
{
    find_programs(self, VANDREL_HELPERS_FROM_BIN, VANDREL_DATA_FROM_BIN, home);
    const char* chosen = std::getenv("VANDREL_HOME");
    if (chosen && *chosen) {
        std::string folder = chosen;
        if (folder.front() != '/') {
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd)) {
                *error = errno;
                return false;
            }
            folder = std::string(cwd) + "/" + folder;
        }
        home->folder = without_trailing_slashes(folder);
    } else if (!home->programs.empty() && home->programs == folder_of(self)) {
        home->folder = home->programs;
    } else {
        std::string data = user_data_folder();
        if (data.empty()) {
            *error = ENOENT;
            return false;
        }
        home->folder = data + "/vandrel";
    }
    // Named by VANDREL_HOME too (./run.sh does), it is the per-user home.
    const std::string data = user_data_folder();
    home->per_user = !data.empty() && home->folder == data + "/vandrel";
    if (home->folder.size() + longest_home_entry.size() >= path_buffer) {
        *error = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool prepare_daemon_home(const DaemonHome& home, int* error)
{
    if (home.folder == home.programs)
        return true;  // a portable folder is ready as it is
    if (home.programs.empty()) {
        // Nothing to link: only a home that holds a daemon of its own works.
        if (!is_program_file(home.folder + "/kessad")) {
            *error = ENOENT;
            return false;
        }
        return true;
    }
    if (!make_folders(home.folder, error))
        return false;
    if (home.per_user && !keep_private(home.folder, error))
        return false;
    for (const char* name : {"kessad", "bogofilter"}) {
        const std::string target = home.programs + "/" + name;
        if (is_program_file(target) && !link_program(home.folder + "/" + name, target, error))
            return false;
    }
    const std::string wordlists = home.folder + "/Bogofilter";
    if (mkdir(wordlists.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = errno;
        return false;
    }
    if (!home.config.empty() && !copy_if_missing(home.config, wordlists + "/bogofilter.cf", error))
        return false;
    return true;
}

}  // namespace vandrel
