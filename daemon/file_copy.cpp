#include "daemon/file_copy.hpp"

#include "common/limits.hpp"
#include "daemon/log.hpp"
#include "platform/copy_all.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

namespace {

// More copies of one name than the message counter could ever make in the
// runs of one run number.
constexpr int max_suffix = 9999;

// The name with "-<n>" before its extension: "00100001.msg" -> "00100001-1.msg".
std::string numbered(std::string_view name, int n)
{
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        dot = name.size();
    return std::string(name.substr(0, dot)) + "-" + std::to_string(n)
        + std::string(name.substr(dot));
}

// Gives `temp` the name `target` unless that name is taken. 0, or the error.
int name_without_replacing(const std::string& temp, const std::string& target)
{
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system that cannot rename without replacing: a new link never
    // replaces either.
    if (link(temp.c_str(), target.c_str()) != 0)
        return errno;
    unlink(temp.c_str());
    return 0;
}

bool refuse(const char* source, const char* folder, int error)
{
    log_printf("Unable to file a copy of %s in %s - rc=%d (%s)", source, folder, error,
               std::strerror(error));
    return false;
}

}  // namespace

bool file_into_folder(const char* source, const char* folder)
{
    std::string_view path(source);
    std::string_view name = path.substr(path.rfind('/') + 1);
    // Only a plain name may land in the folder: the request's path never
    // leads the copy anywhere else.
    if (name.empty() || name == "." || name == "..")
        return refuse(source, folder, EINVAL);
    std::string target = std::string(folder) + "/" + std::string(name);
    if (target.size() >= path_buffer)
        return refuse(source, folder, ENAMETOOLONG);

    // O_NONBLOCK: opening a FIFO put in the message's place must not hold
    // up the server; a regular file reads the same either way.
    UniqueFd in(open(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in)
        return refuse(source, folder, errno);
    struct stat st {};
    if (fstat(in.get(), &st) != 0)
        return refuse(source, folder, errno);
    if (!S_ISREG(st.st_mode)) {
        log_printf("Unable to file a copy of %s in %s - not a regular file", source, folder);
        return false;
    }

    std::string temp = std::string(folder) + "/.copy-XXXXXX";
    UniqueFd out(mkostemp(temp.data(), O_CLOEXEC));  // made 0600
    if (!out)
        return refuse(source, folder, errno);
    bool copied = copy_all(in.get(), out.get());
    int error = errno;
    if (close(out.release()) != 0 && copied) {
        copied = false;
        error = errno;
    }
    if (!copied) {
        unlink(temp.c_str());
        return refuse(source, folder, error);
    }

    for (int n = 0; n <= max_suffix; ++n) {
        std::string candidate = n == 0 ? target : std::string(folder) + "/" + numbered(name, n);
        if (candidate.size() >= path_buffer)
            break;
        error = name_without_replacing(temp, candidate);
        if (error == 0) {
            if (n > 0)
                log_printf("Copy of %s filed as %s - %s is taken", source, candidate.c_str(),
                           target.c_str());
            return true;
        }
        if (error != EEXIST)
            break;
        error = EEXIST;
    }
    unlink(temp.c_str());
    return refuse(source, folder, error);
}

}  // namespace vandrel
