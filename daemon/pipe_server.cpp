#include "daemon/pipe_server.hpp"

#include "common/channel.hpp"
#include "common/limits.hpp"
#include "daemon/channel_clients.hpp"
#include "daemon/classifier_pool.hpp"
#include "daemon/folders.hpp"
#include "daemon/history_record.hpp"
#include "daemon/log.hpp"
#include "platform/seqpacket.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace vandrel {

int server_idle_ms = static_cast<int>(daemon_idle_time.count());

namespace {

using Clock = std::chrono::steady_clock;

constexpr int reply_room_ms = static_cast<int>(reply_room_time.count());

// Every channel of max_proxies_per_home proxies; the rest wait in the
// listen queue until one goes.
constexpr std::size_t max_clients = max_channel_clients;

// FILE requests in hand at most; beyond them, requests wait on the channel
// until some are answered. Each channel of a proxy has at most
// max_requests_out out.
constexpr std::size_t max_in_hand = 1024;

// The history's rows of the messages answered wait at most this long when
// nothing else comes: they are written when the classifier works on the
// next message, as the server does nothing then. Written at once after
// the reply, they held up the proxy, which its reply woke on the same
// processor.
constexpr auto history_delay = std::chrono::milliseconds(10);

// Everything a round of serving works on. It lives on the server thread's
// stack.
struct Server {
    ClassifierPool* pool = nullptr;
    std::string path;
    UniqueFd listener;
    int idle_ms = 0;
    std::vector<ChannelClient> clients;
    std::uint64_t next_client = 1;
    // Exchanges whose client has gone while a classifier held them: their
    // result files go once they are done.
    std::vector<std::unique_ptr<Exchange>> orphans;
    RequestReader requests;
    // The round's wait: the listener (when taking), the clients, then the
    // classifiers' outputs.
    std::vector<pollfd> polled;
    bool taking = false;
    std::size_t first_client = 0;
    std::size_t first_classifier = 0;
    Clock::time_point idle_since = Clock::now();
    bool last_said_quit = false;  // the last proxy to go had said QUIT
    // What the history learnt of the messages answered, not written yet,
    // and since when the first of them waits.
    std::vector<std::unique_ptr<MessageFacts>> unwritten;
    Clock::time_point unwritten_since{};
};

enum class Round { again, end };

std::size_t in_hand(const Server& server)
{
    std::size_t count = server.orphans.size();
    for (const ChannelClient& client : server.clients)
        count += client.owed.size();
    return count;
}

bool idle_limit_reached(const Server& server, Clock::time_point now)
{
    if (!server.clients.empty() || !pool_idle(*server.pool))
        return false;
    return now - server.idle_since >= std::chrono::milliseconds(server.idle_ms);
}

// Builds the round's wait and returns how long it may last (ms, -1 for
// ever).
int prepare_wait(Server* server, Clock::time_point now)
{
    std::vector<pollfd>& polled = server->polled;
    polled.clear();
    server->taking = server->clients.size() < max_clients;
    if (server->taking)
        polled.push_back({server->listener.get(), POLLIN, 0});
    server->first_client = polled.size();
    // Requests wait on the channel while enough are in hand (a descriptor
    // left out reports nothing, not even its end).
    const bool room = in_hand(*server) < max_in_hand;
    for (const ChannelClient& client : server->clients)
        polled.push_back({room ? client.fd.get() : -1, POLLIN, 0});
    server->first_classifier = polled.size();
    int wait = pool_watch(*server->pool, &polled, now);
    if (!server->unwritten.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            server->unwritten_since + history_delay - now);
        const int history = static_cast<int>(std::max<long long>(0, left.count()));
        wait = wait < 0 ? history : std::min(wait, history);
    }
    if (server->clients.empty() && pool_idle(*server->pool)) {
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - server->idle_since);
        int left = static_cast<int>(std::max<long long>(0, server->idle_ms - idle.count()));
        wait = wait < 0 ? left : std::min(wait, left);
    }
    return wait;
}

// Every connection waiting is taken in at once: only from then on are its
// requests stamped with the time they were sent.
bool take_connections(Server* server)
{
    if (!server->taking || (server->polled[0].revents & POLLIN) == 0)
        return true;
    const std::size_t before = server->clients.size();
    if (accept_clients(server->listener.get(), server->path, &server->clients, max_clients,
                       &server->next_client)
        == Accepted::failed)
        return false;
    if (server->clients.size() > before)
        server->last_said_quit = false;
    return true;
}

// One request: QUIT, CYCLE, FILE (see parse_request); anything else is
// ignored. A FILE request joins the client's replies owed, in its order.
void serve_request(Server* server, ChannelClient* client, std::string_view text)
{
    const ChannelRequest request = parse_request(text);
    switch (request.kind) {
    case ChannelRequest::Kind::quit:
        client->quit = true;
        return;
    case ChannelRequest::Kind::cycle:
        pool_add_cycle(server->pool);
        return;
    case ChannelRequest::Kind::other:
        return;
    case ChannelRequest::Kind::malformed_file:
    case ChannelRequest::Kind::file:
        break;
    }
    auto exchange = std::make_unique<Exchange>();
    exchange->client = client->id;
    if (request.kind == ChannelRequest::Kind::malformed_file) {
        exchange->done = true;  // ERROR, without a classifier
    } else {
        exchange->message_path = std::string(request.message_path);
        exchange->result_path = std::string(request.result_path);
        pool_add(server->pool, exchange.get());
    }
    client->owed.push_back(std::move(exchange));
}

