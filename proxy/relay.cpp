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
#include <optional>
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

// The bounds of a connection given both legs ready, which has no set-up.
const RelayLimits built_in_limits{};

const RelayLimits& limits_of(const Connection& connection)
{
    return connection.setup ? connection.setup->limits : built_in_limits;
}

// Where a connection stands. The phase decides what a round waits for;
// every end goes through Relay::end, which says why.
enum class Phase : std::uint8_t {
    relaying,      // commands go to the server, answers to the client
    client_tls,    // our "+OK" to the client's STLS goes out, then its handshake
    client_ended,  // the client has ended its sending side; it gets what it is owed
    server_ended,  // the server has closed; what it sent is still classified
    flushing,      // everything is said: the client takes the rest, then the end
    ended,
};

// What one round of poll waits for.
struct Wants {
    bool read_client = false;
    bool read_server = false;
    bool write_client = false;
    bool write_server = false;
};

class Relay {
public:
    Relay(Connection* connection, int (&counts)[category_count])
        : connection_(connection), limits_(limits_of(*connection)), counts_(counts),
          session_(client_stls(connection->setup), limits_.held_bytes), to_client_{&out_.to_client},
          to_server_{&out_.to_server}, buffer_(receive_size)
    {
    }

    // Relays until the connection ends; why it did.
    EndReason run();

private:
    void begin();
    std::optional<Wants> decide();
    void wait_and_move(const Wants& wants);
    bool within_bounds(const Wants& wants, int* wait_ms);
    void move_bytes(const pollfd (&fds)[2], const Wants& wants, bool client_ready,
                    bool server_ready);
    void read_client();
    void read_server();
    void start_tls_with_client();
    void end(EndReason reason);
    EndReason server_end_reason() const;
    bool server_busy() const;
    void client_active() { idle_end_ = deadline_in(limits_.idle_time); }
    bool advance();
    bool answer_held(HeldAnswer* held);
    std::string account() const;
    bool stream_tagged();
    void feed_server(std::string_view bytes);
    void log_refusals();

    Connection* connection_;
    const RelayLimits& limits_;
    int (&counts_)[category_count];  // this connection's verdicts
    Pop3Session session_;
    SessionOutput out_;
    Outgoing to_client_;
    Outgoing to_server_;
    std::vector<char> buffer_;
    std::string server_unread_;  // received, not yet taken by the session
    TaggedStream tagged_;
    Phase phase_ = Phase::relaying;
    EndReason flushed_reason_ = EndReason::client_quit;  // the end once flushing is done
    EndReason reason_ = EndReason::error;                // set by end()
    // The client's two times: the idle time, which runs while nothing is
    // owed to it, and the time to finish a command line, which runs while
    // the proxy reads one.
    Deadline idle_end_;
    std::chrono::steady_clock::duration line_waited_{};
};

