/*
 * Opens a connection to the mail server and brings it to the point where relaying can begin.
 * open_server_leg resolves the target, connects to the first address that accepts, then branches
 * on the security setting. Plain and pop3s wrap the socket in a stream and await the greeting
 * through it; stls talks on the bare socket first and wraps it afterwards. The socket is
 * non-blocking and passes by move from step to step, so waiting happens in poll against a
 * deadline.
 */
#include "proxy/server_leg.hpp"

#include "common/ascii.hpp"
#include "common/limits.hpp"
#include "platform/deadline.hpp"
#include "proxy/status_line.hpp"
#include "proxy/tls_context.hpp"
#include "proxy/tls_stream.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace vandrel {

namespace {

const char* connect_error_text(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return "connection refused";
    case ETIMEDOUT:
        return "no answer in time";
    case ENETUNREACH:
    case EHOSTUNREACH:
    // This and the next come up when the machine itself has no address or support for the family,
    // such as IPv6, so the server cannot be reached by that address.
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case EACCES:
    case EPERM:
        return "unreachable";
    default:
        return "connection failed";
    }
}

// Connects to one address within connect_timeout_ms; the socket, or an
// empty one with *error set.
UniqueFd connect_one(const PeerAddress& address, int* error)
{
    UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        *error = errno;
        return UniqueFd();
    }
    if (::connect(fd.get(), address.get(), address.length) == 0)
        return fd;
    // An interrupted connect is not cancelled: the attempt goes on in the kernel, so it is waited
    // for just like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) {
        *error = errno;
        return UniqueFd();
    }
    const Deadline deadline = deadline_in(connect_timeout);
    for (;;) {
        pollfd p{fd.get(), POLLOUT, 0};
        int n = ::poll(&p, 1, ms_left(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = ETIMEDOUT;
            return UniqueFd();
        }
        // Writable only means that the attempt has ended; SO_ERROR says how. For a closed port
        // poll returns 1 and the result is ECONNREFUSED.
        int result = 0;
        socklen_t length = sizeof result;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &result, &length) != 0)
            result = errno;
        if (result != 0) {
            *error = result;
            return UniqueFd();
        }
        return fd;
    }
}

// Reads one line, CR LF and all, and nothing behind it: what follows the
// server's "+OK" to STLS is TLS, for OpenSSL to read.
bool read_plain_line(int fd, Deadline deadline, std::string* line, std::string* reason)
{
    line->clear();
    char buffer[max_status_line];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, ms_left(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *reason = "no answer in time";
            return false;
        }
        // At least 1 here, since a full line has already returned below; a recv with no room would
        // give 0 and pass for a close.
        std::size_t room = max_status_line - line->size();
        // Peeks first, so that the second recv can stop at the line feed. With "+OK\r\n" and TLS
        // bytes behind it, lf is 4 and take is 5, and the TLS bytes stay in the socket for the
        // handshake.
        ssize_t got = ::recv(fd, buffer, room, MSG_PEEK);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            *reason = "closed the connection";
            return false;
        }
        std::string_view seen(buffer, static_cast<std::size_t>(got));
        std::size_t lf = seen.find('\n');
        std::size_t take = lf == std::string_view::npos ? seen.size() : lf + 1;
        got = ::recv(fd, buffer, take, 0);
        if (got <= 0) {
            *reason = "closed the connection";
            return false;
        }
        line->append(buffer, static_cast<std::size_t>(got));
        // Checked before the length, so a line of exactly max_status_line bytes with its line feed
        // is still accepted.
        if (lf != std::string_view::npos)
            return true;
        if (line->size() >= max_status_line) {
            *reason = "sent an overlong line";
            return false;
        }
    }
}

bool write_plain(int fd, std::string_view bytes, Deadline deadline, std::string* reason)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise SIGPIPE
        // could end the whole process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, ms_left(deadline)) == 0) {
                *reason = "no answer in time";
                return false;
            }
            continue;
        }
        *reason = "closed the connection";
        return false;
    }
    return true;
}

// Waits until `fd` has one of `events`, or its end or an error; false once
// the deadline has passed.
bool wait_for(int fd, short events, Deadline deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, ms_left(deadline));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

// Why a server that said nothing in the greeting time failed; a server that
// waits for the client to speak first is most likely a POP3S port reached
// in plain.
std::string no_greeting(const ServerTarget& target)
{
    // The cast drops fractions of a second: 2500 ms reads as "no greeting in 2 s".
    std::string reason =
        "no greeting in "
        + std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(target.greeting_time).count())
        + " s";
    if (target.security != ServerSecurity::pop3s)
        reason += " (a POP3S port needs -s pop3s)";
    return reason;
}

