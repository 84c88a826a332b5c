#include "platform/socket_owner.hpp"

#include "platform/unique_fd.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>

namespace vandrel {

namespace {

// The two ends of a connection as its peer sees them: the peer's socket is
// bound to `peer` and connected to `local`.
struct Ends {
    int family = AF_UNSPEC;
    unsigned char peer_address[16] = {};
    unsigned char local_address[16] = {};
    std::uint16_t peer_port = 0;  // network order, both
    std::uint16_t local_port = 0;
};

std::size_t address_size(int family)
{
    return family == AF_INET ? 4 : 16;
}

bool take_end(const sockaddr_storage& end, int family, unsigned char* address, std::uint16_t* port)
{
    if (end.ss_family != family)
        return false;
    if (family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(end);
        std::memcpy(address, &in.sin_addr, 4);
        *port = in.sin_port;
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(end);
        std::memcpy(address, &in6.sin6_addr, 16);
        *port = in6.sin6_port;
    }
    return true;
}

// An IPv4 peer of an IPv6 socket is an IPv4 socket at its end.
void unmap_ipv4(Ends* ends)
{
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (ends->family != AF_INET6 || std::memcmp(ends->peer_address, mapped, 12) != 0
        || std::memcmp(ends->local_address, mapped, 12) != 0)
        return;
    ends->family = AF_INET;
    std::memmove(ends->peer_address, ends->peer_address + 12, 4);
    std::memmove(ends->local_address, ends->local_address + 12, 4);
}

bool read_ends(int fd, Ends* ends)
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0
        || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
        return false;
    ends->family = local.ss_family;
    if (ends->family != AF_INET && ends->family != AF_INET6)
        return false;
    if (!take_end(peer, ends->family, ends->peer_address, &ends->peer_port)
        || !take_end(local, ends->family, ends->local_address, &ends->local_port))
        return false;
    unmap_ipv4(ends);
    return true;
}

// A socket that has closed lingers as TIME_WAIT, which the system reports
// as nobody's (user 0): it is no owner.
bool is_owner_state(unsigned state)
{
    return state != static_cast<unsigned>(TCP_TIME_WAIT);
}

// Asks the kernel for the one socket with the peer's four addresses and
// ports. nullopt when it cannot say (no socket diagnostics here, or no
// such socket).
std::optional<uid_t> owner_from_diagnostics(const Ends& ends)
{
    UniqueFd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag)
        return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = static_cast<std::uint8_t>(ends.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    request.body.id.idiag_sport = ends.peer_port;
    request.body.id.idiag_dport = ends.local_port;
    std::memcpy(request.body.id.idiag_src, ends.peer_address, address_size(ends.family));
    std::memcpy(request.body.id.idiag_dst, ends.local_address, address_size(ends.family));
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(diag.get(), &request, sizeof request, 0,
                      reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request))
        return std::nullopt;

    // The kernel answers within the send; the wait is only a bound.
    pollfd answer{diag.get(), POLLIN, 0};
    int ready;
    do {
        ready = poll(&answer, 1, 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return std::nullopt;
    alignas(nlmsghdr) char buffer[8192];
    ssize_t length;
    do {
        length = recv(diag.get(), buffer, sizeof buffer, 0);
    } while (length < 0 && errno == EINTR);
    if (length <= 0)
        return std::nullopt;
    // The first message is the answer. NLMSG_OK's test, in lengths of one
    // sign: the macro compares the header's unsigned length with a signed one.
    const auto received = static_cast<std::size_t>(length);
    const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
    if (received < sizeof(nlmsghdr) || header->nlmsg_len < sizeof(nlmsghdr)
        || header->nlmsg_len > received)
        return std::nullopt;
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY
        || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;  // an error (no such socket) or something else
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (found->id.idiag_sport != ends.peer_port || found->id.idiag_dport != ends.local_port
        || !is_owner_state(found->idiag_state))
        return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
}

// An address and port as /proc/net/tcp writes them: each 32-bit word of
// the address as the machine holds it, in hexadecimal, then the port.
std::string proc_endpoint(int family, const unsigned char* address, std::uint16_t port)
{
    std::string text;
    char word[12];
    for (std::size_t at = 0; at < address_size(family); at += 4) {
        std::uint32_t value;
        std::memcpy(&value, address + at, 4);
        std::snprintf(word, sizeof word, "%08X", value);
        text += word;
    }
    std::snprintf(word, sizeof word, ":%04X", ntohs(port));
    return text + word;
}

struct CloseFile {
    void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

std::optional<uid_t> tcp_peer_owner_from_proc(int fd)
{
    Ends ends;
    if (!read_ends(fd, &ends))
        return std::nullopt;
    std::unique_ptr<FILE, CloseFile> table(
        std::fopen(ends.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re"));
    if (!table)
        return std::nullopt;
    const std::string peer = proc_endpoint(ends.family, ends.peer_address, ends.peer_port);
    const std::string local = proc_endpoint(ends.family, ends.local_address, ends.local_port);
    char line[512];
    // Each socket: its slot, its own end, its peer's, its state, two queue
    // and timer fields, the retransmissions, its owner.
    while (std::fgets(line, sizeof line, table.get())) {
        char own_end[64];
        char other_end[64];
        unsigned state = 0;
        unsigned long owner = 0;
        if (std::sscanf(line, " %*u: %63s %63s %x %*s %*s %*s %lu", own_end, other_end, &state,
                        &owner)
                == 4
            && own_end == peer && other_end == local)
            return is_owner_state(state) ? std::optional<uid_t>(static_cast<uid_t>(owner))
                                         : std::nullopt;
    }
    return std::nullopt;
}

std::optional<uid_t> tcp_peer_owner(int fd)
{
    Ends ends;
    if (!read_ends(fd, &ends))
        return std::nullopt;
    if (auto owner = owner_from_diagnostics(ends))
        return owner;
    return tcp_peer_owner_from_proc(fd);
}

}  // namespace vandrel
