// One request to the daemon and its reply, among the requests of every
// connection: the daemon answers them in the order sent, so each sender
// takes a ticket as it sends and reads its reply when its turn comes, one
// reader at a time, without the lock (daemon_client.hpp states the rule);
// the reader takes the replies that came after its own too, for the
// threads of the next tickets.
// At most max_requests_out are out at once, so that neither of the
// channel's queues fills.
#pragma once

#include "common/category.hpp"
#include "proxy/daemon_client.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace vandrel {

// Sends `request` (exchange_lock held on entry and on return) and reads its
// reply in its turn: the category the daemon gave, none when it gave no
// reply. A daemon whose channel has ended is started again for the next
// message, once however many requests were waiting; one that takes longer
// than its reply time (and a second per MiB of the message) is ended and
// started again.
std::optional<Category> exchange_with_daemon(ClassifyClient* client, const std::string& request,
                                             std::size_t message_size);

}  // namespace vandrel
