#include "proxy/tls_stream.hpp"

#include "platform/deadline.hpp"
#include "proxy/tls_reason.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <openssl/err.h>
#include <poll.h>

namespace vandrel {

TlsStream::TlsStream(UniqueFd socket, UniqueSsl ssl)
    : socket_(std::move(socket)), ssl_(std::move(ssl)), read_events_(POLLIN), write_events_(POLLOUT)
{
    SSL_set_fd(ssl_.get(), socket_.get());
    // A write may send part of what it is offered, and what it is offered
    // again may have moved: the relay's buffer grows as answers come in.
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

StreamResult TlsStream::after_failure(int rc, short* events)
{
    switch (SSL_get_error(ssl_.get(), rc)) {
    case SSL_ERROR_WANT_READ:
        *events = POLLIN;
        return StreamResult::wait;
    case SSL_ERROR_WANT_WRITE:
        *events = POLLOUT;
        return StreamResult::wait;
    case SSL_ERROR_SYSCALL:
        if (errno == EINTR || errno == EAGAIN)
            return StreamResult::wait;
        [[fallthrough]];
    default:
        // The peer's close_notify, its plain close, or a broken record: the
        // stream is over either way, and no further SSL call is made on it
        // but freeing it.
        failed_ = true;
        ERR_clear_error();
        return StreamResult::closed;
    }
}

StreamResult TlsStream::read(char* buffer, std::size_t size, std::size_t* got)
{
    *got = 0;
    if (failed_)
        return StreamResult::closed;
    ERR_clear_error();
    int rc = SSL_read_ex(ssl_.get(), buffer, size, got);
    if (rc == 1) {
        read_events_ = POLLIN;
        return StreamResult::progress;
    }
    return after_failure(rc, &read_events_);
}

StreamResult TlsStream::write(const char* bytes, std::size_t size, std::size_t* put)
{
    *put = 0;
    if (failed_)
        return StreamResult::closed;
    // A write that has to be repeated must be repeated with its length.
    if (retry_size_ > 0)
        size = std::min(size, retry_size_);
    ERR_clear_error();
    int rc = SSL_write_ex(ssl_.get(), bytes, size, put);
    if (rc == 1) {
        retry_size_ = 0;
        write_events_ = POLLOUT;
        return StreamResult::progress;
    }
    StreamResult result = after_failure(rc, &write_events_);
    if (result == StreamResult::wait)
        retry_size_ = size;
    return result;
}

bool TlsStream::read_ready() const
{
    // Decrypted bytes only: a record still partly in OpenSSL's buffer needs
    // the socket's rest of it, and poll signals that.
    return !failed_ && SSL_pending(ssl_.get()) > 0;
}

void TlsStream::finish()
{
    // Once is enough: a second call would wait for the peer's close_notify.
    if (failed_ || !SSL_is_init_finished(ssl_.get())
        || (SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN))
        return;
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // our close_notify; the peer's is not waited for
    ERR_clear_error();
}

bool TlsStream::handshake(std::chrono::milliseconds timeout, std::string* reason)
{
    const Deadline deadline = deadline_in(timeout);
    for (;;) {
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl_.get());
        if (rc == 1)
            return true;
        short events = 0;
        int error = SSL_get_error(ssl_.get(), rc);
        if (error == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            *reason = handshake_failure_reason(ssl_.get(), error);
            failed_ = true;
            ERR_clear_error();
            return false;
        }
        const int left = ms_left(deadline);
        if (left <= 0) {
            *reason = "TLS handshake timed out";
            failed_ = true;
            return false;
        }
        pollfd p{socket_.get(), events, 0};
        int n = ::poll(&p, 1, left);
        if (n < 0 && errno != EINTR) {
            *reason = "TLS handshake failed";
            failed_ = true;
            return false;
        }
    }
}

}  // namespace vandrel
