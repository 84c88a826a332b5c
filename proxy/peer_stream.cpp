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

namespace {

// One recv or send, `call`, repeated after EINTR: progress with *moved set,
// wait when the socket is not ready, `at_zero` when it moved nothing (the
// end, for a read), closed on failure.
template <typename Call>
StreamResult one_step(Call call, std::size_t* moved, StreamResult at_zero)
{
    *moved = 0;
    for (;;) {
        const ssize_t n = call();
        if (n > 0) {
            *moved = static_cast<std::size_t>(n);
            return StreamResult::progress;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return StreamResult::wait;
        return n == 0 ? at_zero : StreamResult::closed;
    }
}

}  // namespace

StreamResult PlainStream::read(char* buffer, std::size_t size, std::size_t* got)
{
    return one_step([&] { return ::recv(socket_.get(), buffer, size, 0); }, got,
                    StreamResult::ended);
}

StreamResult PlainStream::write(const char* bytes, std::size_t size, std::size_t* put)
{
    return one_step([&] { return ::send(socket_.get(), bytes, size, MSG_NOSIGNAL); }, put,
                    StreamResult::closed);
}

}  // namespace vandrel
