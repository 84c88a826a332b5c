/*
 * Writes the message file and the account file beside it, removes both, and opens the result file
 * for reading. The writers create their files exclusively and unlink what they could not finish.
 * The account file's path is derived from the message file's, so the message path alone is enough
 * to remove the pair.
 */
#include "proxy/exchange_files.hpp"

#include "platform/write_all.hpp"
#include "proxy/multiline.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

namespace {

// The message file is written in pieces of this size.
constexpr std::size_t file_piece = 64 * 1024;

}  // namespace

bool write_message_file(const std::string& path, std::string_view body, int* error)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        *error = errno;
        return false;
    }
    // errno is saved at the write that failed, before the close and unlink below can change it.
    bool ok = unstuff(body, file_piece, [&](std::string_view piece) {
        if (write_all(fd.get(), piece))
            return true;
        *error = errno;
        return false;
    });
    // release() hands the descriptor over, so that the UniqueFd does not close it a second time. A
    // failed close also counts as a failed write, but an earlier error is kept.
    if (close(fd.release()) != 0 && ok) {
        *error = errno;
        ok = false;
    }
    if (!ok)
        unlink(path.c_str());
    return ok;
}

std::string account_text(std::string_view server, std::string_view user)
{
    if (server.empty())
        return {};
    std::string text(server);
    text += '\n';
    if (!user.empty()) {
        text += user;
        text += '\n';
    }
    return text;
}

std::string account_path_for(const std::string& message_path)
{
    constexpr std::string_view ending = ".msg";
    // Another ending stays in the name: "a.tmp" gives "a.tmp.acct".
    if (!std::string_view(message_path).ends_with(ending))
        return message_path + ".acct";
    return message_path.substr(0, message_path.size() - ending.size()) + ".acct";
}

void write_account_file(const std::string& path, std::string_view account, bool may_be_there)
{
    // This comes before the test for an empty account, so that an old file goes even when no new
    // one follows; left in place, it would also make the O_EXCL open fail.
    if (may_be_there)
        unlink(path.c_str());
    if (account.empty())
        return;
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return;
    bool ok = write_all(fd.get(), account);
    if (close(fd.release()) != 0 || !ok)
        unlink(path.c_str());
}

void remove_message_file(const std::string& path)
{
    unlink(path.c_str());
    unlink(account_path_for(path).c_str());
}

bool open_result_file(const std::string& path, TaggedCopy* tagged)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return false;
    struct stat status {};
    // Our user is asked once: it never changes while we run.
    static const uid_t own = geteuid();
    // The open descriptor is checked, not the path, so the file that passes is the one later read.
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != own)
        return false;
    tagged->file = std::move(fd);
    tagged->size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

}  // namespace vandrel
