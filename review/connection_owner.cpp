#include "review/connection_owner.hpp"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vandrel {

namespace {

// An address as /proc/net/tcp and tcp6 write it: the address's 32-bit
// words in hexadecimal as the machine stores them, a colon, the port.
std::string proc_address(const sockaddr_storage& address)
{
    char text[64];
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::snprintf(text, sizeof text, "%08X:%04X", v4.sin_addr.s_addr, ntohs(v4.sin_port));
        return text;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::uint32_t words[4];
    std::memcpy(words, &v6.sin6_addr, sizeof words);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2],
                  words[3], ntohs(v6.sin6_port));
    return text;
}

}  // namespace

// The owner of the peer's socket: the line of the kernel's table whose
// local end is our peer and whose remote end is us.
bool connection_is_own_user(int fd)
{
    sockaddr_storage ours{}, theirs{};
    socklen_t our_length = sizeof ours, their_length = sizeof theirs;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &our_length) != 0
        || getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &their_length) != 0
        || ours.ss_family != theirs.ss_family
        || (ours.ss_family != AF_INET && ours.ss_family != AF_INET6))
        return false;
    const std::string peer = proc_address(theirs);
    const std::string us = proc_address(ours);
    const char* table = ours.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(table, "re"), std::fclose);
    if (!file)
        return false;
    char line[512];
    while (std::fgets(line, sizeof line, file.get())) {
        char local[64], remote[64];
        unsigned long uid = 0;
        if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %lu", local, remote, &uid) != 3)
            continue;
        if (peer == local && us == remote)
            return uid == static_cast<unsigned long>(geteuid());
    }
    return false;
}

}  // namespace vandrel
