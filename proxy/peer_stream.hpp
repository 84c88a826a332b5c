// A byte stream to one peer of a relayed connection, over a non-blocking
// socket: plain, or TLS (tls_stream.hpp). The relay's poll loop drives it:
// it asks the stream which events a read or a write waits for, since a TLS
// read may need the socket to be writable and a TLS write readable.
#pragma once

#include "platform/unique_fd.hpp"

#include <cstddef>

namespace vandrel {

enum class StreamResult {
    progress,  // some bytes moved
    wait,      // nothing can move until the socket is ready again
    ended,     // the peer has ended its sending side; writing may go on
    closed,    // the peer has ended the stream, or it failed
};

class PeerStream {
public:
    virtual ~PeerStream() = default;

    virtual int fd() const = 0;

    // Reads at most `size` bytes: progress with *got > 0, wait, or closed.
    virtual StreamResult read(char* buffer, std::size_t size, std::size_t* got) = 0;

    // Writes a prefix of the `size` bytes: progress with *put > 0, wait, or
    // closed. After wait, the same bytes (and perhaps more behind them)
    // must be offered again.
    virtual StreamResult write(const char* bytes, std::size_t size, std::size_t* put) = 0;

    // Bytes already received and decoded: a read returns them without
    // waiting for the socket, which may never signal them.
    virtual bool read_ready() const { return false; }

    // The poll events the last read or write that returned wait is waiting
    // for.
    virtual short read_events() const;
    virtual short write_events() const;

    // The connection is ending: say goodbye the way the protocol wants,
    // without waiting for the peer.
    virtual void finish() {}
};

// A plain socket stream; owns the socket.
class PlainStream final : public PeerStream {
public:
    explicit PlainStream(UniqueFd socket) : socket_(std::move(socket)) {}

    int fd() const override { return socket_.get(); }
    StreamResult read(char* buffer, std::size_t size, std::size_t* got) override;
    StreamResult write(const char* bytes, std::size_t size, std::size_t* put) override;

    // Hands the socket over (to a TLS stream taking this leg on).
    UniqueFd release_socket() { return std::move(socket_); }

private:
    UniqueFd socket_;
};

}  // namespace vandrel
