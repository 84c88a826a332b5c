/*
 * Accepts a peer only when its owner is known and is our effective user.
 */
#include "review/connection_owner.hpp"

#include "platform/socket_owner.hpp"

#include <unistd.h>

namespace vandrel {

bool connection_is_own_user(int fd)
{
    const std::optional<uid_t> owner = tcp_peer_owner(fd);
    return owner && *owner == geteuid();
}

}  // namespace vandrel
