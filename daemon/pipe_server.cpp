#include "daemon/pipe_server.hpp"

#include "common/category.hpp"
#include "common/channel.hpp"
#include "common/limits.hpp"
#include "daemon/classify_file.hpp"
#include "daemon/folders.hpp"
#include "daemon/log.hpp"
#include "platform/seqpacket.hpp"
#include "platform/sleep.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace vandrel {

CollectLimits server_limits = collect_limits();
int server_idle_ms = static_cast<int>(daemon_idle_time.count());
RestartSchedule restart_schedule;
static_assert(std::is_trivially_destructible_v<CollectLimits>
              && std::is_trivially_destructible_v<RestartSchedule>);

namespace {

constexpr int reply_room_ms = static_cast<int>(reply_room_time.count());

using Clock = std::chrono::steady_clock;

// More connections than any number of proxies of one home would hold; the
// rest wait in the listen queue until one goes.
constexpr std::size_t max_clients = 64;

// A request waits this long at most for a restart of the classifier that
// is due; beyond it, it is answered ERROR at once.
constexpr auto restart_wait_limit = std::chrono::seconds(1);

struct Client {
    UniqueFd fd;
    bool quit = false;    // sent QUIT
    bool closed = false;  // gone, or to be closed: removed after the round
};

// The FILE exchange, with the classifier kept alive around it. *stalled is
// set when the classifier stopped answering.
Category serve_file(ClassifierProcess* process, const ChannelRequest& request,
                    std::string* result_written, bool* stalled, MessageFacts* facts)
{
    const std::string message(request.message_path);

    if (!classifier_ready(process, &restart_schedule,
                          std::chrono::duration_cast<std::chrono::milliseconds>(restart_wait_limit))) {
        auto next = restart_due(restart_schedule) - Clock::now();
        log_printf("bogofilter is not running - %s answered ERROR; next restart in %lld ms",
                   message.c_str(),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(next).count()));
        return Category::ERROR;
    }

    Category category = classify_file(process->child_stdin, process->child_stdout,
                                      request.message_path, request.result_path, server_limits,
                                      stalled, result_written, facts);
    if (*stalled)
        return category;
    if (!classifier_running(process)) {
        // Its answer may have been cut off by its end: the client gets the
        // message unchanged instead.
        if (!result_written->empty()) {
            unlink(result_written->c_str());
            result_written->clear();
        }
        log_printf("Classifying %s failed: bogofilter ended - answered ERROR", message.c_str());
        return Category::ERROR;
    }
    restart_succeeded(&restart_schedule);
    if (category == Category::ERROR)
        log_printf("%s not classified - answered ERROR", message.c_str());
    return category;
}

// After a reply: a classifier that is not running is brought back now when
// a try is due, so that the next message finds it ready.
void heal_after_exchange(ClassifierProcess* process, bool stalled)
{
    if (!stalled && classifier_running(process))
        return;
    if (restart_due(restart_schedule) > Clock::now()) {
        // Not yet: the next request brings it back. One that is stuck
        // must not go on holding its word lists meanwhile.
        if (stalled)
            classifier_stop(process);
        return;
    }
    (void)classifier_restart(process, &restart_schedule,
                             stalled ? "it stopped answering" : "it has ended");
}

// A connection that is being closed may still hold what its proxy sent
// last: its QUIT counts.
bool quit_waiting(int fd)
{
    char buffer[max_request];
    for (int i = 0; i < 64; ++i) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            return false;
        if (std::string_view(buffer, static_cast<std::size_t>(n)) == request_quit)
            return true;
    }
    return false;
}

// The client whose next request was sent first, or -1 when none waits.
// Clients that have closed are marked closed.
int earliest_request(std::vector<Client>& clients, const std::vector<pollfd>& polled,
                     std::size_t first_client)
{
    int chosen = -1;
    std::int64_t chosen_at = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // Clients taken in this round were not polled: looked at anyway.
        short revents = first_client + i < polled.size() ? polled[first_client + i].revents
                                                         : static_cast<short>(POLLIN);
        if (revents == 0)
            continue;
        std::int64_t at = 0;
        switch (seqpacket_peek_arrival(clients[i].fd.get(), &at)) {
        case Pending::message:
            if (chosen < 0 || at < chosen_at) {
                chosen = static_cast<int>(i);
                chosen_at = at;
            }
            break;
        case Pending::closed:
            clients[i].closed = true;
            break;
        case Pending::none:
            if (revents & (POLLERR | POLLNVAL))
                clients[i].closed = true;
            break;
        }
    }
    return chosen;
}

}  // namespace

void classifier_cycle(ClassifierProcess* process)
{
    classifier_stop(process);
    restart_schedule = {};
    if (!classifier_launch(process)) {
        // Tried once: the next try on its own waits its pause.
        restart_schedule.tries = 1;
        restart_schedule.last_try = Clock::now();
    }
}