void Relay::log_refusals()
{
    for (; out_.unheld_answers > 0; --out_.unheld_answers)
        screen_log(log_region, colour::red, "(!) A message over %zu bytes passed on unclassified",
                   limits_.held_bytes);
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

// The server's answers still being classified or passed on: nothing more
// of it is read meanwhile.
bool Relay::server_busy() const
{
    return tagged_.active || session_.held() || !server_unread_.empty();
}

// A server that has gone ends the session by its own doing, unless the
// client had asked for the end itself.
EndReason Relay::server_end_reason() const
{
    return session_.client_quit() || phase_ == Phase::client_ended ? EndReason::client_quit
                                                                   : EndReason::server_closed;
}

void Relay::end(EndReason reason)
{
    phase_ = Phase::ended;
    reason_ = reason;
}

void Relay::begin()
{
    // The client's socket was made ready with its connection; the server's
    // is new.
    prepare_socket(connection_->server->fd());
    client_active();
    // The greeting the server's leg waited for (under STLS, the one before
    // TLS) is the client's.
    if (!connection_->server_greeting.empty())
        feed_server(std::exchange(connection_->server_greeting, std::string()));
}

EndReason Relay::run()
{
    begin();
    while (phase_ != Phase::ended) {
        const std::size_t queued = to_client_.pending();
        if (!advance()) {
            end(EndReason::error);
            continue;
        }
        // New output for the client (a message classified just now, however
        // long that took): it has the idle time to start taking it.
        if (to_client_.pending() > queued)
            client_active();
        if (const std::optional<Wants> wants = decide())
            wait_and_move(*wants);
    }
    return reason_;
}

// The one place that decides, by the phase, what this round waits for;
// nullopt when it moved the phase on instead, and the round starts again.
std::optional<Wants> Relay::decide()
{
    const bool client_room = to_server_.pending() < high_water
        && session_.commands_waiting() < max_waiting_commands && !session_.client_paused();
    const bool server_room = !server_busy() && to_client_.pending() < high_water;
    Wants wants;
    wants.write_client = to_client_.pending() > 0;
    wants.write_server = to_server_.pending() > 0;
    switch (phase_) {
    case Phase::relaying:
        if (out_.start_client_tls) {
            out_.start_client_tls = false;
            phase_ = Phase::client_tls;
            return std::nullopt;
        }
        wants.read_client = client_room;
        wants.read_server = server_room;
        return wants;
    case Phase::client_tls:
        if (to_client_.pending() > 0) {
            wants.read_server = server_room;
            return wants;
        }
        start_tls_with_client();
        return std::nullopt;
    case Phase::client_ended:
        if (session_.commands_waiting() > 0 || server_busy()) {
            wants.read_server = server_room;
            return wants;
        }
        flushed_reason_ = EndReason::client_quit;  // everything it asked for is said
        phase_ = Phase::flushing;
        return std::nullopt;
    case Phase::server_ended:
        if (server_busy())
            return Wants{false, false, wants.write_client, false};
        session_.server_closed(&out_);
        phase_ = Phase::flushing;
        return std::nullopt;
    case Phase::flushing:
        if (to_client_.pending() > 0)
            return Wants{false, false, true, false};
        end(flushed_reason_);
        return std::nullopt;
    case Phase::ended:
        break;
    }
    return std::nullopt;
}

void Relay::start_tls_with_client()
{
    // Our "+OK" to the client's STLS has gone: TLS takes its leg.
    if (!start_client_tls(connection_, connection_->setup->client_tls))
        return end(EndReason::tls_failed);
    session_.client_tls_started();
    phase_ = Phase::relaying;
}

// The client's bounds: false (the connection ended) when its idle time or
// the time for its open line has run out; else how long the round may wait.
bool Relay::within_bounds(const Wants& wants, int* wait_ms)
{
    // A client silent for the idle time, with nothing on its way to it, is
    // closed as a server's autologout timer would; one that takes nothing
    // of its answer for that long has gone. While it waits for its answer
    // it is not idle.
    if (session_.answer_owed() && to_client_.pending() == 0)
        client_active();
    const int idle_left = ms_left(idle_end_);
    if (idle_left <= 0) {
        end(EndReason::idle);
        return false;
    }
    *wait_ms = std::min(idle_left, 60000);
    // A line is finished within its time; every byte of it would restart
    // the idle time.
    if (wants.read_client && session_.client_line_open()) {
        if (line_waited_ >= limits_.line_time) {
            end(EndReason::limit);
            return false;
        }
        const auto line_left =
            std::chrono::ceil<std::chrono::milliseconds>(limits_.line_time - line_waited_);
        *wait_ms = std::min(*wait_ms, static_cast<int>(line_left.count()));
    }
    return true;
}

void Relay::wait_and_move(const Wants& wants)
{
    PeerStream& client = *connection_->client;
    PeerStream& server = *connection_->server;
    // TLS may hold decrypted bytes the socket will never signal.
    const bool client_ready = wants.read_client && client.read_ready();
    const bool server_ready = wants.read_server && server.read_ready();
    pollfd fds[2] = {};
    fds[0].events = static_cast<short>((wants.read_client ? client.read_events() : 0)
                                       | (wants.write_client ? client.write_events() : 0));
    fds[0].fd = fds[0].events ? client.fd() : -1;
    fds[1].events = static_cast<short>((wants.read_server ? server.read_events() : 0)
                                       | (wants.write_server ? server.write_events() : 0));
    fds[1].fd = fds[1].events ? server.fd() : -1;
    int wait_ms = 0;
    if (!within_bounds(wants, &wait_ms))
        return;
    if (client_ready || server_ready)
        wait_ms = 0;
    const bool line_open = wants.read_client && session_.client_line_open();
    const auto polled = std::chrono::steady_clock::now();
    const int ready = ::poll(fds, 2, wait_ms);
    if (line_open)
        line_waited_ += std::chrono::steady_clock::now() - polled;
    if (ready < 0 && errno != EINTR)
        return end(EndReason::error);
    if (ready > 0 || client_ready || server_ready)
        move_bytes(fds, wants, client_ready, server_ready);
}

void Relay::move_bytes(const pollfd (&fds)[2], const Wants& wants, bool client_ready,
                       bool server_ready)
{
    PeerStream& client = *connection_->client;
    PeerStream& server = *connection_->server;
    const short broken = POLLHUP | POLLERR;
    if (wants.write_client && fds[0].revents & client.write_events()) {
        const std::size_t before = to_client_.pending();
        if (!to_client_.send_some(client))
            return end(EndReason::client_quit);  // it has gone
        if (to_client_.pending() != before)
            client_active();
    }
    if (wants.write_server && fds[1].revents & server.write_events()
        && !to_server_.send_some(server))
        return end(server_end_reason());
    const std::size_t server_had = to_server_.pending();
    const std::size_t client_had = to_client_.pending();
    if (wants.read_client && (client_ready || fds[0].revents & (client.read_events() | broken)))
        read_client();
    if (wants.read_server && phase_ != Phase::ended
        && (server_ready || fds[1].revents & (server.read_events() | broken)))
        read_server();
    // What the peers were given just now goes out at once; what was there
    // before waits for its socket's turn in the next poll.
    if (phase_ == Phase::ended)
        return;
    if (phase_ != Phase::server_ended && to_server_.pending() > server_had
        && !to_server_.send_some(server))
        return end(server_end_reason());
    if (to_client_.pending() > client_had && !to_client_.send_some(client))
        return end(EndReason::client_quit);
}

void Relay::read_client()
{
    std::size_t n = 0;
    const StreamResult result = connection_->client->read(buffer_.data(), buffer_.size(), &n);
    if (result == StreamResult::closed)
        return end(EndReason::client_quit);  // the client has gone: so has the connection
    if (result == StreamResult::ended)
        phase_ = Phase::client_ended;
    if (n == 0)
        return;
    client_active();
    const std::string_view bytes(buffer_.data(), n);
    // A line has ended: the next one has a time of its own.
    if (bytes.find('\n') != std::string_view::npos)
        line_waited_ = {};
    session_.from_client(bytes, &out_);
}

void Relay::read_server()
{
    std::size_t n = 0;
    const StreamResult result = connection_->server->read(buffer_.data(), buffer_.size(), &n);
    if (result == StreamResult::closed || result == StreamResult::ended) {
        // What it sent still reaches the client.
        flushed_reason_ = server_end_reason();
        phase_ = Phase::server_ended;
    } else if (n > 0) {
        feed_server(std::string_view(buffer_.data(), n));
    }
}

// Writes the connection's statistics and its end, and closes both legs.
void end_connection(Connection& connection, EndReason reason, const int (&counts)[category_count])
{
    write_statistics(counts);
    log_connection_end(connection.client_peer, reason);
    connection.client->finish();
    if (connection.server)
        connection.server->finish();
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
        log_connection_end(connection->client_peer, EndReason::error);
        connection.reset();  // it never ran: closed here
        relay_connections.fetch_sub(1, std::memory_order_release);
    }
    return rc;
}

