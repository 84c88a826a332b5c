/*
 * Derives the place of a home's channel from the home alone, and turns requests into text and
 * back. channel_path joins the folder that channel_folder has checked to the hashed name from
 * channel_file_name, so two programs given the same home arrive at the same socket. parse_request
 * takes apart what file_request puts together. Nothing is kept between calls.
 */
#include "common/channel.hpp"

#include "platform/unique_fd.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

namespace {

std::nullopt_t refuse(std::string* error, const std::string& why)
{
    if (error)
        *error = why;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> channel_folder(const std::string& home, std::string* error, bool make)
{
    std::string dir = home;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    dir += "/";
    dir += channel_folder_name;
    // A folder that already exists is no failure here: whatever lies under the name is judged by
    // the open and the owner check below.
    if (make && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return refuse(error, dir + ": " + std::strerror(errno));
    // Checked as opened, not by name: a link planted there is never
    // followed.
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT && !make)
            return dir;  // no daemon has served this home yet: nothing to connect to
        if (errno == ELOOP)
            return refuse(error, dir + ": is a symbolic link");
        return refuse(error, dir + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return refuse(error, dir + ": " + std::strerror(errno));
    // A folder another user made would let them stand in for the daemon.
    if (st.st_uid != geteuid())
        return refuse(error, dir + ": is not owned by this user");
    // The mask picks the bits of group and others: 0755 leaves 055 and is tightened, 0700 leaves 0
    // and is not touched. Working on the descriptor changes the very folder whose owner was just
    // checked.
    if ((st.st_mode & 077) != 0 && fchmod(fd.get(), 0700) != 0)
        return refuse(error, dir + ": " + std::strerror(errno));
    return dir;
}

std::string channel_file_name(const std::string& home)
{
    std::string path = home;
    char real[PATH_MAX];
    if (realpath(home.c_str(), real))
        path = real;
    // Matters when realpath failed and the path is still as given: "/x/" and "/x" must give one
    // hash.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // FNV-1a, 64 bits: stable across builds and machines, and spread well
    // enough that two homes of one user never share a name in practice.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Both ends must compute the same name, so the order of the two steps and the wrap at 64 bits
    // are part of the rule.
    for (unsigned char c : path) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    // Room for 16 digits and the terminating zero; the format pads a small hash with zeros.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(channel_name) + "-" + digits;
}

std::optional<std::string> channel_path(const std::string& home, std::string* error)
{
    auto dir = channel_folder(home, error);
    if (!dir)
        return std::nullopt;
    return *dir + "/" + channel_file_name(home);
}

ChannelRequest parse_request(std::string_view request)
{
    ChannelRequest parsed;
    if (request == request_quit) {
        parsed.kind = ChannelRequest::Kind::quit;
    } else if (request == request_cycle) {
        parsed.kind = ChannelRequest::Kind::cycle;
    } else if (request.size() > request_file.size() && request.starts_with(request_file)) {
        // The length test above leaves at least one byte here for remove_suffix to take. "FILE a b
        // c " becomes "a b c", then message path "a" and result path "b c".
        std::string_view paths = request.substr(request_file.size());
        paths.remove_suffix(1);
        paths = paths.substr(0, paths.find('\0'));
        const std::size_t blank = paths.find(' ');
        if (blank == std::string_view::npos || blank == 0) {
            parsed.kind = ChannelRequest::Kind::malformed_file;
        } else {
            parsed.kind = ChannelRequest::Kind::file;
            parsed.message_path = paths.substr(0, blank);
            parsed.result_path = paths.substr(blank + 1);
        }
    }
    return parsed;
}

std::string file_request(std::string_view message_path, std::string_view result_path)
{
    std::string request(request_file);
    request.append(message_path);
    request.push_back(' ');
    request.append(result_path);
    request.push_back(' ');
    return request;
}

}  // namespace vandrel
