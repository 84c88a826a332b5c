/*
 * Opens a path, confirms on the open descriptor that it is a regular file, and reads as many bytes
 * as its size was at that moment.
 */
#include "platform/regular_file.hpp"

#include "platform/read_all.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace vandrel {

std::optional<RegularFile> open_regular(const std::string& path, int extra_flags)
{
    // Non-blocking so that opening a fifo does not wait for a writer.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return RegularFile{std::move(fd), info.st_size};
}

std::optional<std::string> read_regular(const std::string& path, int extra_flags)
{
    std::optional<RegularFile> file = open_regular(path, extra_flags);
    if (!file)
        return std::nullopt;
    std::string data(static_cast<std::size_t>(file->size), '\0');
    // A file that shrank after it was opened yields nothing; one that grew comes back cut at the
    // earlier size.
    if (read_all(file->fd.get(), data) != data.size())
        return std::nullopt;
    return data;
}

}  // namespace vandrel
