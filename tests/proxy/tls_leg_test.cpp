// TLS on loopback with certificates made for the test: the server's leg
// takes only a certificate its trust vouches for and that names the server,
// and a relay with TLS on both legs carries a session whole when the client
// reads slowly, when several commands come in one record, and when a record
// holds more than the proxy took of it at once.
#include "proxy/connection_setup.hpp"
#include "proxy/relay.hpp"
#include "proxy/screen.hpp"
#include "proxy/server_leg.hpp"
#include "proxy/tls_context.hpp"
#include "proxy/tls_stream.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace vandrel {
namespace {

using namespace std::chrono_literals;

// Blocking from now on, but never for more than 10 s a call.
void blocking_within_ten_seconds(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const timeval bound{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

// Writes all of `bytes` in one SSL_write: one record for up to 16 KiB.
bool tls_write(SSL* ssl, const std::string& bytes)
{
    std::size_t put = 0;
    return SSL_write_ex(ssl, bytes.data(), bytes.size(), &put) == 1 && put == bytes.size();
}

// Reads until `wanted` bytes are there or the stream ends (or 10 s pass
// without a byte).
std::string tls_read(SSL* ssl, std::size_t wanted)
{
    std::string got;
    char buffer[16 * 1024];
    while (got.size() < wanted) {
        std::size_t n = 0;
        if (SSL_read_ex(ssl, buffer, std::min(sizeof buffer, wanted - got.size()), &n) != 1)
            break;
        got.append(buffer, n);
    }
    return got;
}

// A server of the test's on 127.0.0.1: a thread takes its one connection,
// does TLS with `context` and runs `serve` on it.
class LoopbackTlsServer {
public:
    LoopbackTlsServer(SSL_CTX* context, std::function<void(SSL*)> serve)
    {
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(listener_.get(), 1), 0);
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, context, serve] {
            pollfd waiting{listener_.get(), POLLIN, 0};
            if (poll(&waiting, 1, 10000) != 1)
                return;
            UniqueFd peer(accept(listener_.get(), nullptr, nullptr));
            if (!peer)
                return;
            blocking_within_ten_seconds(peer.get());
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, peer.get());
            if (SSL_accept(ssl) == 1) {
                serve(ssl);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ERR_clear_error();
        });
    }
    ~LoopbackTlsServer() { thread_.join(); }

    std::uint16_t port() const { return port_; }

private:
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

class TlsLeg : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A peer that has gone fails a write, as in the proxy itself.
        signal(SIGPIPE, SIG_IGN);
        screen_set_output(-1);
        screen_open(32, 96);
        screen_paint(8, 0);
    }

    void SetUp() override
    {
        ca_ = test::make_test_ca(dir_.path(), "ca");
        good_ = test::make_test_certificate(dir_.path(), "server", ca_);
    }

    // A context for the test's server (the proxy's for its clients serves
    // as well) with this certificate.
    static UniqueSslCtx serving(const test::TestCertificate& certificate)
    {
        std::string error;
        UniqueSslCtx context =
            make_client_tls(certificate.certificate.c_str(), certificate.key.c_str(), &error);
        EXPECT_TRUE(context) << error;
        return context;
    }

    test::TempDir dir_;
    test::TestCa ca_;
    test::TestCertificate good_;
};

TEST_F(TlsLeg, TheServersCertificateMustBeTrustedAndNameIt)
{
    const test::TestCa stranger = test::make_test_ca(dir_.path(), "stranger");
    const test::TestCertificate elsewhere =
        test::make_test_certificate(dir_.path(), "elsewhere", ca_, "DNS:mail.example.org");
    const test::TestCertificate expired =
        test::make_test_certificate(dir_.path(), "expired", ca_, test::test_names, true);
    const struct {
        const char* name;
        const test::TestCertificate& certificate;
        const std::string& trust;
        const char* host;
        const char* refusal;  // null: the greeting comes through
    } cases[] = {
        {"an address it names", good_, ca_.certificate, "127.0.0.1", nullptr},
        {"a name it names", good_, ca_.certificate, "localhost", nullptr},
        {"another name", elsewhere, ca_.certificate, "127.0.0.1",
         "certificate name does not match the server"},
        {"another issuer", good_, stranger.certificate, "127.0.0.1",
         "certificate from an unknown issuer"},
        {"out of date", expired, ca_.certificate, "127.0.0.1", "certificate has expired"},
    };
    for (const auto& c : cases) {
        const UniqueSslCtx serving_context = serving(c.certificate);
        LoopbackTlsServer server(serving_context.get(), [](SSL* ssl) {
            tls_write(ssl, "+OK hello\r\n");
            char byte;
            SSL_read(ssl, &byte, 1);  // until the proxy's side goes
        });
        std::string error;
        const UniqueSslCtx trust = make_server_tls(c.trust.c_str(), &error);
        ASSERT_TRUE(trust) << error;
        ServerTarget target;
        target.host = read_server_host(c.host);
        target.port = server.port();
        target.security = ServerSecurity::pop3s;
        target.tls = trust.get();
        target.greeting_time = 10s;
        ServerLeg leg;
        ServerLegFailure failure;
        const bool opened = open_server_leg(target, &leg, &failure);
        if (!c.refusal) {
            EXPECT_TRUE(opened) << c.name << ": " << failure.reason;
            EXPECT_EQ(leg.greeting, "+OK hello\r\n") << c.name;
        } else {
            EXPECT_FALSE(opened) << c.name;
            EXPECT_EQ(failure.reason, c.refusal) << c.name;
            EXPECT_TRUE(failure.tls_failed) << c.name;
        }
    }
}

