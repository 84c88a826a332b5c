#include "daemon/pipe_server.hpp"

#include "common/category.hpp"
#include "common/channel.hpp"
#include "common/limits.hpp"
#include "daemon/classify_file.hpp"
#include "daemon/log.hpp"
#include "platform/seqpacket.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace vandrel {

std::atomic<bool> server_running{true};
CollectLimits server_limits = collect_limits();

namespace {

// Clients wait in the listen queue while one is served.
constexpr int listen_backlog = 4;

}  // namespace

void classifier_cycle(ClassifierProcess* process)
{
    classifier_stop(process);
    if (classifier_start(process) < 0)
        return;
    (void)classifier_watch(process);
}

void serve_request(ClassifierProcess* process, int connection, char* buffer, std::size_t size)
{
    std::string_view request(buffer, size);
    if (request == request_quit) {
        server_running = false;
        return;
    }
    if (request == request_cycle) {
        classifier_cycle(process);
        return;
    }
    if (size < request_file.size() + 1 || !request.starts_with(request_file))
        return;
    // The trailing blank ends the result path.
    buffer[size - 1] = '\0';
    bool restart = false;
    std::string result_written;
    Category category = classify_file(process->child_stdin, process->child_stdout,
                                      buffer + request_file.size(), server_limits, &restart,
                                      &result_written);
    if (restart)
        classifier_cycle(process);
    if (!seqpacket_send(connection, category_word(category)) && !result_written.empty()) {
        // The client has gone: nobody would ever read the tagged copy or
        // remove it.
        unlink(result_written.c_str());
    }
}

void pipe_server(void* arg)
{
    auto* process = static_cast<ClassifierProcess*>(arg);
    std::string why;
    auto path = channel_path(&why);
    if (!path) {
        log_printf("Unable to serve the channel - %s", why.c_str());
        return;
    }
    int error = 0;
    UniqueFd listener = seqpacket_listen(*path, listen_backlog, &error);
    if (!listener) {
        log_printf("Unable to serve %s - rc=%d", path->c_str(), error);
        return;
    }

    char buffer[max_request];
    while (server_running) {
        UniqueFd connection = seqpacket_accept(listener.get(), &error);
        if (!connection) {
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            log_printf("accept(%s) failed, rc=%d", path->c_str(), error);
            break;
        }
        // Only our own user may have messages classified and files written.
        if (!peer_is_own_user(connection.get()))
            continue;
        for (;;) {
            bool truncated = false;
            ssize_t n = seqpacket_recv(connection.get(), buffer, sizeof buffer, &truncated);
            if (n <= 0 || truncated)
                break;
            serve_request(process, connection.get(), buffer, static_cast<std::size_t>(n));
        }
    }
    // The name goes before the socket: once we no longer listen, a daemon
    // starting now may replace the name as stale, and we must not remove
    // its socket in its place.
    unlink(path->c_str());
    listener.reset();
}

}  // namespace vandrel
