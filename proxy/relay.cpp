#include "proxy/relay.hpp"

#include "common/limits.hpp"
#include "platform/thread.hpp"
#include "proxy/capture.hpp"
#include "proxy/classify_client.hpp"
#include "proxy/screen.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace vandrel {

std::atomic<int> verdict_counts[category_count];
std::atomic<int> relay_connections{0};

namespace {

std::atomic<Classifier> relay_classifier{classify_message};

ssize_t receive_segment(int fd, char* buf)
{
    ssize_t n;
    do {
        n = recv(fd, buf, network_unit, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Sends the bytes whole where the peer takes them; a failed send is not
// acted on, the receiving side ends the leg.
void send_bytes(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Long texts go out in pieces of the network unit.
void send_in_pieces(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        std::string_view piece = bytes.substr(0, network_unit);
        send_bytes(fd, piece);
        bytes.remove_prefix(piece.size());
    }
}

void end_leg(RelayLeg* leg)
{
    shutdown(leg->in_socket, SHUT_RDWR);
    shutdown(leg->out_socket, SHUT_RDWR);
    Connection* connection = leg->connection;
    if (connection->legs_running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Both legs are done: each socket is closed exactly once, by us.
        close(leg->in_socket);
        close(leg->out_socket);
        std::unique_ptr<Connection> release(connection);
        relay_connections.fetch_sub(1, std::memory_order_release);
    }
}

// The answer to a RETR being held back: its status line, then its body.
struct Capture {
    std::string status_line;
    bool status_complete = false;
    std::optional<CaptureBuffer> body;
};

class ServerToClient {
public:
    explicit ServerToClient(RelayLeg* leg) : leg_(leg) {}

    // Handles one segment from the server; false when the leg must end.
    bool segment(std::string_view bytes, const char* text)
    {
        if (leg_->retr_flag.load(std::memory_order_acquire) == 0) {
            send_bytes(leg_->out_socket, bytes);
            return true;
        }
        if (capture_) {
            // Inside a capture every segment belongs to the answer until its
            // terminating line; a body line that happens to open a segment
            // with "+OK " or "-ERR " is still message text.
            if (!capture_->status_complete)
                return status_part(bytes);
            return body_part(bytes);
        }
        if (begins_with_word(bytes, "+OK ")) {
            capture_.emplace();
            return status_part(bytes);
        }
        if (begins_with_word(bytes, "-ERR ")) {
            log_error_answer(bytes.size(), text);
            send_bytes(leg_->out_socket, bytes);
            return true;
        }
        send_bytes(leg_->out_socket, bytes);
        return true;
    }

private:
    void log_error_answer(std::size_t length, const char* text)
    {
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &leg_->in_peer.sin_addr, address, sizeof address);
        screen_log(log_region, 12, "R(%15.15s:%5d) %3d %s", address,
                   static_cast<int>(ntohs(leg_->in_peer.sin_port)), static_cast<int>(length),
                   text);
    }

    // The status line may come cut over several segments; it is kept whole
    // (up to its CR LF) before the body starts.
    bool status_part(std::string_view bytes)
    {
        std::string& line = capture_->status_line;
        std::size_t searched_from = line.empty() ? 0 : line.size() - 1;
        line.append(bytes);
        std::size_t end = line.find("\r\n", searched_from);
        if (end == std::string::npos || end + 2 > max_status_line) {
            if (end == std::string::npos && line.size() < max_status_line)
                return true;
            // No status line within bounds: this is no answer we can hold.
            give_up();
            return true;
        }
        std::string rest = line.substr(end + 2);
        line.resize(end + 2);
        capture_->status_complete = true;
        capture_->body.emplace(announced_size(line));
        return body_part(rest);
    }

    bool body_part(std::string_view bytes)
    {
        if (!capture_->body->append(bytes)) {
            // Out of memory: the client gets the server's answer unchanged.
            std::string_view collected = capture_->body->data();
            send_bytes(leg_->out_socket, capture_->status_line);
            send_in_pieces(leg_->out_socket, collected);
            send_in_pieces(leg_->out_socket, bytes);
            capture_.reset();
            return true;
        }
        if (!capture_complete(capture_->body->data()))
            return true;
        return answer();
    }

    void give_up()
    {
        send_in_pieces(leg_->out_socket, capture_->status_line);
        capture_.reset();
    }

    bool answer()
    {
        std::string_view collected = capture_->body->data();
        std::string replacement;
        Category verdict = relay_classifier.load()(collected, &replacement);
        verdict_counts[static_cast<int>(verdict)].fetch_add(1, std::memory_order_relaxed);
        bool keep_going = true;
        if (!replacement.empty()) {
            auto line = rewrite_status_line(capture_->status_line, replacement.size() - 3);
            if (line) {
                send_bytes(leg_->out_socket, *line);
                send_in_pieces(leg_->out_socket, replacement);
            } else {
                keep_going = false;
            }
        } else {
            send_bytes(leg_->out_socket, capture_->status_line);
            send_in_pieces(leg_->out_socket, collected);
        }
        capture_.reset();
        return keep_going;
    }

    RelayLeg* leg_;
    std::optional<Capture> capture_;
};

void write_statistics()
{
    int counts[category_count];
    int total = 0;
    for (std::size_t i = 0; i < category_count; ++i) {
        counts[i] = verdict_counts[i].load(std::memory_order_relaxed);
        total += counts[i];
    }
    if (total == 0)
        return;
    char figures[128];
    std::snprintf(figures, sizeof figures, "SPAM:%d NONSPAM:%d UNSURE:%d ERRORS:%d", counts[0],
                  counts[1], counts[2], counts[3]);
    screen_log(log_region, 0, "Message statistics: %s", figures);
}

void client_leg_entry(void* arg)
{
    relay_to_client(static_cast<RelayLeg*>(arg));
}

void server_leg_entry(void* arg)
{
    relay_to_server(static_cast<RelayLeg*>(arg));
}

}  // namespace

void set_relay_classifier(Classifier classifier)
{
    relay_classifier = classifier;
}

std::unique_ptr<Connection> make_connection(int client_socket, const sockaddr_in& client_address,
                                            int server_socket, const sockaddr_in& server_address)
{
    auto connection = std::make_unique<Connection>();
    RelayLeg& to_client = connection->to_client;
    to_client.out_socket = client_socket;
    to_client.out_peer = client_address;
    to_client.in_socket = server_socket;
    to_client.in_peer = server_address;
    to_client.connection = connection.get();
    RelayLeg& to_server = connection->to_server;
    to_server.out_socket = server_socket;
    to_server.out_peer = server_address;
    to_server.in_socket = client_socket;
    to_server.in_peer = client_address;
    to_server.retr_flag_ref = &to_client.retr_flag;
    to_server.connection = connection.get();
    return connection;
}

int start_relay(std::unique_ptr<Connection> connection)
{
    relay_connections.fetch_add(1, std::memory_order_relaxed);
    Connection* running = connection.release();
    int rc = thread_start(client_leg_entry, &running->to_client, true);
    if (rc != 0) {
        // Neither leg runs: wind the connection up here, as both legs would.
        end_leg(&running->to_client);
        end_leg(&running->to_server);
        return rc;
    }
    rc = thread_start(server_leg_entry, &running->to_server, true);
    if (rc != 0) {
        // The running leg sees the shutdown and ends the connection with us.
        end_leg(&running->to_server);
        return rc;
    }
    return 0;
}

void relay_to_client(RelayLeg* leg)
{
    for (auto& count : verdict_counts)
        count.store(0, std::memory_order_relaxed);
    try {
        ServerToClient state(leg);
        char buf[network_unit + 1];
        for (;;) {
            ssize_t n = receive_segment(leg->in_socket, buf);
            if (n <= 0 || leg->out_socket < 0)
                break;
            buf[n] = '\0';
            if (!state.segment(std::string_view(buf, static_cast<std::size_t>(n)), buf))
                break;
        }
    } catch (...) {
        // Out of memory for a capture: only this connection ends.
    }
    write_statistics();
    end_leg(leg);
}

void relay_to_server(RelayLeg* leg)
{
    char buf[network_unit];
    for (;;) {
        ssize_t n = receive_segment(leg->in_socket, buf);
        if (n <= 0 || leg->out_socket < 0)
            break;
        std::string_view segment(buf, static_cast<std::size_t>(n));
        // Set before the command goes on, so the answer finds its flag.
        leg->retr_flag_ref->store(begins_with_word(segment, "RETR") ? 1 : 0,
                                  std::memory_order_release);
        send_bytes(leg->out_socket, segment);
    }
    end_leg(leg);
}

}  // namespace vandrel
