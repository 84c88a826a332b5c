#include "classifier/message_file.hpp"

#include "classifier/tagging.hpp"
#include "common/limits.hpp"
#include "platform/read_all.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

namespace {

// Reads are this large: most header blocks fit in the first one.
constexpr std::size_t read_size = 65536;

// Appends the next read's bytes to the head. Returns their count, 0 at the
// end of the file, -1 on a failure (with `problem` set).
long read_more(MessageFile* file)
{
    std::string& head = file->head;
    const std::size_t had = head.size();
    // Up to the size the file had, the head never outgrows the room made
    // for it; only a file that has grown since needs more.
    char probe[256];
    if (had >= max_answer) {
        file->problem = "too large to be tagged";
        return -1;
    }
    const bool within = had < file->size;
    const std::size_t want = within ? std::min(read_size, file->size - had) : sizeof probe;
    if (within)
        head.resize(had + want);
    char* to = within ? head.data() + had : probe;
    const ssize_t n = read_some(file->fd.get(), to, want);
    const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (within)
        head.resize(had + got);
    else
        head.append(probe, got);
    if (n < 0) {
        file->problem = std::strerror(errno);
        return -1;
    }
    if (n == 0)
        file->whole = true;
    return static_cast<long>(n);
}

}  // namespace

MessageFile open_message_file(const std::string& path)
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
    // O_NONBLOCK: a FIFO put in the message's place must not hold us up.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        file.problem = std::strerror(errno);
        // One we may not read may still have a size for the daemon.
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0)
            file.size_seen = static_cast<std::size_t>(named.st_size);
        return file;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        file.problem = std::strerror(errno);
        return file;
    }
    file.size_seen = static_cast<std::size_t>(opened.st_size);
    if (!S_ISREG(opened.st_mode)) {
        file.problem = "not a regular file";
        return file;
    }
    file.fd = std::move(fd);
    file.size = static_cast<std::size_t>(opened.st_size);
    // Only pages read are used: reserving the whole size costs nothing for
    // the usual message, whose body is never read here.
    file.head.reserve(std::min(file.size, max_answer) + 1);

    // Each search goes on from the last line that was not yet whole.
    std::size_t from = 0;
    while (true) {
        if (header_block_end(file.head, from) < file.head.size())
            return file;
        std::size_t last_line_feed = file.head.rfind('\n');
        from = last_line_feed == std::string::npos ? 0 : last_line_feed + 1;
        long n = read_more(&file);
        if (n < 0) {
            file.fd.reset();
            return file;
        }
        if (n == 0)
            return file;
    }
}

bool read_whole(MessageFile* file)
{
    while (!file->whole) {
        if (read_more(file) < 0)
            return false;
    }
    return true;
}

}  // namespace vandrel