void relay_connection(std::unique_ptr<Connection> connection)
{
    int counts[category_count] = {};
    EndReason reason = EndReason::error;
    try {
        if (connection->server
            || set_up_connection(connection.get(), *connection->setup, &reason)) {
            Relay relay(connection.get(), counts);
            reason = relay.run();
        }
    } catch (...) {
        // Out of memory for an answer: only this connection ends.
        reason = EndReason::error;
    }
    end_connection(*connection, reason, counts);
    connection.reset();
    relay_connections.fetch_sub(1, std::memory_order_release);
}

const char* end_reason_text(EndReason reason)
{
    switch (reason) {
    case EndReason::client_quit:
        return "client quit";
    case EndReason::idle:
        return "idle";
    case EndReason::server_closed:
        return "server closed";
    case EndReason::tls_failed:
        return "TLS failed";
    case EndReason::limit:
        return "limit";
    case EndReason::refused:
        return "refused";
    case EndReason::error:
        break;
    }
    return "error";
}

void log_connection_end(const PeerAddress& client, EndReason reason)
{
    const std::string who = peer_text(client);
    // The end of every session by the client's wish is too ordinary for the
    // screen's few rows.
    if (reason == EndReason::client_quit) {
        screen_log_unshown("Connection %s ended: %s", who.c_str(), end_reason_text(reason));
        return;
    }
    const bool failed = reason == EndReason::tls_failed || reason == EndReason::refused
        || reason == EndReason::error;
    screen_log(log_region, failed ? colour::red : colour::black, "Connection %s ended: %s",
               who.c_str(), end_reason_text(reason));
}

}  // namespace vandrel
