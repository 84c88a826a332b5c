#include "proxy/reply_turns.hpp"

#include "common/channel.hpp"
#include "common/limits.hpp"
#include "platform/mutex_guard.hpp"
#include "platform/seqpacket.hpp"
#include "proxy/daemon_restart.hpp"

#include <cassert>
#include <cerrno>
#include <poll.h>
#include <string_view>

namespace vandrel {

namespace {

// How long the daemon may take over a message: the reply time and a second
// more for every MiB, as the classifier's own time grows with the size.
long reply_bound_ms(const ClassifyClient& client, std::size_t message_size)
{
    return static_cast<long>(client.reply_time.count())
        + static_cast<long>(message_size >> 20) * 1000;
}

// What came back for a request whose turn has come.
struct Reply {
    bool in_time = false;  // something came, or the channel ended, within the bound
    ssize_t length = 0;    // the reply's length; 0 or less: the channel ended
    char text[max_request];
};

// Waits for the next reply on `channel`, bounded.
void read_reply(int channel, long bound_ms, Reply* reply)
{
    pollfd reply_ready{channel, POLLIN, 0};
    int ready;
    do {
        ready = poll(&reply_ready, 1, static_cast<int>(bound_ms));
    } while (ready < 0 && errno == EINTR);
    reply->in_time = ready != 0;
    if (!reply->in_time)
        return;
    bool truncated = false;
    reply->length = seqpacket_recv(channel, reply->text, sizeof reply->text, &truncated);
}

// The reply to the request whose turn it is, read without the lock (other
// connections send their requests meanwhile); then what it means, with the
// restart a reply that never came calls for.
std::optional<Category> read_in_turn(ClassifyClient* client, std::size_t message_size)
{
    ChannelTurns& turns = client->turns;
    turns.reading = true;
    const int channel = client->daemon_pipe;
    Reply reply;
    {
        MutexRelease for_the_read(client->exchange_lock);
        read_reply(channel, reply_bound_ms(*client, message_size), &reply);
    }
    turns.reading = false;
    if (!reply.in_time) {
        stop_stuck_daemon(*client);
        restart_daemon(client, "did not answer in time");
        return std::nullopt;
    }
    if (reply.length <= 0) {
        restart_daemon(client, "has ended");
        return std::nullopt;
    }
    return category_from_reply(
        std::string_view(reply.text, static_cast<std::size_t>(reply.length)));
}

}  // namespace

std::optional<Category> exchange_with_daemon(ClassifyClient* client, const std::string& request,
                                             std::size_t message_size)
{
    assert(mutex_held(client->exchange_lock));  // the sending and the tickets
    ChannelTurns& turns = client->turns;
    while (turns.next_ticket - turns.serving >= max_requests_out)
        pthread_cond_wait(&turns.room_to_send, &client->exchange_lock);
    if (client->daemon_pipe < 0 && (turns.reading || !restart_daemon(client, "is not running")))
        return std::nullopt;
    if (!seqpacket_send(client->daemon_pipe, request)) {
        // The one reading, if any, finds the end as well and starts it anew.
        if (!turns.reading)
            restart_daemon(client, "has ended");
        return std::nullopt;
    }
    const std::uint64_t ticket = turns.next_ticket++;
    const std::uint64_t generation = turns.generation;
    while (turns.serving != ticket)
        pthread_cond_wait(&turns.turn_changed[ticket % turn_slots], &client->exchange_lock);

    std::optional<Category> verdict;
    // A channel put in place since the request was sent never answers it.
    if (generation == turns.generation)
        verdict = read_in_turn(client, message_size);
    ++turns.serving;
    pthread_cond_broadcast(&turns.turn_changed[turns.serving % turn_slots]);
    // Every waiter looks again: one woken sender may leave without a
    // ticket (no daemon, a failed send) and would pass no wake-up on.
    pthread_cond_broadcast(&turns.room_to_send);
    return verdict;
}

}  // namespace vandrel
