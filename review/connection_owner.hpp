// Whether a connection to the review page comes from a program of our own
// user. A browser's cookie is not private to a port: another user's
// program on loopback must get nothing of ours, and we nothing of it.
#pragma once

namespace vandrel {

// True when the peer of the connected loopback TCP socket `fd` belongs to
// the user we run as; false when it belongs to another or cannot be told.
bool connection_is_own_user(int fd);

}  // namespace vandrel
