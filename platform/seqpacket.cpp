/*
 * Carries messages between processes over Unix sequenced-packet sockets. A server listens and
 * accepts; a client connects, and gets its descriptor only after the peer proves to run as the
 * same user. Both turn a path into an address with one helper, whose folder descriptor must stay
 * open until the address has been used. Messages are then received singly or several at a time, or
 * just peeked at for their time stamp, which is 0 unless stamping is on for that descriptor.
 * Interrupted sends and receives are repeated.
 */
#include "platform/seqpacket.hpp"

#include "platform/deadline.hpp"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace vandrel {

namespace {

// The send time the system stamped a received message with; 0 when none.
std::int64_t arrival_of(msghdr* msg)
{
    // Control data is a chain of headers, so other kinds may come before the stamp. The result is
    // in nanoseconds: 2 s and 5 ns give 2000000005.
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS
            && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            return static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        }
    }
    return 0;
}

// The socket address of `path`. A path longer than an address holds is
// reached through its folder, opened, as /proc/self/fd/N/NAME: *folder
// keeps that open while the address is in use.
bool make_address(const std::string& path, sockaddr_un* address, UniqueFd* folder)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    std::string reach = path;
    // With the 108 bytes Linux gives sun_path, a path of 107 still fits with its closing zero; one
    // of 108 takes the detour.
    if (path.size() >= sizeof address->sun_path) {
        const std::size_t slash = path.rfind('/');
        // Without a folder part, or with the root as folder, the detour would not shorten
        // anything.
        if (slash == std::string::npos || slash == 0) {
            errno = ENAMETOOLONG;
            return false;
        }
        folder->reset(open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!*folder)
            return false;
        // With the folder open as descriptor 7, /very/long/folder/sock becomes
        // /proc/self/fd/7/sock. A name that is too long by itself still fails below.
        reach = "/proc/self/fd/" + std::to_string(folder->get()) + path.substr(slash);
        if (reach.size() >= sizeof address->sun_path) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
    // The closing zero comes from the memset above, and the length checks leave room for it.
    std::memcpy(address->sun_path, reach.data(), reach.size());
    return true;
}

// True when someone accepts connections on the socket file `address`.
bool listener_alive(const sockaddr_un& address)
{
    // Non-blocking, because connecting to a listener with a full backlog would otherwise wait.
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
    // The socket is bound and listening under a private name first and only
    // then linked to its real name, so that whoever finds the file can
    // connect at once. link() never replaces a name: of two listeners
    // started together only one gets it.
    const std::string staging = path + "." + std::to_string(getpid()) + ".new";
    sockaddr_un address;
    sockaddr_un staging_address;
    UniqueFd folder;
    UniqueFd staging_folder;
    if (!make_address(path, &address, &folder)
        || !make_address(staging, &staging_address, &staging_folder)) {
        *error = errno;
        return {};
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) {
        *error = errno;
        return {};
    }
    // A process with the same id may have left this name behind, and bind refuses a name that
    // exists.
    unlink(staging.c_str());
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&staging_address), sizeof staging_address)
            != 0
        || listen(fd.get(), backlog) != 0) {
        *error = errno;
        unlink(staging.c_str());
        return {};
    }
    // The second round is for a dead listener's file: the first link fails with EEXIST, the file
    // is removed, and the link is tried again. If another listener took the name in between, the
    // second round finds it alive and gives up.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (link(staging.c_str(), path.c_str()) == 0) {
            unlink(staging.c_str());
            return fd;
        }
        if (errno != EEXIST)
            break;
        struct stat st {};
        // lstat does not follow links, so a symbolic link counts as taken, as does any other file
        // that is not a socket. Only a socket that nobody answers on is removed.
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || listener_alive(address)) {
            errno = EADDRINUSE;
            break;
        }
        unlink(path.c_str());  // left by a listener that has died
    }
    *error = errno;
    unlink(staging.c_str());
    return {};
}

UniqueFd seqpacket_accept(int listen_fd, int* error, bool nonblocking)
{
    for (;;) {
        int fd =
            accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
        if (fd >= 0)
            return UniqueFd(fd);
        // ECONNABORTED means that one client gave up before it was accepted; the next may be fine,
        // so the wait goes on.
        if (errno != EINTR && errno != ECONNABORTED) {
            *error = errno;
            return {};
        }
    }
}

bool seqpacket_listener_alive(const std::string& path)
{
    sockaddr_un address;
    UniqueFd folder;
    if (!make_address(path, &address, &folder))
        return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISSOCK(st.st_mode) && listener_alive(address);
}

bool seqpacket_stamp_arrivals(int fd)
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

// Leaves the message in the queue for a later receive. One byte of room is enough, as only the
// control data matters; *arrival is written only when a message is there.
Pending seqpacket_peek_arrival(int fd, std::int64_t* arrival)
{
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        return Pending::closed;
    // An empty queue and a failed call both give none.
    if (n < 0)
        return Pending::none;
    *arrival = arrival_of(&msg);
    return Pending::message;
}