// Waits for the server's first bytes, its greeting (or its close), for the
// greeting time; what came is kept for the client. False when nothing came.
bool await_greeting(const ServerTarget& target, ServerLeg* leg, ServerLegFailure* failure)
{
    const Deadline deadline = deadline_in(target.greeting_time);
    PeerStream& stream = *leg->stream;
    char buffer[max_status_line];
    for (;;) {
        std::size_t got = 0;
        // Reads before it waits: TLS may already hold decrypted bytes, which poll on the socket
        // would not show.
        StreamResult result = stream.read(buffer, sizeof buffer, &got);
        if (result == StreamResult::progress) {
            // What a single read gave, not cut at a line end, so it may be part of a line or more
            // than one.
            leg->greeting.assign(buffer, got);
            return true;
        }
        if (result != StreamResult::wait)
            return true;  // the relay finds the end itself
        if (!wait_for(stream.fd(), stream.read_events(), deadline)) {
            failure->reason = no_greeting(target);
            return false;
        }
    }
}

// The leg receives the stream only after the handshake has succeeded. tls_failed marks a failed
// handshake alone; a session that could not be made leaves it false.
bool tls_on(const ServerTarget& target, UniqueFd fd, ServerLeg* leg, ServerLegFailure* failure)
{
    UniqueSsl ssl = server_session(target.tls, target.host.text);
    if (!ssl) {
        failure->reason = "no memory for TLS";
        return false;
    }
    auto stream = std::make_unique<TlsStream>(std::move(fd), std::move(ssl));
    if (!stream->handshake(server_answer_timeout, &failure->reason)) {
        failure->tls_failed = true;
        return false;
    }
    leg->stream = std::move(stream);
    return true;
}

// The greeting time covers only the wait for the first bytes. Reading the greeting, sending STLS
// and reading its answer then share one server_answer_timeout, and the handshake gets another of
// its own.
bool start_tls(const ServerTarget& target, UniqueFd fd, ServerLeg* leg, ServerLegFailure* failure)
{
    if (!wait_for(fd.get(), POLLIN, deadline_in(target.greeting_time))) {
        failure->reason = no_greeting(target);
        return false;
    }
    const Deadline deadline = deadline_in(server_answer_timeout);
    std::string greeting;
    if (!read_plain_line(fd.get(), deadline, &greeting, &failure->reason))
        return false;
    if (!is_ok_status(greeting)) {
        failure->reason = "greeting is not +OK";
        return false;
    }
    std::string answer;
    if (!write_plain(fd.get(), "STLS\r\n", deadline, &failure->reason)
        || !read_plain_line(fd.get(), deadline, &answer, &failure->reason))
        return false;
    if (!is_ok_status(answer)) {
        failure->reason = "STLS not offered or refused";
        return false;
    }
    if (!tls_on(target, std::move(fd), leg, failure))
        return false;
    // The greeting from before TLS is kept because a POP3 server sends no second one after STLS;
    // waiting for it would run out the greeting time.
    leg->greeting = greeting;
    return true;
}

}  // namespace

// The brackets keep the port apart from the address's own colons: "::1" with port 110 gives
// "[::1]:110".
std::string target_text(const ServerTarget& target)
{
    std::string text;
    if (target.host.kind == HostKind::ipv6_literal)
        text = "[" + target.host.text + "]";
    else
        text = target.host.text;
    return printable_ascii(text) + ":" + std::to_string(target.port);
}

bool open_server_leg(const ServerTarget& target, ServerLeg* leg, ServerLegFailure* failure)
{
    std::vector<PeerAddress> addresses;
    if (!server_addresses(target.host, target.port, &addresses)) {
        failure->reason = "name not found";
        failure->not_connected = true;
        return false;
    }
    UniqueFd fd;
    // Holds the error of the address tried last: if the first refuses and the second times out,
    // the reason reads "no answer in time".
    int error = 0;
    for (const PeerAddress& address : addresses) {
        fd = connect_one(address, &error);
        if (fd) {
            leg->peer = address;
            // The first address to connect settles the choice; a later TLS or greeting failure
            // does not return to the remaining ones.
            break;
        }
    }
    if (!fd) {
        failure->reason = connect_error_text(error);
        failure->not_connected = true;
        return false;
    }
    switch (target.security) {
    case ServerSecurity::plain:
        leg->stream = std::make_unique<PlainStream>(std::move(fd));
        return await_greeting(target, leg, failure);
    case ServerSecurity::pop3s:
        // The order matters: await_greeting reads through leg->stream, which is set only once
        // tls_on has succeeded.
        return tls_on(target, std::move(fd), leg, failure) && await_greeting(target, leg, failure);
    case ServerSecurity::stls:
        return start_tls(target, std::move(fd), leg, failure);
    }
    return false;
}

}  // namespace vandrel
