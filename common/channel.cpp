#include "common/channel.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

namespace {

bool refuse(std::string* error, const std::string& why)
{
    if (error)
        *error = why;
    return false;
}

// A directory that another user made (or a link planted in /tmp) would let
// them read the channel or stand in for the daemon.
bool check_dir(const std::string& dir, std::string* error)
{
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
        return refuse(error, dir + ": " + std::strerror(errno));
    if (S_ISLNK(st.st_mode))
        return refuse(error, dir + ": is a symbolic link");
    if (!S_ISDIR(st.st_mode))
        return refuse(error, dir + ": is not a directory");
    if (st.st_uid != geteuid())
        return refuse(error, dir + ": is not owned by this user");
    return true;
}

}  // namespace

std::optional<std::string> runtime_dir(std::string* error)
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string dir;
    if (xdg && *xdg) {
        dir = xdg;
    } else {
        dir = "/tmp/vandrel-" + std::to_string(geteuid());
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            refuse(error, dir + ": " + std::strerror(errno));
            return std::nullopt;
        }
    }
    if (!check_dir(dir, error))
        return std::nullopt;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string channel_file_name(const std::string& home)
{
    std::string path = home;
    char real[PATH_MAX];
    if (realpath(home.c_str(), real))
        path = real;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // FNV-1a, 64 bits: stable across builds and machines, and spread well
    // enough that two homes of one user never share a name in practice.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : path) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(channel_name) + "-" + digits;
}

std::optional<std::string> channel_path(const std::string& home, std::string* error)
{
    auto dir = runtime_dir(error);
    if (!dir)
        return std::nullopt;
    std::string path = *dir + "/" + channel_file_name(home);
    if (path.size() > max_channel_path) {
        refuse(error,
               *dir + ": runtime folder path too long for the channel (at most "
                   + std::to_string(max_channel_path - channel_file_name(home).size() - 1)
                   + " characters)");
        return std::nullopt;
    }
    return path;
}

ChannelRequest parse_request(std::string_view request)
{
    ChannelRequest parsed;
    if (request == request_quit) {
        parsed.kind = ChannelRequest::Kind::quit;
    } else if (request == request_cycle) {
        parsed.kind = ChannelRequest::Kind::cycle;
    } else if (request.size() > request_file.size() && request.starts_with(request_file)) {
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
