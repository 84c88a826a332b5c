#include "daemon/file_copy.hpp"

#include "common/limits.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

namespace {

// Copies the rest of `from` to `to` through a buffer, from where both
// offsets stand.
bool copy_through_buffer(int from, int to)
{
    char buffer[8192];  // threads run on 32 KiB stacks
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(n))))
            return false;
    }
}

// Copies all of `from` to `to`. The system copies within itself where it
// can (no pass through our memory, few calls); where it cannot for these
// two files, the rest goes through a buffer.
bool copy_all(int from, int to)
{
    for (;;) {
        ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n > 0)
            continue;
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
            errno == EBADF || errno == EPERM)
            return copy_through_buffer(from, to);
        return false;
    }
}

}  // namespace

bool file_into_folder(const char* source, const char* folder)
{
    std::string_view path(source);
    std::string_view name = path.substr(path.rfind('/') + 1);
    // Only a plain name may land in the folder: the request's path never
    // leads the copy anywhere else.
    if (name.empty() || name == "." || name == "..")
        return false;
    std::string target = std::string(folder) + "/" + std::string(name);
    if (target.size() >= path_buffer)
        return false;

    // O_NONBLOCK: opening a FIFO put in the message's place must not hold
    // up the server; a regular file reads the same either way.
    UniqueFd in(open(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;

    std::string temp = std::string(folder) + "/.copy-XXXXXX";
    UniqueFd out(mkostemp(temp.data(), O_CLOEXEC));  // made 0600
    if (!out)
        return false;
    bool ok = copy_all(in.get(), out.get());
    ok = close(out.release()) == 0 && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

}  // namespace vandrel
