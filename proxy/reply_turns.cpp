#include "proxy/reply_turns.hpp"

#include "common/channel.hpp"
#include "common/limits.hpp"
#include "platform/mutex_guard.hpp"
#include "platform/seqpacket.hpp"
#include "proxy/daemon_restart.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <poll.h>
#include <string_view>
#include <vector>

namespace vandrel {

namespace {

// How long the daemon may take over a message: the reply time and a second
// more for every MiB, as the classifier's own time grows with the size.
long reply_bound_ms(const ClassifyClient& client, std::size_t message_size)
{
    return static_cast<long>(client.reply_time.count())
        + static_cast<long>(message_size >> 20) * 1000;
}

// What came back for a request whose turn has come, and the replies that
// came after it for the tickets that follow, taken off the channel in the
// same call.
struct Replies {
    bool in_time = false;  // something came, or the channel ended, within the bound
    bool ended = false;    // the channel ended before the reply
    std::string_view reply;
    std::vector<char> buffer;
    std::vector<ReceivedMessage> got;
    int later = 0;  // replies after it, in got[1] on
};

// Waits for the next reply on `channel`, bounded, and takes it with up to
// `later` more that are there already.
void read_replies(int channel, long bound_ms, std::size_t later, Replies* replies)
{
    const std::size_t slot = max_request + 1;
    replies->buffer.resize((1 + later) * slot);
    replies->got.resize(1 + later);
    for (;;) {
        pollfd reply_ready{channel, POLLIN, 0};
        int ready;
        do {
            ready = poll(&reply_ready, 1, static_cast<int>(bound_ms));
        } while (ready < 0 && errno == EINTR);
        replies->in_time = ready != 0;
        if (!replies->in_time)
            return;
        bool closed = false;
        int n = seqpacket_recv_waiting(channel, replies->buffer, slot, replies->got, &closed);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;  // nothing after all: wait again
        if (n <= 0) {
            replies->ended = true;
            return;
        }
        replies->reply = replies->got[0].text;
        replies->later = n - 1;
        return;
    }
}

// The reply to the request whose turn it is, read without the lock (other
// connections send their requests meanwhile), and those that came after it
// for the next tickets, each kept in its ticket's slot; then what the reply
// means, with the restart a reply that never came calls for. *taken is how
// many turns were served.
std::optional<Category> read_in_turn(ClassifyClient* client, std::size_t message_size,
                                     std::uint64_t* taken)
{
    ChannelTurns& turns = client->turns;
    turns.reading = true;
    const int channel = client->daemon_pipe;
    const std::uint64_t ticket = turns.serving;
    // Only tickets sent by now can have replies.
    const auto waiting = static_cast<std::size_t>(turns.next_ticket - ticket - 1);
    Replies replies;
    {
        MutexRelease for_the_read(client->exchange_lock);
        read_replies(channel, reply_bound_ms(*client, message_size), waiting, &replies);
    }
    turns.reading = false;
    *taken = 1;
    for (int i = 0; i < replies.later; ++i) {
        const ReceivedMessage& got = replies.got[static_cast<std::size_t>(i) + 1];
        const std::uint64_t next = ticket + 1 + static_cast<std::uint64_t>(i);
        HeldReply& held = turns.held[next % turn_slots];
        held.ticket = next;
        held.held = true;
        held.length = std::min(got.text.size(), sizeof held.text);
        std::copy_n(got.text.data(), held.length, held.text);
        ++*taken;
    }
    if (!replies.in_time) {
        restart_daemon(client, "did not answer in time", true);
        return std::nullopt;
    }
    if (replies.ended) {
        restart_daemon(client, "has ended");
        return std::nullopt;
    }
    return category_from_reply(replies.reply.substr(0, max_request));
}

// The reply a reader took for `ticket`, if one did.
std::optional<std::string_view> held_for(const ChannelTurns& turns, std::uint64_t ticket)
{
    const HeldReply& held = turns.held[ticket % turn_slots];
    if (!held.held || held.ticket != ticket)
        return std::nullopt;
    return std::string_view(held.text, held.length);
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
    // Another of the proxy's channels has started the daemon again since
    // this one was opened: this one leads to the daemon that went. With
    // nothing out on it, it is opened anew before the request, which
    // would otherwise be lost on it.
    if (!turns.reading && turns.next_ticket == turns.serving && opened_before_last_start(*client)
        && !restart_daemon(client, "has ended"))
        return std::nullopt;
    if (!seqpacket_send(client->daemon_pipe, request)) {
        // The one reading, if any, finds the end as well and starts it anew.
        if (!turns.reading)
            restart_daemon(client, "has ended");
        return std::nullopt;
    }
    const std::uint64_t ticket = turns.next_ticket++;
    const std::uint64_t generation = turns.generation;
    while (turns.serving != ticket && !held_for(turns, ticket))
        pthread_cond_wait(&turns.turn_changed[ticket % turn_slots], &client->exchange_lock);

    std::optional<Category> verdict;
    if (auto held = held_for(turns, ticket)) {
        // The reader of an earlier turn took it; that turn is served.
        verdict = category_from_reply(*held);
        turns.held[ticket % turn_slots].held = false;
        return verdict;
    }
    // A channel put in place since the request was sent never answers it.
    std::uint64_t served = 1;
    if (generation == turns.generation)
        verdict = read_in_turn(client, message_size, &served);
    turns.serving += served;
    // The threads whose replies were taken, and the one whose turn it is now.
    for (std::uint64_t next = ticket + 1; next <= turns.serving; ++next)
        pthread_cond_broadcast(&turns.turn_changed[next % turn_slots]);
    // Every waiter looks again: one woken sender may leave without a
    // ticket (no daemon, a failed send) and would pass no wake-up on.
    pthread_cond_broadcast(&turns.room_to_send);
    return verdict;
}

}  // namespace vandrel