// A TLS write that had to wait is offered again with the length it had,
// as OpenSSL asks, however much more the relay holds for the peer by then.
TEST_F(TlsLeg, AWriteThatWaitedIsOfferedAgainWithItsLength)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd peer(pair[0]);
    const int small = 4096;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    const UniqueSslCtx context = serving(good_);
    TlsStream stream(UniqueFd(pair[1]), client_session(context.get()));

    UniqueSslCtx peer_context(SSL_CTX_new(TLS_client_method()));
    SSL* peer_ssl = SSL_new(peer_context.get());
    SSL_set_fd(peer_ssl, peer.get());
    blocking_within_ten_seconds(peer.get());
    std::thread handshake([&] { SSL_connect(peer_ssl); });
    std::string reason;
    EXPECT_TRUE(stream.handshake(10s, &reason)) << reason;
    handshake.join();

    // Writes of 100 bytes until one has to wait: the peer reads nothing.
    const std::string bytes(400, 'x');
    std::size_t put = 0;
    StreamResult result = StreamResult::progress;
    for (int i = 0; i < 100000 && result == StreamResult::progress; ++i)
        result = stream.write(bytes.data(), 100, &put);
    ASSERT_EQ(result, StreamResult::wait);
    // The peer takes everything (as raw bytes: their meaning is no matter).
    fcntl(peer.get(), F_SETFL, fcntl(peer.get(), F_GETFL) | O_NONBLOCK);
    char sink[65536];
    while (recv(peer.get(), sink, sizeof sink, 0) > 0) {
    }
    // Offered again with more behind it: the 100 bytes go, no more.
    EXPECT_EQ(stream.write(bytes.data(), bytes.size(), &put), StreamResult::progress);
    EXPECT_EQ(put, 100u);
    SSL_free(peer_ssl);
}

// A relay with TLS on both legs: the client speaks POP3S to the proxy (-t),
// the proxy POP3S to the server.
TEST_F(TlsLeg, ARelayOnTlsCarriesEveryByteWhateverTheRecordsAndTheReader)
{
    // The greeting: longer than the proxy reads of it while it waits for
    // it, in one record, so that the rest waits decrypted in OpenSSL where
    // no poll sees it.
    const std::string greeting = "+OK " + std::string(700, 'g') + "\r\n";
    // Each LIST is answered with a megabyte, more than the proxy holds for
    // a client at once.
    std::string list = "+OK\r\n";
    while (list.size() < 1024 * 1024)
        list += std::to_string(list.size()) + " 1234\r\n";
    list += ".\r\n";
    const std::string commands = "NOOP\r\nLIST\r\nLIST\r\nLIST\r\nQUIT\r\n";
    std::string server_got;

    const UniqueSslCtx serving_context = serving(good_);
    LoopbackTlsServer server(serving_context.get(), [&](SSL* ssl) {
        if (!tls_write(ssl, greeting))
            return;
        server_got = tls_read(ssl, commands.size());
        bool going = tls_write(ssl, "+OK\r\n");
        for (int i = 0; i < 3 && going; ++i) {
            for (std::size_t at = 0; at < list.size() && going; at += 16 * 1024)
                going = tls_write(ssl, list.substr(at, 16 * 1024));
        }
        if (going)
            tls_write(ssl, "+OK bye\r\n");
    });

    std::string error;
    const UniqueSslCtx trust = make_server_tls(ca_.certificate.c_str(), &error);
    ASSERT_TRUE(trust) << error;
    const UniqueSslCtx for_clients = serving(good_);
    ConnectionSetup setup;
    setup.server.host = read_server_host("127.0.0.1");
    setup.server.port = server.port();
    setup.server.security = ServerSecurity::pop3s;
    setup.server.tls = trust.get();
    setup.client_tls = for_clients.get();
    setup.client_tls_implicit = true;

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd client_end(pair[0]);
    // The proxy's side of the client's leg fills at once: its TLS writes
    // wait, and are offered again, while more of the answers comes in.
    const int small = 4096;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(start_relay(make_client_connection(UniqueFd(pair[1]), PeerAddress{}, &setup)), 0);

    UniqueSslCtx client_context(SSL_CTX_new(TLS_client_method()));
    blocking_within_ten_seconds(client_end.get());
    SSL* ssl = SSL_new(client_context.get());
    SSL_set_fd(ssl, client_end.get());
    ASSERT_EQ(SSL_connect(ssl), 1);
    EXPECT_EQ(tls_read(ssl, greeting.size()), greeting);
    // Every command in one record.
    ASSERT_TRUE(tls_write(ssl, commands));
    // A slow reader: nothing for a while, then small reads with pauses.
    std::this_thread::sleep_for(300ms);
    const std::string expected = "+OK\r\n" + list + list + list + "+OK bye\r\n";
    std::string got;
    char buffer[4096];
    for (int reads = 0; got.size() < expected.size(); ++reads) {
        std::size_t n = 0;
        if (SSL_read_ex(ssl, buffer, sizeof buffer, &n) != 1)
            break;
        got.append(buffer, n);
        if (reads % 64 == 0)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(server_got, commands);
    SSL_free(ssl);
    EXPECT_TRUE(test::wait_until([] { return relay_connections.load() == 0; }, 10s));
}

}  // namespace
}  // namespace vandrel
