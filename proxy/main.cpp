// ruvane: the mail proxy. Start-up in a fixed order, then one client at a
// time is accepted and handed to a pair of relay threads.
#include "common/limits.hpp"
#include "platform/exit_once.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "proxy/classify_client.hpp"
#include "proxy/daemon_launch.hpp"
#include "proxy/options.hpp"
#include "proxy/relay.hpp"
#include "proxy/run_counter.hpp"
#include "proxy/screen.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <memory>
#include <netinet/in.h>
#include <new>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

using namespace vandrel;

namespace {

void close_screen()
{
    screen_close();
}

// The decimal value at the start of an argument: leading blanks, a sign,
// digits up to the first other character; 0 without digits. Only the low
// bits of a longer number are kept, as a port uses its low 16 bits anyway.
int decimal_value(const char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    unsigned int value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10u + static_cast<unsigned int>(*text - '0');
    if (negative)
        value = 0u - value;
    return static_cast<int>(value);
}

// Command-line text shown on the console: control bytes and bytes from 127
// on are shown as '?', so no escape sequence reaches the terminal.
char shown_char(int c)
{
    return c >= 32 && c < 127 ? static_cast<char>(c) : '?';
}

std::string shown_text(const std::string& text)
{
    std::string shown = text.substr(0, max_screen_text);
    for (char& c : shown)
        c = shown_char(static_cast<unsigned char>(c));
    return shown;
}

void draw_screen()
{
    screen_open(32, 96);
    screen_paint(8, 0);
    screen_frame(" VANDREL - POP3 Proxy Server ");
    char separator[95];
    std::memset(separator, 196, 94);
    std::memcpy(separator + 1, "[Messages]", 10);
    separator[94] = '\0';
    screen_put(19, 1, 0, "%s", separator);
}

// Until the signal waiter runs, the ending signals keep their default
// action and end the proxy without its exit handlers; this handler first
// gives the terminal back, so a Ctrl+C while the daemon starts does not
// leave it on the alternate screen with echo off.
void leave_terminal_and_die(int signo)
{
    terminal_leave_from_signal();
    raise(signo);  // SA_RESETHAND has put back the default action
}

void restore_terminal_on_early_signals()
{
    struct sigaction action {};
    action.sa_handler = leave_terminal_and_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int signo : {SIGINT, SIGQUIT, SIGTERM})
        sigaction(signo, &action, nullptr);
}

void take_run()
{
    pthread_mutex_lock(&counter_mutex);
    run_number = take_run_number();
    message_number = 1;
    pthread_mutex_unlock(&counter_mutex);
}

struct Settings {
    int local_port = 0;
    int server_port = 0;
    std::string server_host;
    bool host_given = false;
};

Settings read_options(int argc, char* argv[])
{
    Settings settings;
    optswitches = "-/";
    optmode = 0;
    int option;
    while ((option = vandrel::getopt(argc, argv, ":hl:r:p:")) != -1) {
        switch (option) {
        case 'h':
            show_usage();
            exit_once(0);
        case 'l':
            if (vandrel::optarg)
                settings.local_port = decimal_value(vandrel::optarg);
            break;
        case 'p':
            if (vandrel::optarg)
                settings.server_port = decimal_value(vandrel::optarg);
            break;
        case 'r':
            if (vandrel::optarg) {
                settings.server_host = vandrel::optarg;
                settings.host_given = true;
            }
            break;
        case ':':
            std::fprintf(stderr, "Option -%c requires an argument.\n", shown_char(vandrel::optopt));
            break;
        case '?':
            std::fprintf(stderr, "Unknown option -%c.\n", shown_char(vandrel::optopt));
            break;
        default:
            break;
        }
    }
    return settings;
}

[[noreturn]] void fail(bool with_usage)
{
    if (with_usage)
        show_usage();
    exit_once(-1);
}

void check_settings(const Settings& settings)
{
    if (settings.local_port == 0) {
        std::fprintf(stderr, "\n***** <localbindport> is a numeric value\n");
        fail(true);
    }
    if (settings.server_port == 0) {
        std::fprintf(stderr, "\n***** <remote port> is a numeric value\n\n");
        fail(true);
    }
    // There is no default server: without one the proxy cannot serve.
    if (!settings.host_given) {
        std::fprintf(stderr, "\n***** <remote host> is required\n");
        fail(true);
    }
}