Served serve_request(ClassifierProcess* process, int connection, std::string_view request)
{
    const ChannelRequest parsed = parse_request(request);
    switch (parsed.kind) {
    case ChannelRequest::Kind::quit:
        return Served::quit;
    case ChannelRequest::Kind::cycle:
        classifier_cycle(process);
        return Served::done;
    case ChannelRequest::Kind::other:
        return Served::done;
    case ChannelRequest::Kind::malformed_file:
        return seqpacket_send_within(connection, category_word(Category::ERROR), reply_room_ms)
                   ? Served::done
                   : Served::unsent;
    case ChannelRequest::Kind::file:
        break;
    }
    std::string result_written;
    bool stalled = false;
    MessageFacts facts;
    Category category = serve_file(process, parsed, &result_written, &stalled, &facts);
    bool sent = seqpacket_send_within(connection, category_word(category), reply_room_ms);
    // The history's row is written once the proxy has its answer.
    facts.write();
    if (!sent && !result_written.empty()) {
        // The client has gone: nobody would ever read the tagged copy or
        // remove it.
        unlink(result_written.c_str());
    }
    heal_after_exchange(process, stalled);
    return sent ? Served::done : Served::unsent;
}

void pipe_server(void* arg)
{
    auto* process = static_cast<ClassifierProcess*>(arg);
    std::string why;
    auto path = channel_path(daemon_folders.home_dir, &why);
    if (!path) {
        log_printf("Unable to serve the channel - %s", why.c_str());
        return;
    }
    int error = 0;
    UniqueFd listener = seqpacket_listen(*path, channel_backlog, &error);
    if (!listener) {
        if (error == EADDRINUSE)
            log_printf("Another kessad serves %s already - ending", path->c_str());
        else
            log_printf("Unable to serve %s - rc=%d", path->c_str(), error);
        return;
    }

    // Accepting never blocks: the loop goes on to the requests waiting.
    fcntl(listener.get(), F_SETFL, fcntl(listener.get(), F_GETFL) | O_NONBLOCK);

    // The lines of an exchange are committed beside it, by the log's own
    // thread: neither the reply nor the next exchange waits for the disk.
    log_hold_commits_on_this_thread();

    const int idle_ms = server_idle_ms;
    std::vector<Client> clients;
    std::vector<pollfd> polled;
    auto idle_since = Clock::now();
    char buffer[max_request];
    for (;;) {
        polled.clear();
        const bool taking = clients.size() < max_clients;
        if (taking)
            polled.push_back({listener.get(), POLLIN, 0});
        const std::size_t first_client = polled.size();
        for (const Client& client : clients)
            polled.push_back({client.fd.get(), POLLIN, 0});

        int timeout = -1;
        if (clients.empty()) {
            auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                              idle_since);
            if (idle.count() >= idle_ms) {
                log_printf("No proxy connected for %d ms - ending", idle_ms);
                break;
            }
            timeout = static_cast<int>(idle_ms - idle.count());
        }
        int ready = poll(polled.data(), polled.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            log_printf("poll(%s) failed, rc=%d", path->c_str(), errno);
            break;
        }
        if (ready <= 0)
            continue;

        // Every connection waiting is taken in at once: only from then on
        // are its requests stamped with the time they were sent.
        bool failed = false;
        while (taking && (polled[0].revents & POLLIN) && clients.size() < max_clients) {
            UniqueFd connection = seqpacket_accept(listener.get(), &error, true);
            if (!connection) {
                if (error == EAGAIN || error == EWOULDBLOCK)
                    break;
                if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) {
                    log_printf("accept(%s) failed, rc=%d", path->c_str(), error);
                    failed = true;
                    break;
                }
                sleep_ms(100);  // out of descriptors or memory: not in a spin
                break;
            }
            // Only our own user may have messages classified and files
            // written.
            if (!peer_is_own_user(connection.get()))
                continue;
            (void)seqpacket_stamp_arrivals(connection.get());
            // A request queued before stamping was turned on is stamped
            // when first looked at: look now, before the next connection
            // is taken, so that it does not count as later than requests
            // sent since.
            std::int64_t queued_at = 0;
            (void)seqpacket_peek_arrival(connection.get(), &queued_at);
            clients.push_back({std::move(connection)});
        }
        if (failed)
            break;

        int next = earliest_request(clients, polled, first_client);
        if (next >= 0) {
            Client& client = clients[static_cast<std::size_t>(next)];
            bool truncated = false;
            ssize_t n = seqpacket_recv(client.fd.get(), buffer, sizeof buffer, &truncated);
            if (n <= 0 || truncated) {
                client.closed = true;
            } else {
                switch (serve_request(process, client.fd.get(),
                                      std::string_view(buffer, static_cast<std::size_t>(n)))) {
                case Served::done:
                    break;
                case Served::quit:
                    client.quit = true;
                    break;
                case Served::unsent:
                    client.closed = true;
                    break;
                }
            }
        }

        bool gone = false;
        bool quit_and_gone = false;
        for (std::size_t i = clients.size(); i-- > 0;) {
            if (!clients[i].closed)
                continue;
            gone = true;
            quit_and_gone = quit_and_gone || clients[i].quit || quit_waiting(clients[i].fd.get());
            clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (gone && clients.empty()) {
            idle_since = Clock::now();
            // The last proxy said it was done: no reason to wait, unless
            // another proxy is knocking already.
            if (quit_and_gone) {
                pollfd knock {listener.get(), POLLIN, 0};
                if (poll(&knock, 1, 0) <= 0)
                    break;
            }
        }
    }
    // The name goes before the socket: once we no longer listen, a daemon
    // starting now may replace the name as stale, and we must not remove
    // its socket in its place.
    unlink(path->c_str());
    listener.reset();
    log_commit();
}

}  // namespace vandrel
