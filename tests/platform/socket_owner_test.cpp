// The owner of a loopback peer's socket, from the kernel's socket
// diagnostics and from /proc/net, for IPv4 and IPv6; a stranger's socket
// (a forked child of a user id no account has) when the tests run as root.
#include "platform/socket_owner.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vandrel {
namespace {

// A listener on a loopback address of `family` and a free port; none when
// the machine has no such address (no IPv6).
struct Loopback {
    int family;
    UniqueFd listener;
    // Zeroed, so the port is 0 and bind picks a free one; the constructor then has getsockname
    // write the chosen port back here for connect_to to use.
    sockaddr_storage address{};
    socklen_t length = 0;

    explicit Loopback(int family_) : family(family_)
    {
        listener.reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof in;
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            length = sizeof in6;
        }
        // Any failing step empties the listener, which is how callers learn that this family is
        // not available.
        if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0
            || listen(listener.get(), 4) != 0
            || getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            listener.reset();
    }

    // The kernel completes a loopback connection into the listen queue before anyone accepts it,
    // so one thread can call this first and take afterwards.
    UniqueFd connect_to() const
    {
        UniqueFd client(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
            client.reset();
        return client;
    }

    UniqueFd take() const
    {
        // Waits at most ten seconds, so a connection that does not arrive gives an empty
        // descriptor instead of a test that hangs in accept.
        pollfd ready{listener.get(), POLLIN, 0};
        if (poll(&ready, 1, 10000) != 1)
            return {};
        return UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

TEST(SocketOwner, ALoopbackPeerOfOurOwnIsOursEitherWay)
{
    for (int family : {AF_INET, AF_INET6}) {
        Loopback loopback(family);
        if (!loopback.listener) {
            // Only IPv6 may be absent; without an IPv4 loopback the test fails rather than passing
            // with nothing looked up.
            ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
            std::printf("no IPv6 loopback here: only IPv4 is looked up\n");
            continue;
        }
        UniqueFd client = loopback.connect_to();
        ASSERT_TRUE(client) << family;
        UniqueFd served = loopback.take();
        ASSERT_TRUE(served) << family;
        // From either end the other end's socket is ours.
        for (int end : {served.get(), client.get()}) {
            // Both ends belong to this process, so each lookup must give its effective user id, by
            // way of the diagnostics and of /proc/net alike.
            EXPECT_EQ(tcp_peer_owner(end), std::optional<uid_t>(geteuid())) << family;
            EXPECT_EQ(tcp_peer_owner_from_proc(end), std::optional<uid_t>(geteuid())) << family;
        }
    }
}

TEST(SocketOwner, NoOwnerForWhatIsNoConnectedTcpSocket)
{
    // Three kinds of descriptor without a TCP peer: a TCP socket that was not connected, a
    // connected Unix socket, and no descriptor at all. Each must give no owner.
    UniqueFd unconnected(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd local(pair[0]);
    UniqueFd other(pair[1]);
    for (int fd : {unconnected.get(), local.get(), -1}) {
        EXPECT_EQ(tcp_peer_owner(fd), std::nullopt) << fd;
        EXPECT_EQ(tcp_peer_owner_from_proc(fd), std::nullopt) << fd;
    }
}

TEST(SocketOwner, AStrangersPeerIsTheStrangers)
{
    // Only root can take on another user id here, so other users skip this test.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become a user id no account has";
    const uid_t stranger = test::unused_uid();
    for (int family : {AF_INET, AF_INET6}) {
        Loopback loopback(family);
        if (!loopback.listener)
            continue;
        // A private channel beside the TCP connection: the child reports on it that it has
        // connected and waits on it for leave to end.
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        UniqueFd ours(ends[0]);
        UniqueFd theirs(ends[1]);
        // The stranger connects and holds the connection until told to end.
        test::Stranger child(stranger, [&] {
            // The socket is created inside the child, so it belongs to the stranger. Made before
            // the change of user it would belong to root and the test would show nothing.
            UniqueFd client = loopback.connect_to();
            char go = 0;
            if (!client || write(theirs.get(), "c", 1) != 1 || read(theirs.get(), &go, 1) != 1)
                return 1;
            return 0;
        });
        pollfd connected{ours.get(), POLLIN, 0};
        // This process still holds the child's end too, so a child that fails early causes no end
        // of file here; the time limit is what ends the wait.
        ASSERT_EQ(poll(&connected, 1, 10000), 1) << family;
        char byte = 0;
        ASSERT_EQ(read(ours.get(), &byte, 1), 1) << family;
        UniqueFd served = loopback.take();
        ASSERT_TRUE(served) << family;
        EXPECT_EQ(tcp_peer_owner(served.get()), std::optional<uid_t>(stranger)) << family;
        EXPECT_EQ(tcp_peer_owner_from_proc(served.get()), std::optional<uid_t>(stranger)) << family;
        // Sent only after both lookups, because the child closes its socket once it reads this
        // byte, and the lookups need the connection still held by its owner.
        ASSERT_EQ(write(ours.get(), "g", 1), 1);
        // Zero means that the child connected, reported and was released in order; a failure at
        // any of these steps gives 1.
        EXPECT_EQ(child.result(), 0) << family;
    }
}

}  // namespace
}  // namespace vandrel
