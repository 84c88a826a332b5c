// The addresses the proxy reads from its command line and shows on its
// screen: the server's host (-r), the listening address (-b), and peers.
#include "proxy/listen_address.hpp"
#include "proxy/peer_address.hpp"
#include "proxy/server_host.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

namespace vandrel {
namespace {

// Turns addresses from text into the forms the proxy listens on, connects to and prints, and
// compares them as text. Server hosts go through read_server_host and then server_addresses,
// listening addresses through listen_addresses, and peer_text makes both results readable. This
// helper builds a peer from a literal for the screen forms: it tries IPv4 first, and what is not
// dotted IPv4 must parse as IPv6, including IPv4 addresses mapped into IPv6.
PeerAddress address_of(const char* text, int port)
{
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        return peer_address(v4);
    }
    sockaddr_in6 v6{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    return peer_address(v6);
}

TEST(ServerHost, KindAndAddresses)
{
    struct Case {
        const char* given;
        HostKind kind;
        std::vector<std::string> addresses;  // for literals: what is tried
    };
    const Case cases[] = {
        {"127.0.0.1", HostKind::dotted, {"127.0.0.1:110"}},
        // A dotted address converts as it always has, valid or not.
        {"999.1.1.1", HostKind::dotted, {"255.255.255.255:110"}},
        {"127.1", HostKind::dotted, {"127.0.0.1:110"}},
        {"::1", HostKind::ipv6_literal, {"[::1]:110"}},
        {"[2001:db8::5]", HostKind::ipv6_literal, {"[2001:db8::5]:110"}},
        {"2001:db8::5", HostKind::ipv6_literal, {"[2001:db8::5]:110"}},
        // An IPv4 address in IPv6 brackets is no IPv6 literal.
        {"[127.0.0.1]", HostKind::name, {}},
        {"pop.example.org", HostKind::name, {}},
    };
    for (const Case& c : cases) {
        ServerHost host = read_server_host(c.given);
        EXPECT_EQ(host.kind, c.kind) << c.given;
        // Names are checked for their kind only, as turning them into addresses would depend on a
        // resolver.
        if (c.kind == HostKind::name)
            continue;
        std::vector<PeerAddress> found;
        ASSERT_TRUE(server_addresses(host, 110, &found)) << c.given;
        std::vector<std::string> shown;
        for (const PeerAddress& a : found)
            shown.push_back(peer_text(a));
        EXPECT_EQ(shown, c.addresses) << c.given;
    }
}

TEST(ServerHost, NamesGiveEveryAddressAndUnknownNamesNone)
{
    std::vector<PeerAddress> found;
    ASSERT_TRUE(server_addresses(read_server_host("localhost"), 995, &found));
    ASSERT_FALSE(found.empty());
    // A machine may give localhost as IPv4, IPv6 or both, in either order, so each result is
    // checked against the two possible texts instead of a fixed list.
    for (const PeerAddress& a : found) {
        std::string text = peer_text(a);
        EXPECT_TRUE(text == "127.0.0.1:995" || text == "[::1]:995") << text;
    }
    // The list still holds the addresses of localhost here, so a failed lookup has to empty it.
    // The .invalid domain is reserved and has no hosts.
    EXPECT_FALSE(server_addresses(read_server_host("no-such-host.invalid"), 995, &found));
    EXPECT_TRUE(found.empty());
}

TEST(ListenAddress, LoopbackByDefaultAnyOrOneLiteralAndWhetherOnlyLoopback)
{
    struct Case {
        const char* given;
        bool valid;
        std::vector<std::string> addresses;  // "!" marks one that may be left out
        bool loopback = false;               // reached from this machine only
    };
    const Case cases[] = {
        {nullptr, true, {"127.0.0.1:1110", "![::1]:1110"}, true},
        {"any", true, {"0.0.0.0:1110", "![::]:1110"}},
        {"192.0.2.7", true, {"192.0.2.7:1110"}},
        {"127.0.0.2", true, {"127.0.0.2:1110"}, true},
        {"::1", true, {"[::1]:1110"}, true},
        {"::ffff:127.0.0.1", true, {"127.0.0.1:1110"}, true},
        {"::ffff:192.0.2.7", true, {"192.0.2.7:1110"}},
        {"[fd00::2]", true, {"[fd00::2]:1110"}},
        {"ANY", false, {}},
        {"localhost", false, {}},  // no name is looked up
        {"", false, {}},
        {"192.0.2.7:25", false, {}},
        {"[::1", false, {}},
    };
    for (const Case& c : cases) {
        auto found = listen_addresses(c.given, 1110);
        const char* shown = c.given ? c.given : "(none)";
        // A refused text must give no list at all, so it can't be mistaken for a list without
        // addresses.
        ASSERT_EQ(found.has_value(), c.valid) << shown;
        if (!found)
            continue;
        std::vector<std::string> texts;
        for (const ListenAddress& a : *found)
            texts.push_back((a.optional ? "!" : "") + peer_text(a.address));
        EXPECT_EQ(texts, c.addresses) << shown;
        EXPECT_EQ(loopback_only(*found), c.loopback) << shown;
    }
}

TEST(PeerAddress, ScreenFormsForIpv4AndIpv6)
{
    EXPECT_EQ(refusal_origin(address_of("192.168.1.10", 110)), "R(   192.168.1.10:  110)");
    EXPECT_EQ(refusal_origin(address_of("2001:db8::1", 995)), "R([2001:db8::1]:995)");
    // An IPv4 peer that reached an IPv6 socket is shown as IPv4.
    EXPECT_EQ(refusal_origin(address_of("::ffff:10.0.0.1", 110)), "R(       10.0.0.1:  110)");
    EXPECT_EQ(peer_text(address_of("::ffff:10.0.0.1", 110)), "10.0.0.1:110");
    EXPECT_EQ(peer_text(address_of("fe80::1", 40000)), "[fe80::1]:40000");
    // A peer without an address gives an empty text rather than a made-up address.
    EXPECT_EQ(peer_text(PeerAddress{}), "");
}

}  // namespace
}  // namespace vandrel
