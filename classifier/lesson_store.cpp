/*
 * Keeps each lesson's message in a file named by its digest, so that looking one up is a matter of
 * its path alone. A message gets there as a hard link to a filed copy or by way of a temporary
 * file that is linked to its final name once fully written. Reading checks the digest again before
 * a message is handed out.
 */
#include "classifier/lesson_store.hpp"

#include "common/message_digest.hpp"
#include "platform/regular_file.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

LessonStore::LessonStore(const std::string& wordlists)
    : folder_(wordlists + "/" + std::string(lesson_folder_name))
{
}

std::string LessonStore::path_of(std::string_view digest) const
{
    return folder_ + "/" + std::string(digest);
}

bool LessonStore::has(std::string_view digest) const
{
    // With lstat, a symbolic link under a digest's name does not count as a kept lesson.
    struct stat info {};
    return lstat(path_of(digest).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool LessonStore::make_folder() const
{
    return mkdir(folder_.c_str(), 0700) == 0 || errno == EEXIST;
}

bool LessonStore::keep(std::string_view digest, std::string_view message, const std::string& filed,
                       bool* made)
{
    *made = false;
    if (has(digest))
        return true;
    if (!make_folder())
        return false;
    const std::string target = path_of(digest);
    struct stat info {};
    // A filed copy is ours alone (0600) already; a link to it costs no room.
    if (!filed.empty() && lstat(filed.c_str(), &info) == 0 && S_ISREG(info.st_mode)
        && (info.st_mode & 0077) == 0 && static_cast<std::size_t>(info.st_size) == message.size()) {
        // Any failure but EEXIST, such as EXDEV across file systems, falls through to writing a
        // copy of the bytes.
        if (link(filed.c_str(), target.c_str()) == 0) {
            *made = true;
            return true;
        }
        if (errno == EEXIST)
            return true;
    }
    std::string temp = folder_ + "/.new-XXXXXX";
    UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));  // made 0600
    if (!fd)
        return false;
    bool kept = write_all(fd.get(), message);
    int error = errno;
    // Closing can report a write error that came late, so it counts as a failure too, but it does
    // not replace the error of an earlier failed write.
    if (close(fd.release()) != 0 && kept) {
        kept = false;
        error = errno;
    }
    // A link never replaces a lesson another run kept meanwhile.
    if (kept && link(temp.c_str(), target.c_str()) == 0) {
        *made = true;
    } else if (kept && errno != EEXIST) {
        kept = false;
        error = errno;
    }
    unlink(temp.c_str());
    // The unlink above may change errno, and callers read the cause of a failure from it.
    errno = error;
    return kept;
}

std::optional<std::string> LessonStore::read(std::string_view digest) const
{
    std::optional<std::string> message = read_regular(path_of(digest), O_NOFOLLOW);
    // A file linked from a filed copy shares its bytes, so a change made in place there shows here
    // as a digest that no longer fits.
    if (!message || message_digest(*message) != digest)
        return std::nullopt;
    return message;
}

void LessonStore::remove(std::string_view digest) const
{
    unlink(path_of(digest).c_str());
}

}  // namespace vandrel
