#include "daemon/channel_clients.hpp"

#include "common/category.hpp"
#include "common/channel.hpp"
#include "common/limits.hpp"
#include "daemon/log.hpp"
#include "platform/sleep.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace vandrel {

namespace {

// Requests taken off one connection in one call: as many as a proxy has
// out at once.
constexpr std::size_t batch = static_cast<std::size_t>(max_requests_out);

}  // namespace

Accepted accept_clients(int listener, const std::string& path, std::vector<ChannelClient>* clients,
                        std::size_t most, std::uint64_t* next_id)
{
    while (clients->size() < most) {
        int error = 0;
        UniqueFd connection = seqpacket_accept(listener, &error, true);
        if (!connection) {
            if (error == EAGAIN || error == EWOULDBLOCK)
                return Accepted::ok;
            if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) {
                log_printf("accept(%s) failed, rc=%d", path.c_str(), error);
                return Accepted::failed;
            }
            sleep_ms(100);  // out of descriptors or memory: not in a spin
            return Accepted::ok;
        }
        // Only our own user may have messages classified and files written.
        if (!peer_is_own_user(connection.get()))
            continue;
        (void)seqpacket_stamp_arrivals(connection.get());
        // A request queued before stamping was turned on is stamped when
        // first looked at: look now, before the next connection is taken,
        // so that it does not count as later than requests sent since.
        std::int64_t queued_at = 0;
        (void)seqpacket_peek_arrival(connection.get(), &queued_at);
        ChannelClient client;
        client.fd = std::move(connection);
        client.id = (*next_id)++;
        clients->push_back(std::move(client));
    }
    return Accepted::ok;
}

std::span<const TakenRequest> RequestReader::read(std::vector<ChannelClient>& clients,
                                                  std::span<const pollfd> polled, std::size_t room)
{
    taken_.clear();
    std::size_t readable = 0;
    for (std::size_t i = 0; i < clients.size() && i < polled.size(); ++i)
        readable += polled[i].revents != 0;
    if (readable == 0 || room == 0)
        return {};
    const std::size_t per_client = std::min(batch, room);
    // One slot more than a request may be long: a longer one shows.
    const std::size_t slot = max_request + 1;
    buffer_.resize(readable * per_client * slot);
    received_.resize(per_client);
    std::size_t region = 0;
    for (std::size_t i = 0; i < clients.size() && i < polled.size() && room > 0; ++i) {
        if (polled[i].revents == 0)
            continue;
        ChannelClient& client = clients[i];
        std::span<char> space(buffer_.data() + region * per_client * slot,
                              std::min(per_client, room) * slot);
        ++region;
        bool closed = false;
        const int n = seqpacket_recv_waiting(client.fd.get(), space, slot, received_, &closed);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            closed = true;
        for (int m = 0; m < n; ++m) {
            const ReceivedMessage& message = received_[static_cast<std::size_t>(m)];
            if (message.truncated || message.text.size() > max_request) {
                // An overlong request ends that connection only.
                closed = true;
                break;
            }
            taken_.push_back({i, message.text, message.arrival});
            --room;
        }
        client.closed = client.closed || closed;
    }
    if (readable > 1)
        std::stable_sort(
            taken_.begin(), taken_.end(),
            [](const TakenRequest& a, const TakenRequest& b) { return a.arrival < b.arrival; });
    return taken_;
}

void send_due_replies(ChannelClient* client, int reply_room_ms,
                      std::vector<std::unique_ptr<MessageFacts>>* unwritten)
{
    while (!client->closed && !client->owed.empty() && client->owed.front()->done) {
        std::unique_ptr<Exchange> exchange = std::move(client->owed.front());
        client->owed.pop_front();
        const bool sent = seqpacket_send_within(client->fd.get(), category_word(exchange->category),
                                                reply_room_ms);
        // The history's row is written once the proxy has its answer.
        if (exchange->facts)
            unwritten->push_back(std::move(exchange->facts));
        if (sent)
            continue;
        // The client has gone: nobody would ever read the tagged copy or
        // remove it.
        if (!exchange->result_written.empty())
            unlink(exchange->result_written.c_str());
        client->closed = true;
    }
}

bool said_quit(const ChannelClient& client)
{
    if (client.quit)
        return true;
    char buffer[max_request];
    for (int i = 0; i < 64; ++i) {
        ssize_t n = recv(client.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            return false;
        if (std::string_view(buffer, static_cast<std::size_t>(n)) == request_quit)
            return true;
    }
    return false;
}

}  // namespace vandrel
