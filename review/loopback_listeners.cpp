#include "review/loopback_listeners.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vandrel {

namespace {

constexpr int backlog = 32;

UniqueFd listener(int family, int port, int* error)
{
    UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        *error = errno;
        return fd;
    }
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0 || listen(fd.get(), backlog) != 0) {
        *error = errno;
        fd.reset();
    }
    return fd;
}

std::string refusal(int port, const char* address, int error)
{
    std::string where = "port " + std::to_string(port) + " on " + address;
    if (error == EADDRINUSE)
        return where + " is taken (another program listens there): choose another with --port";
    if (error == EACCES)
        return where + " is not allowed to this user: choose one above 1023 with --port";
    return where + ": " + std::strerror(error);
}

}  // namespace

std::vector<UniqueFd> listen_on_loopback(int port, std::string* why)
{
    std::vector<UniqueFd> listeners;
    int error = 0;
    UniqueFd v4 = listener(AF_INET, port, &error);
    if (!v4) {
        *why = refusal(port, "127.0.0.1", error);
        return {};
    }
    listeners.push_back(std::move(v4));
    UniqueFd v6 = listener(AF_INET6, port, &error);
    if (v6) {
        listeners.push_back(std::move(v6));
    } else if (error != EAFNOSUPPORT && error != EADDRNOTAVAIL) {
        // A browser may try ::1 for "localhost" first: another program
        // there would get the secret's cookie.
        *why = refusal(port, "::1", error);
        return {};
    }
    return listeners;
}

}  // namespace vandrel
