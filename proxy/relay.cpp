#include "proxy/relay.hpp"

#include "common/limits.hpp"
#include "platform/deadline.hpp"
#include "platform/read_all.hpp"
#include "platform/thread.hpp"
#include "proxy/connection_setup.hpp"
#include "proxy/multiline.hpp"
#include "proxy/relay_limits.hpp"
#include "proxy/screen.hpp"
#include "proxy/session.hpp"
#include "proxy/status_line.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vandrel {

std::atomic<int> relay_connections{0};

namespace {

// Each receive asks for this much; the tagged copy is read in pieces of it.
constexpr std::size_t receive_size = 64 * 1024;

// Once this much waits to be sent to a peer, nothing more is read for it:
// a slow reader holds its own connection back, and memory stays bounded.
constexpr std::size_t high_water = 256 * 1024;

// Pipelined commands beyond this many unanswered ones wait in the socket.
constexpr std::size_t max_waiting_commands = 1024;

std::atomic<Classifier> relay_classifier{classify_message};

// The tagged copy on its way to the client, stuffed as it goes.
struct TaggedStream {
    TaggedCopy copy;
    std::uint64_t left = 0;
    DotStuffer stuffer;
    bool active = false;
};

// Bytes queued for one peer and how many of them have gone.
struct Outgoing {
    std::string* bytes;
    std::size_t sent = 0;

    std::size_t pending() const { return bytes->size() - sent; }

    // Sends what the stream takes now; false when the peer has gone.
    bool send_some(PeerStream& stream)
    {
        while (pending() > 0) {
            // In pieces a record-keeping socket (the tests' SEQPACKET pairs)
            // takes as well.
            std::size_t piece = std::min(pending(), receive_size);
            std::size_t put = 0;
            StreamResult result = stream.write(bytes->data() + sent, piece, &put);
            if (result == StreamResult::closed)
                return false;
            sent += put;
            if (result == StreamResult::wait)
                break;
        }
        if (sent == bytes->size()) {
            bytes->clear();
            sent = 0;
        } else if (sent >= high_water && sent * 2 >= bytes->size()) {
            // Only once the sent part is at least half: each erase then
            // moves no more than has gone out, even through a large answer.
            bytes->erase(0, sent);
            sent = 0;
        }
        return true;
    }
};

void prepare_socket(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Every answer goes out whole at once; no piece waits for a delayed ACK.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A client waiting for its answer waits as long as its server lives: a
    // peer whose machine has gone without a word is found within two
    // minutes of silence (60 s, then six probes 10 s apart).
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const int keepalive[][2] = {{TCP_KEEPIDLE, 60}, {TCP_KEEPINTVL, 10}, {TCP_KEEPCNT, 6}};
    for (const auto& [option, value] : keepalive)
        setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
}

void write_statistics(const int (&counts)[category_count])
{
    int total = 0;
    for (int count : counts)
        total += count;
    if (total == 0)
        return;
    char figures[128];
    std::snprintf(figures, sizeof figures, "SPAM:%d NONSPAM:%d UNSURE:%d ERRORS:%d", counts[0],
                  counts[1], counts[2], counts[3]);
    screen_log(log_region, colour::black, "Message statistics: %s", figures);
}

// What the proxy's TLS for clients makes of a connection's session: STLS
// is offered unless the port speaks POP3S from the first byte.
ClientStls client_stls(const ConnectionSetup* setup)
{
    if (!setup || !setup->client_tls || setup->client_tls_implicit)
        return ClientStls::none;
    return setup->login_needs_tls ? ClientStls::required : ClientStls::offered;
}

class Relay {
public:
    Relay(Connection* connection, int (&counts)[category_count])
        : connection_(connection), counts_(counts),
          session_(client_stls(connection->setup), relay_limits().held_bytes),
          to_client_{&out_.to_client}, to_server_{&out_.to_server}, buffer_(receive_size)
    {
    }

    void run();

private:
    bool advance();
    bool answer_held(HeldAnswer* held);
    std::string account() const;
    bool stream_tagged();
    void feed_server(std::string_view bytes);
    void log_refusals();