int seqpacket_recv_waiting(int fd, std::span<char> buffer, std::size_t slot_size,
                           std::span<ReceivedMessage> out, bool* closed)
{
    *closed = false;
    // Each message gets a slot of its own: a buffer of 65536 bytes with slots of 8192 holds 8, and
    // with room for 5 results, 5 are asked for. slot_size must not be 0.
    const std::size_t count = std::min(out.size(), buffer.size() / slot_size);
    if (count == 0)
        return 0;
    // A few messages a call, as a proxy sends them: the headers live on the
    // heap, as the threads' stacks are small.
    constexpr std::size_t control_size = CMSG_SPACE(sizeof(timespec));
    struct Slot {
        iovec iov;
        alignas(cmsghdr) char control[control_size];
    };
    // Neither vector may grow after this point, since the headers keep pointers into the slots.
    std::vector<Slot> slots(count);
    std::vector<mmsghdr> headers(count);
    for (std::size_t i = 0; i < count; ++i) {
        slots[i].iov = {buffer.data() + i * slot_size, slot_size};
        msghdr& msg = headers[i].msg_hdr;
        msg = {};
        msg.msg_iov = &slots[i].iov;
        msg.msg_iovlen = 1;
        msg.msg_control = slots[i].control;
        msg.msg_controllen = control_size;
    }
    int n;
    do {
        // Takes what is queued and does not wait for the rest: with 3 messages there and 8 slots,
        // it returns 3. With none it returns -1 and errno EAGAIN, which the caller receives as it
        // is.
        n = recvmmsg(fd, headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n;
    int taken = 0;
    // Messages ahead of the end are still delivered: lengths 12, 40, 0 give a result of 2 with
    // *closed set.
    for (; taken < n; ++taken) {
        mmsghdr& got = headers[static_cast<std::size_t>(taken)];
        // The end of the stream comes as messages of no length.
        if (got.msg_len == 0) {
            *closed = true;
            break;
        }
        ReceivedMessage& message = out[static_cast<std::size_t>(taken)];
        // The text is a view into the caller's buffer, so it holds only until that buffer is
        // reused or freed.
        message.text = {
            static_cast<const char*>(slots[static_cast<std::size_t>(taken)].iov.iov_base),
            std::min<std::size_t>(got.msg_len, slot_size)};
        message.truncated = (got.msg_hdr.msg_flags & MSG_TRUNC) != 0;
        message.arrival = arrival_of(&got.msg_hdr);
    }
    return taken;
}

ChannelOpen seqpacket_connect(const std::string& path, UniqueFd* out, int* error)
{
    sockaddr_un address;
    UniqueFd folder;
    if (!make_address(path, &address, &folder)) {
        *error = errno;
        return errno == ENOENT ? ChannelOpen::missing : ChannelOpen::failed;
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
        // A refused connection means a socket file whose listener is gone, which for the caller is
        // the same as no file.
        return errno == ENOENT || errno == ECONNREFUSED ? ChannelOpen::missing
                                                        : ChannelOpen::failed;
    }
    // Checked before *out is set, so a caller never holds a connection to another user's process;
    // this one closes with `fd`.
    if (!peer_is_own_user(fd.get())) {
        *error = EPERM;
        return ChannelOpen::wrong_peer;
    }
    *out = std::move(fd);
    return ChannelOpen::ok;
}

bool peer_is_own_user(int fd)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    // The kernel supplies these credentials, so the peer cannot choose what they say.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    return cred.uid == geteuid();
}

ssize_t seqpacket_recv(int fd, char* buf, std::size_t size, bool* truncated)
{
    iovec iov{buf, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        // recvmsg rather than recv, because the flags it returns tell whether the message was cut
        // to `size`. Without MSG_DONTWAIT, a blocking descriptor waits here.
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
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could
        // end the process.
        n = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(message.size());
}

bool seqpacket_send_within(int fd, std::string_view message, int wait_ms)
{
    // Fixed once, so repeated waits share one limit: of 100 ms, a first wait of 70 leaves 30 for
    // the next. Sending comes before the time check, so even a wait of 0 makes one attempt.
    const Deadline until = deadline_in(std::chrono::milliseconds(wait_ms));
    for (;;) {
        if (seqpacket_send(fd, message))
            return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        const int left = ms_left(until);
        if (left <= 0)
            return false;
        pollfd room{fd, POLLOUT, 0};
        // Waking up does not promise room, as another sender may fill it first; the loop therefore
        // sends again and, if that fails with EAGAIN, waits for the time left.
        if (poll(&room, 1, left) < 0 && errno != EINTR)
            return false;
    }
}

}  // namespace vandrel
