// A TLS stream over a non-blocking socket, with OpenSSL. One SSL object may
// be used by one thread at a time only: the connection's thread is the
// only one that ever touches it.
#pragma once

#include "proxy/peer_stream.hpp"

#include <chrono>
#include <memory>
#include <openssl/ssl.h>
#include <string>

namespace vandrel {

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using UniqueSsl = std::unique_ptr<SSL, SslFree>;

class TlsStream final : public PeerStream {
public:
    // `ssl` is set up for its role (client or server, names to check) but
    // has no socket yet; the stream owns both from now on.
    TlsStream(UniqueFd socket, UniqueSsl ssl);

    int fd() const override { return socket_.get(); }
    StreamResult read(char* buffer, std::size_t size, std::size_t* got) override;
    StreamResult write(const char* bytes, std::size_t size, std::size_t* put) override;
    bool read_ready() const override;
    short read_events() const override { return read_events_; }
    short write_events() const override { return write_events_; }
    void finish() override;

    // Performs the handshake, waiting at most `timeout` in all; false on
    // failure or time-out, with *reason saying why in a few words (the
    // certificate's fault when verification refused it).
    bool handshake(std::chrono::milliseconds timeout, std::string* reason);

private:
    // What an SSL call that did not succeed comes to; sets `events`.
    StreamResult after_failure(int rc, short* events);

    UniqueFd socket_;
    UniqueSsl ssl_;
    short read_events_;
    short write_events_;
    std::size_t retry_size_ = 0;  // a write to be offered again with this length
    bool failed_ = false;
};

}  // namespace vandrel
