#include "classifier/message_file.hpp"

#include "platform/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

MessageFile read_message_file(const std::string& path)
{
    MessageFile file;
    if (path.empty()) {
        file.problem = "empty path";
        return file;
    }
    // The system would read the path only up to the zero byte: another file.
    if (path.find('\0') != std::string::npos) {
        file.problem = "path holds a zero byte";
        return file;
    }
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
        file.problem = std::strerror(errno);
        return file;
    }
    file.size = static_cast<std::size_t>(named.st_size);

    // O_NONBLOCK: a FIFO put in the message's place must not hold us up.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        file.problem = std::strerror(errno);
        return file;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        file.problem = std::strerror(errno);
        return file;
    }
    if (!S_ISREG(opened.st_mode)) {
        file.problem = "not a regular file";
        return file;
    }

    std::string content;
    content.reserve(static_cast<std::size_t>(opened.st_size));
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            file.problem = std::strerror(errno);
            return file;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    file.content = std::move(content);
    return file;
}

}  // namespace vandrel