    Connection* connection_;
    int (&counts_)[category_count];  // this connection's verdicts
    Pop3Session session_;
    SessionOutput out_;
    Outgoing to_client_;
    Outgoing to_server_;
    std::vector<char> buffer_;
    std::string server_unread_;  // received, not yet taken by the session
    TaggedStream tagged_;
    bool server_ended_ = false;
};

void Relay::log_refusals()
{
    for (; out_.unheld_answers > 0; --out_.unheld_answers)
        screen_log(log_region, colour::red, "(!) A message over %zu bytes passed on unclassified",
                   relay_limits().held_bytes);
    for (const std::string& line : out_.refused_retrievals) {
        screen_log(log_region, colour::light_red, "%s %3d %s",
                   refusal_origin(connection_->server_peer).c_str(), static_cast<int>(line.size()),
                   nul_escaped(line).c_str());
    }
    out_.refused_retrievals.clear();
}

void Relay::feed_server(std::string_view bytes)
{
    std::size_t used = session_.from_server(bytes, &out_);
    if (used < bytes.size())
        server_unread_.append(bytes.substr(used));
}

// The account a message comes from, for the history: the server as -r and
// -p name it (the address connected to, for a connection given ready) and
// the user name of the client's login.
std::string Relay::account() const
{
    std::string server;
    if (const ConnectionSetup* setup = connection_->setup) {
        const ServerHost& host = setup->server.host;
        server = host.kind == HostKind::ipv6_literal ? "[" + host.text + "]" : host.text;
        server += ":" + std::to_string(setup->server.port);
    } else if (connection_->server_peer.length != 0) {
        server = peer_text(connection_->server_peer);
    }
    return account_text(server, session_.login_name());
}

bool Relay::answer_held(HeldAnswer* held)
{
    std::string_view body = held->body;
    if (held->shape == AnswerShape::top
        && body_line_count(without_terminating_line(body)) >= held->top_lines) {
        // Not the whole message, so nothing to classify.
        session_.pass_on_held(&out_);
        return true;
    }

    TaggedCopy tagged;
    Category verdict = relay_classifier.load()(body, account(), &tagged);
    std::optional<std::string> line;
    if (tagged.file)
        line = rewrite_status_line(held->status_line, tagged.size);
    if (!line) {
        // No tagged copy we can announce: the server's own answer goes on.
        ++counts_[static_cast<int>(Category::ERROR)];
        session_.pass_on_held(&out_);
        return true;
    }
    ++counts_[static_cast<int>(verdict)];
    out_.to_client.append(*line);
    std::string().swap(held->body);  // the server's copy is no longer needed
    tagged_.left = tagged.size;
    tagged_.copy = std::move(tagged);
    tagged_.stuffer = DotStuffer{};
    tagged_.active = true;
    return stream_tagged();
}

// Moves the tagged copy on while the client keeps up; false when it cannot
// be read whole, which ends the connection rather than hand the client a
// message shorter than its status line says.
bool Relay::stream_tagged()
{
    while (tagged_.active && to_client_.pending() < high_water) {
        if (tagged_.left == 0) {
            tagged_.stuffer.finish(&out_.to_client);
            tagged_.active = false;
            tagged_.copy = TaggedCopy{};
            session_.release_held(&out_);
            break;
        }
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(tagged_.left, buffer_.size()));
        ssize_t n = read_some(tagged_.copy.file.get(), buffer_.data(), want);
        if (n <= 0)
            return false;
        tagged_.left -= static_cast<std::uint64_t>(n);
        tagged_.stuffer.stuff(std::string_view(buffer_.data(), static_cast<std::size_t>(n)),
                              &out_.to_client);
    }
    return true;
}

// Everything that needs no waiting for a peer; false when the connection
// must end.
bool Relay::advance()
{
    for (;;) {
        log_refusals();
        if (tagged_.active) {
            if (to_client_.pending() >= high_water)
                return true;
            if (!stream_tagged())
                return false;
            continue;
        }
        if (HeldAnswer* held = session_.held()) {
            if (!answer_held(held))
                return false;
            continue;
        }
        if (!server_unread_.empty() && to_client_.pending() < high_water) {
            std::string unread;
            unread.swap(server_unread_);
            feed_server(unread);
            continue;
        }
        return true;
    }
}