// The server's address, resolved once for every connection.
sockaddr_in resolve_server(const Settings& settings)
{
    sockaddr_in address{};
    const std::string& host = settings.server_host;
    if (!host.empty() && host[0] >= '0' && host[0] <= '9') {
        // A dotted address is taken as it converts, also when it is no valid
        // one: the connections to it fail then.
        address.sin_addr.s_addr = inet_addr(host.c_str());
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
            std::fprintf(stderr, "\n***** Couldn't resolve hostname %s\n\r", shown_text(host).c_str());
            fail(true);
        }
        address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(settings.server_port));
    return address;
}

int open_listener(int local_port)
{
    // Close-on-exec: the daemon started next must not hold the port.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        std::fprintf(stderr, "\n***** Couldn't Allocate Server Socket\n");
        fail(false);
    }
    // A restarted proxy may bind while connections of its last run linger;
    // a port that a live listener holds is still refused.
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(local_port));
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        std::fprintf(stderr, "\n***** Couldn't bind port %d to server\n", local_port);
        fail(false);
    }
    if (listen(listener, 5) < 0) {
        std::fprintf(stderr, "\n***** Unable to listen to Socket queries\n");
        fail(false);
    }
    return listener;
}

void connect_daemon()
{
    int error = 0;
    if (start_daemon(&error) < 0) {
        std::fprintf(stderr, "\n***** Unable to start %s rc = %lu\n", "kessad",
                     static_cast<unsigned long>(error));
        fail(false);
    }
    int channel = -1;
    if (open_daemon_channel(&channel, &error) != DaemonChannel::open) {
        std::fprintf(stderr, "\n***** Unable to open kessad NamedPipe rc = %lu\n",
                     static_cast<unsigned long>(error));
        fail(false);
    }
    daemon_pipe = channel;
}

void pause_after_failed_accept()
{
    // Out of descriptors or memory: wait a little rather than spin.
    timespec delay{0, 100 * 1000000};
    nanosleep(&delay, nullptr);
}

[[noreturn]] void accept_loop(int listener, const sockaddr_in& server_address)
{
    for (;;) {
        sockaddr_in client_address{};
        socklen_t length = sizeof client_address;
        int client = accept4(listener, reinterpret_cast<sockaddr*>(&client_address), &length,
                             SOCK_CLOEXEC);
        if (client < 0) {
            if (errno != EINTR && errno != ECONNABORTED)
                pause_after_failed_accept();
            continue;
        }
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server < 0) {
            std::fprintf(stderr, "***** Couldn't Generate Socket\n");
            close(client);
            continue;
        }
        if (connect(server, reinterpret_cast<const sockaddr*>(&server_address),
                    sizeof server_address) != 0) {
            std::fprintf(stderr, "***** Couldn't Connect to ISP\n");
            close(client);
            close(server);
            continue;
        }
        std::unique_ptr<Connection> connection;
        try {
            connection = make_connection(client, client_address, server, server_address);
        } catch (const std::bad_alloc&) {
            // No records, no relay: this client is turned away.
            close(client);
            close(server);
            continue;
        }
        start_relay(std::move(connection));
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    // Answered before anything is drawn or started, so they also work
    // where no proxy could run.
    switch (find_long_option(argc, argv)) {
    case LongOption::help:
        show_usage_on(stdout);
        return 0;
    case LongOption::version:
        std::printf("ruvane version %s\n", VANDREL_VERSION);
        return 0;
    case LongOption::none:
        break;
    }

    // A send to a peer that has gone only fails; it never ends the proxy.
    signals_ignore_pipe();

    draw_screen();
    std::atexit(close_screen);
    restore_terminal_on_early_signals();

    take_run();
    std::atexit(counter_mutex_close);

    Settings settings = read_options(argc, argv);
    check_settings(settings);
    sockaddr_in server_address = resolve_server(settings);
    int listener = open_listener(settings.local_port);

    connect_daemon();

    signals_block_exit();
    if (signals_start_exit_waiter() != 0) {
        // Without the waiter the ending signals keep their default action.
        sigset_t ending;
        sigemptyset(&ending);
        for (int signo : {SIGINT, SIGQUIT, SIGTERM})
            sigaddset(&ending, signo);
        pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    }
    std::atexit(quit_daemon);

    screen_log(log_region, 0, "(*) Listening for connections at port: %d", settings.local_port);
    accept_loop(listener, server_address);
}
