// The proxies connected to the daemon's channel: taking them in, reading
// their requests in the order they were sent, and sending the replies to
// their FILE requests in the order of those requests, whatever order the
// classifiers answer them in (the proxy's tickets rely on it).
#pragma once

#include "daemon/exchange.hpp"
#include "platform/seqpacket.hpp"
#include "platform/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

struct ChannelClient {
    UniqueFd fd;
    std::uint64_t id = 0;  // its serial number: descriptors are reused, this is not
    bool quit = false;     // sent QUIT
    bool closed = false;   // gone, or to be closed: removed after the round
    // Its FILE requests not answered yet, in the order it sent them.
    std::deque<std::unique_ptr<Exchange>> owed;
};

enum class Accepted {
    ok,      // every connection waiting was taken in (or there was none)
    failed,  // the listener failed: serving cannot go on
};

// Takes in every connection waiting on the non-blocking `listener` (the
// channel at `path`), up to `most` clients, of our own user only; only
// from then on are a client's requests stamped with the time they were
// sent.
Accepted accept_clients(int listener, const std::string& path, std::vector<ChannelClient>* clients,
                        std::size_t most, std::uint64_t* next_id);

// A request read off a connection.
struct TakenRequest {
    std::size_t client;     // its position among the clients
    std::string_view text;  // in the reader's buffer, until the next read
    std::int64_t arrival;   // when it was sent (ns)
};

// The buffers requests are read into.
class RequestReader {
public:
    // Reads the requests waiting on the clients that polled readable
    // (`polled`, one entry per client), at most `room` in all, in the order
    // they were sent across the clients. A client that has closed, failed
    // or sent a request longer than a request may be is marked closed.
    std::span<const TakenRequest> read(std::vector<ChannelClient>& clients,
                                       std::span<const pollfd> polled, std::size_t room);

private:
    std::vector<char> buffer_;
    std::vector<ReceivedMessage> received_;
    std::vector<TakenRequest> taken_;
};

// Sends the replies now due on `client`: those of its first exchanges that
// are done; what the history learnt of each goes to *unwritten, to be
// written once the client has its answer. A reply that cannot be sent
// closes the connection, so that no later reply is taken for it; the
// result file of that exchange, which nobody will read, is removed.
void send_due_replies(ChannelClient* client, int reply_room_ms,
                      std::vector<std::unique_ptr<MessageFacts>>* unwritten);

// Whether a client that is being closed had said QUIT: what its proxy sent
// last may still wait unread.
bool said_quit(const ChannelClient& client);

}  // namespace vandrel
