/*
 * Writes a new file piece by piece and leaves it in place only when every write and the close
 * succeeded. A create comes first, then any number of writes, then finish or discard, which both
 * give up the descriptor.
 */
#include "daemon/result_file.hpp"

#include "daemon/log.hpp"
#include "platform/write_all.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vandrel {

void ResultFile::create(const std::string& path)
{
    fd_.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd_)
        path_ = path;
}

void ResultFile::write(std::string_view bytes)
{
    if (!fd_ || error_ != 0)
        return;
    if (!write_all(fd_.get(), bytes))
        error_ = errno != 0 ? errno : EIO;
}

void ResultFile::discard()
{
    if (!fd_)
        return;
    fd_.reset();
    unlink(path_.c_str());
}

ResultFile::Outcome ResultFile::finish()
{
    if (!fd_)
        return Outcome::not_created;
    // Releasing the descriptor here makes the destructor's discard do nothing, so a finished file
    // stays.
    if (close(fd_.release()) != 0 && error_ == 0)
        error_ = errno;
    if (error_ == 0)
        return Outcome::written;
    // A cut copy would reach the mail client in place of the message.
    unlink(path_.c_str());
    log_printf("Unable to write %s - rc=%d", path_.c_str(), error_);
    return Outcome::incomplete;
}

}  // namespace vandrel
