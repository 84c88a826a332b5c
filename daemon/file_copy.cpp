#include "daemon/file_copy.hpp"

#include "common/copy_name.hpp"
#include "common/limits.hpp"
#include "daemon/log.hpp"
#include "platform/copy_all.hpp"
#include "platform/read_all.hpp"
#include "platform/rename_noreplace.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace vandrel {

namespace {

bool refuse(const char* source, const char* folder, int error)
{
    log_printf("Unable to file a copy of %s in %s - rc=%d (%s)", source, folder, error,
               std::strerror(error));
    return false;
}

// The name a copy of `source` gets in a folder: the last component of its
// path. Only a plain name may land in the folder: the request's path never
// leads the copy anywhere else. Empty, with *error set, when there is none.
std::string_view copy_name(std::string_view source, const char* folder, int* error)
{
    std::string_view name = source.substr(source.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") {
        *error = EINVAL;
        return {};
    }
    if (std::strlen(folder) + 1 + name.size() >= path_buffer) {
        *error = ENAMETOOLONG;
        return {};
    }
    return name;
}

// A second name in `folder` for the open file `in`, hidden: its copy at no
// cost when both lie on one file system. Empty, with *error set, when none
// can be made (EXDEV: another file system).
std::string link_to_temporary(int in, const char* folder, int* error)
{
    // Several exchanges may stage at once; a name left by an earlier
    // daemon of the same pid is skipped.
    static std::atomic<unsigned> staged{0};
    static_assert(std::is_trivially_destructible_v<std::atomic<unsigned>>);
    const std::string from = "/proc/self/fd/" + std::to_string(in);
    const std::string stem =
        std::string(folder) + "/.copy-" + std::to_string(current_process_id()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = stem + std::to_string(++staged);
        if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return temp;
        if (errno != EEXIST)
            break;
    }
    *error = errno;
    return {};
}

// Whether the filed copy may be the message file itself under a second
// name: a file of ours that nobody else may read and that has no other
// name, which the proxy never writes again once it has sent its request.
bool may_share(const struct stat& st)
{
    static const uid_t own = geteuid();  // never changes while we run
    return st.st_uid == own && (st.st_mode & 077) == 0 && st.st_nlink == 1;
}

// The pieces a copy that is watched goes through: a message's header block
// is in the first.
constexpr std::size_t watched_piece = 64 * 1024;

// Whether `source` (its status `st`) lies on another file system than
// `folder`: then no second name can be made for it there. The answer for
// the last folder asked is kept, as it is almost always the messages
// folder; only the server's thread asks.
bool on_another_file_system(const struct stat& st, const char* folder)
{
    static char known_folder[path_buffer];
    static dev_t known_device = 0;
    static_assert(std::is_trivially_destructible_v<dev_t>);
    if (std::strncmp(known_folder, folder, sizeof known_folder) != 0) {
        struct stat there {};
        if (std::strlen(folder) >= sizeof known_folder || stat(folder, &there) != 0)
            return false;  // cannot tell: the link says
        std::strcpy(known_folder, folder);
        known_device = there.st_dev;
    }
    return st.st_dev != known_device;
}

// What copy_to_temporary made.
struct Staged {
    std::string temp;       // its path; empty when none was made
    long long size = -1;    // the source's size, when it is a regular file
    bool observed = false;  // every byte went to the observer
};

// Hands every byte of `in` (`size` of them when it was looked at) to
// `observe`, keeping them in *held when they fit one piece (a message's
// usual size). True when it saw all of them: the proxy's message file is
// written whole before it is named, so its size is its end.
bool watch_all(int in, long long size, const PieceObserver& observe, std::string* held)
{
    auto buffer = std::make_unique_for_overwrite<char[]>(watched_piece);
    held->clear();
    bool holding = size <= static_cast<long long>(watched_piece);
    long long seen = 0;
    while (seen < size) {
        ssize_t n = read_some(in, buffer.get(), watched_piece);
        if (n <= 0) {
            held->clear();
            return false;  // it was cut, or could not be read
        }
        std::string_view piece(buffer.get(), static_cast<std::size_t>(n));
        observe(piece);
        seen += n;
        holding = holding && seen <= static_cast<long long>(watched_piece);
        if (holding)
            held->append(piece);
    }
    if (!holding)
        held->clear();
    return true;
}

// Stages a copy of `source` in `folder`: a second name for the file where
// may_share allows it and both lie on one file system, else a new file
// (0600) with its bytes. With `observe`, every byte goes to it first, and
// `wanted`, told whether it saw them all, says whether a copy is to be
// staged at all. No path, with *error set (0 for a source that is not a
// regular file, or none wanted), when none was made.
Staged copy_to_temporary(const char* source, const char* folder, int* error,
                         const PieceObserver& observe = nullptr, const CopyWanted& wanted = nullptr)
{
    // O_NONBLOCK: opening a FIFO put in the message's place must not hold
    // up the server; a regular file reads the same either way.
    Staged staged;
    UniqueFd in(open(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in || fstat(in.get(), &st) != 0) {
        *error = errno;
        return staged;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = 0;
        return staged;
    }
    staged.size = static_cast<long long>(st.st_size);
    // The history reads the message first: whether it wants a copy depends
    // on its digest.
    std::string held;
    if (observe) {
        staged.observed = watch_all(in.get(), st.st_size, observe, &held);
        if (wanted && !wanted(staged.observed)) {
            *error = 0;
            return staged;
        }
    }
    bool across = on_another_file_system(st, folder);
    if (!across && may_share(st)) {
        staged.temp = link_to_temporary(in.get(), folder, error);
        if (!staged.temp.empty())
            return staged;
        across = *error == EXDEV;
    }
    std::string temp = std::string(folder) + "/.copy-XXXXXX";
    UniqueFd out(mkostemp(temp.data(), O_CLOEXEC));  // made 0600
    if (!out) {
        *error = errno;
        return staged;
    }
    bool copied;
    if (!observe)
        copied = copy_all(in.get(), out.get(), across, st.st_size);
    else if (staged.observed && !held.empty())
        copied = write_all(out.get(), held);  // read already
    else
        copied = lseek(in.get(), 0, SEEK_SET) == 0 && copy_all(in.get(), out.get(), across);
    *error = errno;
    if (close(out.release()) != 0 && copied) {
        copied = false;
        *error = errno;
    }
    if (!copied) {
        unlink(temp.c_str());
        return staged;
    }
    staged.temp = std::move(temp);
    return staged;
}

enum class Naming { named, taken, failed };

// Gives the copy at `temp` its name in `folder`, or the next free one
// ("-1", "-2", ... before the extension), never replacing a file. On
// failure `temp` is left where it is and *error says why.
Naming name_copy(const std::string& temp, const char* source, std::string_view name,
                 const char* folder, int* error, std::string* filed_as)
{
    std::string target = std::string(folder) + "/" + std::string(name);
    for (int n = 0; n <= max_copy_suffix; ++n) {
        std::string candidate =
            n == 0 ? target : std::string(folder) + "/" + numbered_copy_name(name, n);
        if (candidate.size() >= path_buffer)
            break;
        *error = rename_without_replacing(temp, candidate);
        if (*error == 0) {
            if (n > 0)
                log_printf("Copy of %s filed as %s - %s is taken", source, candidate.c_str(),
                           target.c_str());
            if (filed_as)
                *filed_as = candidate;
            return Naming::named;
        }
        if (*error != EEXIST)
            return Naming::failed;
    }
    *error = EEXIST;
    return Naming::taken;
}

}  // namespace

bool file_into_folder(const char* source, const char* folder, std::string* filed_as)
{
    int error = 0;
    std::string_view name = copy_name(source, folder, &error);
    if (name.empty())
        return refuse(source, folder, error);
    std::string temp = copy_to_temporary(source, folder, &error).temp;
    if (temp.empty()) {
        if (error == 0) {
            log_printf("Unable to file a copy of %s in %s - not a regular file", source, folder);
            return false;
        }
        return refuse(source, folder, error);
    }
    if (name_copy(temp, source, name, folder, &error, filed_as) == Naming::named)
        return true;
    unlink(temp.c_str());
    return refuse(source, folder, error);
}

PreparedCopy PreparedCopy::make(const char* source, const char* staging_folder,
                                const PieceObserver& observe, const CopyWanted& wanted)
{
    PreparedCopy copy;
    copy.source_ = source;
    int error = 0;
    Staged staged = copy_to_temporary(source, staging_folder, &error, observe, wanted);
    copy.temp_ = std::move(staged.temp);
    copy.size_ = staged.size;
    copy.observed_ = staged.observed;
    return copy;
}

bool PreparedCopy::file_into(const char* folder, std::string* filed_as)
{
    if (temp_.empty())
        return file_into_folder(source_.c_str(), folder, filed_as);
    int error = 0;
    std::string_view name = copy_name(source_, folder, &error);
    if (name.empty()) {
        discard();
        return refuse(source_.c_str(), folder, error);
    }
    switch (name_copy(temp_, source_.c_str(), name, folder, &error, filed_as)) {
    case Naming::named:
        temp_.clear();
        return true;
    case Naming::taken:
        discard();
        return refuse(source_.c_str(), folder, error);
    case Naming::failed:
        break;
    }
    // No rename into that folder (another file system, no right to write
    // there, ...): the old way copies anew and says what fails.
    discard();
    return file_into_folder(source_.c_str(), folder, filed_as);
}

void PreparedCopy::discard()
{
    if (!temp_.empty())
        unlink(temp_.c_str());
    temp_.clear();
}

PreparedCopy::PreparedCopy(PreparedCopy&& other) noexcept
    : source_(std::move(other.source_)), temp_(std::exchange(other.temp_, std::string())),
      size_(other.size_), observed_(other.observed_)
{
}

PreparedCopy& PreparedCopy::operator=(PreparedCopy&& other) noexcept
{
    if (this != &other) {
        discard();
        source_ = std::move(other.source_);
        temp_ = std::exchange(other.temp_, std::string());
        size_ = other.size_;
        observed_ = other.observed_;
    }
    return *this;
}

PreparedCopy::~PreparedCopy()
{
    discard();
}

}  // namespace vandrel
