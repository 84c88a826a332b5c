/*
 * Accepts connections in one thread and answers their requests in another, run by libmicrohttpd.
 * serve_until_signal polls the listeners, drops peers of other users and passes the rest to
 * HttpServer::add. The library then calls on_request several times for each request; a
 * PendingRequest carries the body between those calls, and the last one builds an HttpRequest for
 * handle_request. on_completed frees what was gathered. The server must be started before
 * serve_until_signal hands it a connection.
 */
#include "review/http_server.hpp"

#include "review/connection_owner.hpp"
#include "review/request_body.hpp"
#include "review/request_guard.hpp"
#include "review/review_pages.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <microhttpd.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

namespace vandrel {

namespace {

// A browser opens a few connections; a few dozen are more than one user
// needs.
constexpr unsigned most_connections = 64;
// A connection without activity for this long is closed by the library.
constexpr unsigned idle_seconds = 60;
// The request line and headers of one request must fit this.
constexpr std::size_t header_memory = 64 * 1024;

// What is gathered of one request between the server's calls.
struct PendingRequest {
    // Holds at most longest_body bytes: a part that would pass the bound is not appended at all.
    std::string body;
    bool too_large = false;
};

// Called once for each query argument. MHD_YES asks for the next one, so arguments past the bound
// are passed over without failing the request. An argument without '=' has a null value and is
// kept as an empty one.
MHD_Result take_argument(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* query = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    if (query->size() < most_form_fields)
        query->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

// A header that is absent gives nullopt, one that is present but empty gives an empty string. The
// value is copied because the library's pointer is good only as long as the request.
std::optional<std::string> header(MHD_Connection* connection, MHD_ValueKind kind, const char* name)
{
    const char* value = MHD_lookup_connection_value(connection, kind, name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// The library calls this first with the headers alone, then for each part of the body, then once
// more with *upload_size at 0. Only that last call queues an answer.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload, size_t* upload_size, void** state)
{
    auto* context = static_cast<ReviewContext*>(cls);
    // A null state marks the first call. The record now belongs to *state, and on_completed takes
    // it back.
    if (!*state) {
        *state = std::make_unique<PendingRequest>().release();
        return MHD_YES;
    }
    auto* pending = static_cast<PendingRequest*>(*state);
    if (*upload_size > 0) {
        // Past the bound the rest is read and dropped: the answer then says
        // the body is too large.
        if (pending->body.size() + *upload_size > longest_body)
            pending->too_large = true;
        else
            pending->body.append(upload, *upload_size);
        *upload_size = 0;
        // The size set to zero tells the library that the whole part was used; otherwise it would
        // offer the remainder again.
        return MHD_YES;
    }

    HttpRequest request;
    request.method = method ? method : "";
    request.path = url ? url : "";
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, take_argument, &request.query);
    request.host = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    // Browsers share cookies between the ports of one host, so the name is made from our port.
    request.cookie = header(connection, MHD_COOKIE_KIND, cookie_name(context->port).c_str());
    request.token_header = header(connection, MHD_HEADER_KIND, token_header_name);
    request.content_type = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    request.body = std::move(pending->body);
    request.body_too_large = pending->too_large;

    HttpResponse answer = handle_request(*context, request);
    // The library sends the body after this function has returned and `answer` is gone, hence the
    // copy.
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                                             MHD_RESPMEM_MUST_COPY);
    // MHD_NO makes the library close the connection without an answer.
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
    for (const auto& [name, value] : answer.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    // This gives up our reference only; a queued response is kept by the library until it is sent.
    MHD_destroy_response(response);
    return queued;
}

// Runs however the request ended, also when the client broke off halfway, so the record is freed
// on every path. A null state does no harm.
void on_completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode)
{
    std::unique_ptr<PendingRequest> done(static_cast<PendingRequest*>(*state));
    *state = nullptr;
}

}  // namespace

// Without a listening socket of its own the server gets connections through add() alone, and
// MHD_USE_ITC lets add() wake the polling thread. One internal thread serves all connections, so
// requests use `context` one at a time; it must live until stop() has returned.
bool HttpServer::start(ReviewContext* context, std::string* why)
{
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC | MHD_USE_AUTO, 0,
        nullptr, nullptr, on_request, context, MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr,
        MHD_OPTION_CONNECTION_LIMIT, most_connections, MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, header_memory, MHD_OPTION_END);
    if (!daemon_) {
        *why = "cannot start the HTTP server";
        return false;
    }
    return true;
}

// MHD_stop_daemon waits for its thread to end, so no handler runs after this. A second call does
// nothing.
void HttpServer::stop()
{
    if (daemon_)
        MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

// To be called between a successful start() and stop(). release() gives up the descriptor, so that
// it is not closed twice.
void HttpServer::add(UniqueFd connection)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    getpeername(connection.get(), reinterpret_cast<sockaddr*>(&peer), &length);
    // The server closes it in any case.
    (void)MHD_add_connection(daemon_, connection.release(), reinterpret_cast<sockaddr*>(&peer),
                             length);
}

// Returns the number of the signal read from `signal_fd`, or 0 when poll fails. The signals must
// be blocked in the process, or they take their usual effect instead of arriving here.
int serve_until_signal(const std::vector<UniqueFd>& listeners, HttpServer& server, int signal_fd)
{
    std::vector<pollfd> polled;
    for (const UniqueFd& listener : listeners)
        polled.push_back({listener.get(), POLLIN, 0});
    // Last on purpose: back() finds it below, and the loop over the listeners stops one short of
    // the end.
    polled.push_back({signal_fd, POLLIN, 0});
    auto last_said = std::chrono::steady_clock::time_point();
    unsigned turned_away = 0;
    for (;;) {
        int ready = poll(polled.data(), polled.size(), -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "vandrel-review: poll failed: %s\n", std::strerror(errno));
            return 0;
        }
        // Looked at before the listeners, so that a stream of new connections cannot hold up the
        // end.
        if (polled.back().revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                return static_cast<int>(info.ssi_signo);
        }
        for (std::size_t i = 0; i + 1 < polled.size(); ++i) {
            if (!(polled[i].revents & POLLIN))
                continue;
            UniqueFd connection(accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection)
                continue;
            // A refused connection is closed as `connection` goes out of scope, before a byte is
            // read from it or sent.
            if (!connection_is_own_user(connection.get())) {
                // Said at most once a minute: a flood must not fill the log.
                ++turned_away;
                auto now = std::chrono::steady_clock::now();
                // After a line is printed, five refusals within the minute stay silent; the next
                // one after it prints 6, itself included.
                if (now - last_said > std::chrono::minutes(1)) {
                    std::fprintf(stderr,
                                 "vandrel-review: turned away %u connection%s of another user\n",
                                 turned_away, turned_away == 1 ? "" : "s");
                    last_said = now;
                    turned_away = 0;
                }
                continue;
            }
            server.add(std::move(connection));
        }
    }
}

}  // namespace vandrel
