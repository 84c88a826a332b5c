#include "proxy/peer_stream.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace vandrel {

short PeerStream::read_events() const
{
    return POLLIN;
}

short PeerStream::write_events() const
{
    return POLLOUT;
}

StreamResult PlainStream::read(char* buffer, std::size_t size, std::size_t* got)
{
    *got = 0;
    for (;;) {
        ssize_t n = ::recv(socket_.get(), buffer, size, 0);
        if (n > 0) {
            *got = static_cast<std::size_t>(n);
            return StreamResult::progress;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return StreamResult::wait;
        return n == 0 ? StreamResult::ended : StreamResult::closed;
    }
}

StreamResult PlainStream::write(const char* bytes, std::size_t size, std::size_t* put)
{
    *put = 0;
    for (;;) {
        ssize_t n = ::send(socket_.get(), bytes, size, MSG_NOSIGNAL);
        if (n > 0) {
            *put = static_cast<std::size_t>(n);
            return StreamResult::progress;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return StreamResult::wait;
        return StreamResult::closed;
    }
}

}  // namespace vandrel
