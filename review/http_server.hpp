// The review page's HTTP: libmicrohttpd serves the connections that the
// accept loop hands it, one request at a time on its own thread, through
// handle_request.
#pragma once

#include "platform/unique_fd.hpp"
#include "review/review_context.hpp"

#include <string>
#include <vector>

struct MHD_Daemon;

namespace vandrel {

class HttpServer {
public:
    HttpServer() = default;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer() { stop(); }

    // Starts the server's thread for `context`, which must outlive it.
    // False with the reason in *why.
    bool start(ReviewContext* context, std::string* why);
    // Ends every connection and the thread.
    void stop();
    // Hands over an accepted connection, which the server closes when done
    // (or at once, when it cannot take it).
    void add(UniqueFd connection);

private:
    MHD_Daemon* daemon_ = nullptr;
};

// Accepts connections on `listeners` until `signal_fd` (a signalfd) is
// readable, and hands each to `server`, except those of another user,
// which are closed unread. Returns the signal that ended it.
int serve_until_signal(const std::vector<UniqueFd>& listeners, HttpServer& server, int signal_fd);

}  // namespace vandrel