// Reads the requests that came, oldest first across the clients.
void take_requests(Server* server)
{
    const std::size_t room = max_in_hand - std::min(max_in_hand, in_hand(*server));
    // The clients polled: those taken in this round come after them, and
    // are looked at in the next.
    std::span<const pollfd> polled(server->polled.data() + server->first_client,
                                   server->first_classifier - server->first_client);
    for (const TakenRequest& taken : server->requests.read(server->clients, polled, room))
        serve_request(server, &server->clients[taken.client], taken.text);
}

// The connections that have gone: their requests nobody holds yet are
// dropped, those a classifier holds are finished without a reply.
void drop_closed_clients(Server* server)
{
    bool gone = false;
    bool gone_after_quit = false;
    for (std::size_t i = server->clients.size(); i-- > 0;) {
        ChannelClient& client = server->clients[i];
        if (!client.closed)
            continue;
        gone = true;
        gone_after_quit = gone_after_quit || said_quit(client);
        pool_forget(server->pool, client.id);
        for (auto& exchange : client.owed)
            server->orphans.push_back(std::move(exchange));
        server->clients.erase(server->clients.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Nobody will read the tagged copy of an orphan, or remove it; what the
    // history learnt of it stands.
    std::erase_if(server->orphans, [server](const std::unique_ptr<Exchange>& exchange) {
        if (!exchange->done)
            return false;
        if (!exchange->result_written.empty())
            unlink(exchange->result_written.c_str());
        if (exchange->facts)
            server->unwritten.push_back(std::move(exchange->facts));
        return true;
    });
    if (gone && server->clients.empty()) {
        server->idle_since = Clock::now();
        server->last_said_quit = gone_after_quit;
    }
}

// The last proxy said it was done and has gone, and everything in hand is
// answered: no reason to wait, unless another proxy is knocking already.
bool done_after_quit(const Server& server)
{
    if (!server.last_said_quit || !server.clients.empty() || !pool_idle(*server.pool))
        return false;
    pollfd knock{server.listener.get(), POLLIN, 0};
    return poll(&knock, 1, 0) <= 0;
}

// The history's rows wait for a moment when the server would be idle: a
// round that handed a message on (a classifier now works), or their delay
// run out.
void write_history(Server* server, bool handed)
{
    if (server->unwritten.empty())
        return;
    if (!handed && Clock::now() < server->unwritten_since + history_delay)
        return;
    write_sightings(&server->unwritten);
}

Round serve_round(Server* server)
{
    Clock::time_point now = Clock::now();
    if (idle_limit_reached(*server, now)) {
        log_printf("No proxy connected for %d ms - ending", server->idle_ms);
        return Round::end;
    }
    const int wait = prepare_wait(server, now);
    const int ready = poll(server->polled.data(), server->polled.size(), wait);
    if (ready < 0 && errno != EINTR) {
        log_printf("poll(%s) failed, rc=%d", server->path.c_str(), errno);
        return Round::end;
    }
    if (ready < 0)
        return Round::again;
    if (!take_connections(server))
        return Round::end;
    take_requests(server);
    std::span<const pollfd> outputs(server->polled.data() + server->first_classifier,
                                    server->polled.size() - server->first_classifier);
    const bool handed = pool_advance(server->pool, outputs, Clock::now());
    const bool waited = !server->unwritten.empty();
    for (ChannelClient& client : server->clients)
        send_due_replies(&client, reply_room_ms, &server->unwritten);
    drop_closed_clients(server);
    write_history(server, handed);
    if (!waited && !server->unwritten.empty())
        server->unwritten_since = Clock::now();
    return done_after_quit(*server) ? Round::end : Round::again;
}

}  // namespace

void pipe_server(void* arg)
{
    Server server;
    server.pool = static_cast<ClassifierPool*>(arg);
    std::string why;
    auto path = channel_path(daemon_folders.home_dir, &why);
    if (!path) {
        log_printf("Unable to serve the channel - %s", why.c_str());
        return;
    }
    server.path = *path;
    int error = 0;
    server.listener = seqpacket_listen(server.path, channel_backlog, &error);
    if (!server.listener) {
        if (error == EADDRINUSE)
            log_printf("Another kessad serves %s already - ending", server.path.c_str());
        else
            log_printf("Unable to serve %s - rc=%d", server.path.c_str(), error);
        return;
    }
    // Accepting never blocks: the round goes on to the requests waiting.
    fcntl(server.listener.get(), F_SETFL, fcntl(server.listener.get(), F_GETFL) | O_NONBLOCK);
    // The lines of an exchange are committed beside it, by the log's own
    // thread: neither the reply nor the next exchange waits for the disk.
    log_hold_commits_on_this_thread();
    server.idle_ms = server_idle_ms;

    while (serve_round(&server) == Round::again) {
    }

    write_sightings(&server.unwritten);
    // The name goes before the socket: once we no longer listen, a daemon
    // starting now may replace the name as stale, and we must not remove
    // its socket in its place.
    unlink(server.path.c_str());
    server.listener.reset();
    log_commit();
}

}  // namespace vandrel
