#include "classifier/filed_copy.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

namespace {

// More copies of one name than the daemon could ever have filed.
constexpr int max_suffix = 9999;

std::string real(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The real path of `path`, or of its folder followed by its last name when
// it no longer exists.
std::string real_or_named(const std::string& path)
{
    if (std::string found = real(path); !found.empty())
        return found;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string last = path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string base = real(folder.empty() ? "/" : folder);
    if (base.empty() || last.empty() || last == "." || last == "..")
        return {};
    return base + "/" + last;
}

std::string folder_part(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string numbered(const std::string& name, int n)
{
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        dot = name.size();
    return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

int rename_without_replacing(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system that cannot rename without replacing: a new link never
    // replaces either.
    if (link(from.c_str(), to.c_str()) != 0)
        return errno;
    unlink(from.c_str());
    return 0;
}

}  // namespace

std::string_view folder_of(LessonKind kind)
{
    return kind == LessonKind::spam ? "SPAM" : "NONSPAM";
}

std::string filed_name(const std::string& home, const std::string& path)
{
    const std::string messages = real(home + "/Messages");
    const std::string top = real(home);
    const std::string here = real_or_named(path);
    if (messages.empty() || top.empty() || here.empty())
        return {};
    const std::string folder = folder_part(here);
    if (folder != messages && folder_part(folder) != messages)
        return {};
    if (!here.starts_with(top + "/"))
        return {};
    std::string name = here.substr(top.size() + 1);
    return is_copy_name(name) ? name : std::string();
}

Moved move_into_place(const std::string& home, const std::string& path, LessonKind kind)
{
    Moved moved;
    const std::string messages = real(home + "/Messages");
    const std::string here = real(path);
    if (messages.empty() || here.empty()) {
        moved.problem = std::strerror(errno);
        return moved;
    }
    const std::string folder = messages + "/" + std::string(folder_of(kind));
    if (folder_part(here) == folder)
        return moved;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        moved.problem = std::strerror(errno);
        return moved;
    }
    const std::string name = here.substr(here.rfind('/') + 1);
    for (int n = 0; n <= max_suffix; ++n) {
        const std::string target = folder + "/" + (n == 0 ? name : numbered(name, n));
        const int error = rename_without_replacing(here, target);
        if (error == 0) {
            moved.path = target;
            moved.name = "Messages/" + std::string(folder_of(kind)) + "/"
                + target.substr(target.rfind('/') + 1);
            return moved;
        }
        if (error != EEXIST) {
            moved.problem = std::strerror(error);
            return moved;
        }
    }
    moved.problem = std::strerror(EEXIST);
    return moved;
}

}  // namespace vandrel