void Relay::run()
{
    // The client's socket was made ready with its connection; the server's
    // is new.
    prepare_socket(connection_->server->fd());
    bool told_closed = false;
    // The client may end its sending side and still be owed answers.
    bool client_ended = false;
    const std::chrono::milliseconds idle_time(relay_limits().idle_ms);
    Deadline idle_end = deadline_in(idle_time);
    // How long the proxy has been reading the client's unfinished line.
    const std::chrono::milliseconds line_time(relay_limits().line_ms);
    std::chrono::steady_clock::duration line_waited{};
    // The greeting the server's leg waited for (under STLS, the one before
    // TLS) is the client's.
    if (!connection_->server_greeting.empty())
        feed_server(std::exchange(connection_->server_greeting, std::string()));

    for (;;) {
        const std::size_t queued = to_client_.pending();
        if (!advance())
            return;
        // New output for the client (a message classified just now, however
        // long that took): it has the idle time to start taking it.
        if (to_client_.pending() > queued)
            idle_end = deadline_in(idle_time);
        PeerStream& client = *connection_->client;
        PeerStream& server = *connection_->server;
        if (out_.start_client_tls && to_client_.pending() == 0) {
            // Our "+OK" to the client's STLS has gone: TLS takes its leg.
            out_.start_client_tls = false;
            if (!start_client_tls(connection_, connection_->setup->client_tls))
                return;
            session_.client_tls_started();
            continue;
        }
        const bool server_busy = tagged_.active || session_.held() || !server_unread_.empty();
        if (server_ended_ && !server_busy) {
            if (!told_closed) {
                session_.server_closed(&out_);
                told_closed = true;
            }
            if (to_client_.pending() == 0)
                return;
        }
        if (client_ended && session_.commands_waiting() == 0 && !server_busy
            && to_client_.pending() == 0)
            return;  // everything it asked for has gone out
        const bool read_client = !client_ended && to_server_.pending() < high_water
            && session_.commands_waiting() < max_waiting_commands && !session_.client_paused();
        const bool read_server =
            !server_ended_ && !server_busy && to_client_.pending() < high_water;
        // TLS may hold decrypted bytes the socket will never signal.
        const bool client_ready = read_client && client.read_ready();
        const bool server_ready = read_server && server.read_ready();
        pollfd fds[2] = {};
        fds[0].fd = client.fd();
        fds[0].events = static_cast<short>((read_client ? client.read_events() : 0)
                                           | (to_client_.pending() ? client.write_events() : 0));
        fds[1].fd = read_server || to_server_.pending() ? server.fd() : -1;
        fds[1].events = static_cast<short>((read_server ? server.read_events() : 0)
                                           | (to_server_.pending() ? server.write_events() : 0));
        if (fds[0].events == 0)
            fds[0].fd = -1;
        // A client silent for the idle time, with nothing on its way to
        // it, is closed as a server's autologout timer would; one that
        // takes nothing of its answer for that long has gone. While it
        // waits for its answer it is not idle.
        if (session_.answer_owed() && to_client_.pending() == 0)
            idle_end = deadline_in(idle_time);
        const int idle_left = ms_left(idle_end);
        if (idle_left <= 0)
            return;
        // A line is finished within its time; every byte of it would
        // restart the idle time.
        const bool line_open = read_client && session_.client_line_open();
        if (line_open && line_waited >= line_time)
            return;
        int wait_ms = client_ready || server_ready ? 0 : std::min(idle_left, 60000);
        if (line_open) {
            const auto line_left =
                std::chrono::ceil<std::chrono::milliseconds>(line_time - line_waited);
            wait_ms = std::min(wait_ms, static_cast<int>(line_left.count()));
        }
        const auto polled = std::chrono::steady_clock::now();
        int ready = ::poll(fds, 2, wait_ms);
        if (line_open)
            line_waited += std::chrono::steady_clock::now() - polled;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready == 0 && !client_ready && !server_ready)
            continue;
        const short broken = POLLHUP | POLLERR;

        if (to_client_.pending() && fds[0].revents & client.write_events()) {
            std::size_t before = to_client_.pending();
            if (!to_client_.send_some(client))
                return;
            if (to_client_.pending() != before)
                idle_end = deadline_in(idle_time);
        }
        if (to_server_.pending() && fds[1].revents & server.write_events()
            && !to_server_.send_some(server))
            return;
        const std::size_t server_had = to_server_.pending();
        const std::size_t client_had = to_client_.pending();
        if (read_client && (client_ready || fds[0].revents & (client.read_events() | broken))) {
            std::size_t n = 0;
            StreamResult result = client.read(buffer_.data(), buffer_.size(), &n);
            if (result == StreamResult::closed)
                return;  // the client has gone: so has the connection
            if (result == StreamResult::ended)
                client_ended = true;
            if (n > 0) {
                idle_end = deadline_in(idle_time);
                const std::string_view bytes(buffer_.data(), n);
                // A line has ended: the next one has a time of its own.
                if (bytes.find('\n') != std::string_view::npos)
                    line_waited = {};
                session_.from_client(bytes, &out_);
            }
        }
        if (read_server && (server_ready || fds[1].revents & (server.read_events() | broken))) {
            std::size_t n = 0;
            StreamResult result = server.read(buffer_.data(), buffer_.size(), &n);
            if (result == StreamResult::closed || result == StreamResult::ended)
                server_ended_ = true;  // what it sent still reaches the client
            else if (n > 0)
                feed_server(std::string_view(buffer_.data(), n));
        }
        // What the peers were given just now goes out at once; what was
        // there before waits for its socket's turn in the next poll.
        if (to_server_.pending() > server_had && !to_server_.send_some(server))
            return;
        if (to_client_.pending() > client_had && !to_client_.send_some(client))
            return;
    }
}

