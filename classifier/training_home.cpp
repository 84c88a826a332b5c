/*
 * Works out which home folder and which bogofilter a run uses, from the environment, the password
 * database and the file system. choose_home goes through the candidates in order, has keep_private
 * tighten the per-user folder and make_home put a missing configuration in place. is_home looks
 * for that one configuration file, both to accept the command's own folder as a home and to let
 * callers check the final choice.
 */
#include "classifier/training_home.hpp"

#include "platform/copy_all.hpp"
#include "platform/executable.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef VANDREL_DATA_FROM_BIN
#define VANDREL_DATA_FROM_BIN "../share/vandrel-shipped"
#endif

namespace vandrel {

namespace {

// Where an installation keeps the shipped bogofilter.cf, from the folder
// this command is installed in: never the per-user home, whatever the
// prefix (with ~/.local, share/vandrel is that home).
constexpr const char* shipped_from_bin = VANDREL_DATA_FROM_BIN;

bool is_file(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string user_data_folder()
{
    // A relative value is passed over, as the XDG base directory rules ask. A relative HOME is
    // passed over too, and the password entry stands in for it.
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/')
        return data;
    std::string home;
    if (const char* value = std::getenv("HOME"); value && value[0] == '/')
        home = value;
    else if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
        home = entry->pw_dir;
    return absolute_path(home + "/.local/share");
}

// The per-user home holds the user's mail and word lists: one open to
// others (made by hand, or by an older installation into ~/.local) is
// made the user's alone.
void keep_private(const std::string& home)
{
    struct stat info {};
    // 077 picks out the group and other bits: 0750 & 077 is 050, so the mode becomes 0700, while
    // 0700 gives 0 and is left alone.
    if (stat(home.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 077) != 0)
        (void)chmod(home.c_str(), 0700);
}

// Makes `folder` and its missing parents, each 0700.
void make_folders(const std::string& folder)
{
    // Each round ends at the next slash: for "/a/b" it makes "/a", then "/a/b", starting at 1 to
    // skip the root's slash. mkdir fails on a folder that already exists; that is ignored, and the
    // folder keeps its mode.
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        at = std::min(folder.find('/', at), folder.size());
        (void)mkdir(folder.substr(0, at).c_str(), 0700);
    }
}

}  // namespace

std::string absolute_path(const std::string& path)
{
    std::string joined = path;
    if (path.empty() || path.front() != '/') {
        char cwd[PATH_MAX];
        joined = std::string(getcwd(cwd, sizeof cwd) ? cwd : "/") + "/" + path;
    }
    std::vector<std::string> parts;
    for (std::size_t pos = 0; pos < joined.size();) {
        std::size_t slash = std::min(joined.find('/', pos), joined.size());
        std::string part = joined.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // At the root ".." has nothing to take back, so "/../a" gives "/a"; "/a/./b/../c"
            // gives "/a/c". Links are not looked at.
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string result;
    for (const std::string& part : parts)
        result += "/" + part;
    return result.empty() ? "/" : result;
}

bool is_home(const std::string& folder)
{
    return is_file(folder + "/Bogofilter/bogofilter.cf");
}

void make_home(const std::string& home, const std::string& own)
{
    const std::string config = home + "/Bogofilter/bogofilter.cf";
    struct stat info {};
    if (stat(config.c_str(), &info) == 0)
        return;
    const std::string shipped = own + "/" + shipped_from_bin + "/bogofilter.cf";
    if (!is_file(shipped))
        return;
    // Opened before any folder is made, so that an unreadable shipped file leaves nothing behind.
    UniqueFd from(open(shipped.c_str(), O_RDONLY | O_CLOEXEC));
    if (!from)
        return;
    make_folders(home + "/Bogofilter");
    // O_EXCL leaves alone a configuration that another process made since the check above.
    UniqueFd to(open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // Half a copy must not stay: is_home asks only whether the file is there and would take a
    // truncated one for a home.
    if (to && !copy_all(from.get(), to.get())) {
        to.reset();
        unlink(config.c_str());
    }
}

std::string choose_home(const std::optional<std::string>& given, const std::string& own)
{
    // A folder named by --home is only made absolute: it is not created, filled or given another
    // mode.
    if (given)
        return absolute_path(*given);
    std::string home;
    if (const char* chosen = std::getenv("VANDREL_HOME"); chosen && *chosen)
        home = absolute_path(chosen);
    else if (is_home(own))
        return own;
    else
        home = user_data_folder() + "/vandrel";
    // Named by VANDREL_HOME too (./run.sh does), it is the per-user home.
    if (home == user_data_folder() + "/vandrel")
        keep_private(home);
    make_home(home, own);
    return home;
}

std::optional<std::string> real_bogofilter(const std::string& home)
{
    const char* path = std::getenv("PATH");
    return find_on_path("bogofilter", path ? path : "/usr/bin:/bin", home + "/bogofilter");
}

std::string own_folder()
{
    char self[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return "/";
    std::string path(self, static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace vandrel
