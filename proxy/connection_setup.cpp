#include "proxy/connection_setup.hpp"

#include "common/limits.hpp"
#include "platform/deadline.hpp"
#include "proxy/screen.hpp"
#include "proxy/tls_context.hpp"
#include "proxy/tls_stream.hpp"

#include <chrono>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>

namespace vandrel {

namespace {

// The client's one line, sent as far as it goes in a few seconds: a client
// that reads nothing must not keep the thread.
void tell_client(PeerStream* client, const std::string& line)
{
    const Deadline deadline = deadline_in(std::chrono::seconds(5));
    std::size_t sent = 0;
    while (sent < line.size()) {
        std::size_t put = 0;
        StreamResult result = client->write(line.data() + sent, line.size() - sent, &put);
        if (result == StreamResult::closed || result == StreamResult::ended)
            return;
        sent += put;
        if (result == StreamResult::wait) {
            const int left = ms_left(deadline);
            if (left <= 0)
                return;
            pollfd p{client->fd(), client->write_events(), 0};
            ::poll(&p, 1, left);
        }
    }
    client->finish();
    // What the client sent meanwhile (its login, say) is read and dropped
    // for a moment before the close: closing on unread bytes resets the
    // connection, and a reset can take our line with it before the client
    // reads it.
    ::shutdown(client->fd(), SHUT_WR);
    char sink[4096];
    for (int pieces = 0; pieces < 64; ++pieces) {
        const int left = ms_left(deadline);
        pollfd p{client->fd(), POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            break;
        if (::recv(client->fd(), sink, sizeof sink, 0) <= 0)
            break;
    }
}

}  // namespace

bool start_client_tls(Connection* connection, SSL_CTX* context)
{
    auto* plain = dynamic_cast<PlainStream*>(connection->client.get());
    UniqueSsl ssl = plain ? client_session(context) : nullptr;
    std::string reason = "TLS is already on";
    if (ssl) {
        auto tls = std::make_unique<TlsStream>(plain->release_socket(), std::move(ssl));
        connection->client = std::move(tls);
        auto* stream = static_cast<TlsStream*>(connection->client.get());
        if (stream->handshake(client_handshake_timeout, &reason))
            return true;
    } else if (plain) {
        reason = "no memory for TLS";
    }
    screen_log(log_region, colour::red, "Client %s - %s",
               peer_text(connection->client_peer).c_str(), reason.c_str());
    return false;
}

bool set_up_connection(Connection* connection, const ConnectionSetup& setup, EndReason* why)
{
    if (setup.client_tls && setup.client_tls_implicit
        && !start_client_tls(connection, setup.client_tls)) {
        *why = EndReason::tls_failed;
        return false;
    }

    ServerLeg leg;
    ServerLegFailure failure;
    if (!open_server_leg(setup.server, &leg, &failure)) {
        const std::string where = target_text(setup.server);
        if (failure.not_connected)
            std::fprintf(stderr, "***** Couldn't Connect to ISP\n");
        screen_log(log_region, colour::red, "Server %s - %s", where.c_str(),
                   failure.reason.c_str());
        tell_client(connection->client.get(),
                    "-ERR Mail server " + where + ": " + failure.reason + "\r\n");
        *why = failure.tls_failed ? EndReason::tls_failed : EndReason::refused;
        return false;
    }
    connection->server = std::move(leg.stream);
    connection->server_peer = leg.peer;
    connection->server_greeting = std::move(leg.greeting);
    return true;
}

}  // namespace vandrel
