/*
 * Names and moves message copies filed under the home's Messages folder. Both operations first
 * resolve their paths with realpath, so that links and ".." are gone before folders are compared
 * as plain text. Naming accepts a path whose file has since gone, while moving needs the file to
 * be there. Both return their outcome as values: an empty name, or a problem text, stands for
 * failure.
 */
#include "classifier/filed_copy.hpp"

#include "common/copy_name.hpp"
#include "platform/rename_noreplace.hpp"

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
    // For "/x" the part before the slash is empty, which means the root and not the current
    // folder.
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
    // Messages/a.msg passes the first test and Messages/SPAM/a.msg the second; one folder deeper,
    // neither holds.
    const std::string folder = folder_part(here);
    if (folder != messages && folder_part(folder) != messages)
        return {};
    // When Messages is a link that leads out of the home, its real path does not begin with the
    // home's, and no name below the home exists.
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
    // With name, path and problem all empty, the caller can tell "in place already" from a move
    // and from a failure.
    if (folder_part(here) == folder)
        return moved;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        moved.problem = std::strerror(errno);
        return moved;
    }
    const std::string name = here.substr(here.rfind('/') + 1);
    // Round 0 tries the copy's own name, later rounds the numbered ones. Only EEXIST leads to
    // another round, since a different error would not go away with a new name.
    for (int n = 0; n <= max_copy_suffix; ++n) {
        const std::string target = folder + "/" + (n == 0 ? name : numbered_copy_name(name, n));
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
