#include "platform/seqpacket.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace vandrel {

namespace {

bool make_address(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

// True when someone accepts connections on the socket file `address`.
bool listener_alive(const sockaddr_un& address)
{
    UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe)
        return true;  // cannot tell: do not remove what may be alive
    if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    // A full backlog answers EAGAIN: alive, only busy.
    return errno != ECONNREFUSED && errno != ENOENT;
}

}  // namespace

UniqueFd seqpacket_listen(const std::string& path, int backlog, int* error)
{
    sockaddr_un address;
    if (!make_address(path, &address)) {
        *error = errno;
        return {};
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) {
        *error = errno;
        return {};
    }
    auto bind_it = [&] {
        return bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    };
    if (!bind_it()) {
        if (errno != EADDRINUSE) {
            *error = errno;
            return {};
        }
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || listener_alive(address)) {
            *error = EADDRINUSE;
            return {};
        }
        unlink(path.c_str());
        if (!bind_it()) {
            *error = errno;
            return {};
        }
    }
    if (listen(fd.get(), backlog) != 0) {
        *error = errno;
        unlink(path.c_str());
        return {};
    }
    return fd;
}

UniqueFd seqpacket_accept(int listen_fd, int* error)
{
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return UniqueFd(fd);
        if (errno != EINTR && errno != ECONNABORTED) {
            *error = errno;
            return {};
        }
    }
}

ChannelOpen seqpacket_connect(const std::string& path, UniqueFd* out, int* error)
{
    sockaddr_un address;
    if (!make_address(path, &address)) {
        *error = errno;
        return ChannelOpen::failed;
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) {
        *error = errno;
        return ChannelOpen::failed;
    }
    int rc;
    do {
        rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        *error = errno;
        return errno == ENOENT || errno == ECONNREFUSED ? ChannelOpen::missing
                                                        : ChannelOpen::failed;
    }
    if (!peer_is_own_user(fd.get())) {
        *error = EPERM;
        return ChannelOpen::wrong_peer;
    }
    *out = std::move(fd);
    return ChannelOpen::ok;
}

bool peer_is_own_user(int fd)
{
    ucred cred {};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    return cred.uid == geteuid();
}

ssize_t seqpacket_recv(int fd, char* buf, std::size_t size, bool* truncated)
{
    iovec iov {buf, size};
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (truncated)
        *truncated = n > 0 && (msg.msg_flags & MSG_TRUNC) != 0;
    return n;
}

bool seqpacket_send(int fd, std::string_view message)
{
    ssize_t n;
    do {
        n = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(message.size());
}

}  // namespace vandrel