void relay_entry(void* arg)
{
    std::unique_ptr<Connection> connection(static_cast<Connection*>(arg));
    relay_connection(std::move(connection));
}

}  // namespace

void set_relay_classifier(Classifier classifier)
{
    relay_classifier = classifier;
}

std::unique_ptr<Connection> make_connection(UniqueFd client_socket,
                                            const sockaddr_in& client_address,
                                            UniqueFd server_socket,
                                            const sockaddr_in& server_address)
{
    auto connection = std::make_unique<Connection>();
    connection->client = std::make_unique<PlainStream>(std::move(client_socket));
    prepare_socket(connection->client->fd());
    connection->client_peer = peer_address(client_address);
    connection->server = std::make_unique<PlainStream>(std::move(server_socket));
    connection->server_peer = peer_address(server_address);
    return connection;
}

std::unique_ptr<Connection> make_client_connection(UniqueFd client_socket,
                                                   const PeerAddress& client_address,
                                                   const ConnectionSetup* setup)
{
    auto connection = std::make_unique<Connection>();
    connection->client = std::make_unique<PlainStream>(std::move(client_socket));
    // Non-blocking from the start: a TLS handshake with the client is
    // driven by poll with a time limit, as everything after it.
    prepare_socket(connection->client->fd());
    connection->client_peer = client_address;
    connection->setup = setup;
    return connection;
}

int start_relay(std::unique_ptr<Connection> connection)
{
    relay_connections.fetch_add(1, std::memory_order_relaxed);
    int rc = thread_start(relay_entry, connection.get(), true, nullptr, connection_thread_stack);
    if (rc == 0) {
        connection.release();  // the thread's now
    } else {
        connection.reset();  // it never ran: closed here
        relay_connections.fetch_sub(1, std::memory_order_release);
    }
    return rc;
}

void relay_connection(std::unique_ptr<Connection> connection)
{
    int counts[category_count] = {};
    try {
        if (connection->server || set_up_connection(connection.get(), *connection->setup)) {
            Relay relay(connection.get(), counts);
            relay.run();
        }
    } catch (...) {
        // Out of memory for an answer: only this connection ends.
    }
    write_statistics(counts);
    connection->client->finish();
    if (connection->server)
        connection->server->finish();
    connection.reset();
    relay_connections.fetch_sub(1, std::memory_order_release);
}

}  // namespace vandrel
