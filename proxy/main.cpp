// ruvane: the mail proxy. Start-up in a fixed order, then every client is
// accepted and handed to a connection thread of its own.
#include "common/ascii.hpp"
#include "common/limits.hpp"
#include "common/openssl_lifetime.hpp"
#include "platform/exit_once.hpp"
#include "platform/mutex_guard.hpp"
#include "platform/signals.hpp"
#include "platform/sleep.hpp"
#include "platform/socket_owner.hpp"
#include "platform/terminal.hpp"
#include "platform/unique_fd.hpp"
#include "proxy/classify_client.hpp"
#include "proxy/connection_setup.hpp"
#include "proxy/daemon_launch.hpp"
#include "proxy/daemon_quit.hpp"
#include "proxy/exchange_folder.hpp"
#include "proxy/first_use.hpp"
#include "proxy/listen_address.hpp"
#include "proxy/options.hpp"
#include "proxy/relay.hpp"
#include "proxy/relay_limits.hpp"
#include "proxy/run_counter.hpp"
#include "proxy/screen.hpp"
#include "proxy/server_host.hpp"
#include "proxy/settings.hpp"
#include "proxy/tls_context.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace vandrel;

namespace {

void close_screen()
{
    screen_close();
}

// Command-line text shown on the console: control bytes and bytes from 127
// on are shown as '?', so no escape sequence reaches the terminal.
char shown_char(int c)
{
    return c >= 0 && c <= 0x7f && is_printable_ascii(static_cast<char>(c)) ? static_cast<char>(c)
                                                                           : '?';
}

std::string shown_text(const std::string& text)
{
    return printable_ascii(std::string_view(text).substr(0, max_screen_text));
}

void draw_screen()
{
    screen_open(32, 96);
    screen_paint(colour::dark_grey, colour::black);
    screen_frame(" VANDREL - POP3 Proxy Server ");
    char separator[95];
    std::memset(separator, 196, 94);
    std::memcpy(separator + 1, "[Messages]", 10);
    separator[94] = '\0';
    screen_put(19, 1, colour::black, "%s", separator);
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
    MutexGuard hold(counter_mutex);
    run_number = take_run_number();
    message_number = 1;
    message_names_repeat = false;
}

Settings read_options(int argc, char* argv[])
{
    Settings settings;
    OptionScan scan;
    scan.optswitches = "-/";
    scan.optmode = 0;
    int option;
    while ((option = getopt(&scan, argc, argv, option_letters)) != -1) {
        switch (option) {
        case 'h':
            show_usage();
            exit_once(0);
        case ':':
            std::fprintf(stderr, "Option -%c requires an argument.\n", shown_char(scan.optopt));
            break;
        case '?':
            std::fprintf(stderr, "Unknown option -%c.\n", shown_char(scan.optopt));
            break;
        default:
            take_option(&settings, option, scan.optarg);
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
    if (auto fault = settings_fault(settings)) {
        std::fputs(fault->message.c_str(), stderr);
        fail(fault->with_usage);
    }
}

// Every bound set in the environment, read once, here: a bad one ends the
// start-up before anything is started.
RelayLimits read_limits()
{
    RelayLimits limits;
    const Environment environment = [](const char* name) { return std::getenv(name); };
    if (auto fault = read_relay_limits(environment, &limits)) {
        std::fprintf(stderr, "\n***** %s: %s\n", fault->name.c_str(), fault->why.c_str());
        fail(false);
    }
    return limits;
}

// The server as -r and -p name it. A name is looked up here once, so that
// one that does not exist ends the start-up; every connection looks it up
// again, as its addresses may change while the proxy runs.
ServerTarget server_target(const Settings& settings)
{
    ServerTarget target;
    target.host = read_server_host(settings.server_host);
    target.port = static_cast<std::uint16_t>(settings.server_port);
    target.security = settings.security;
    std::vector<PeerAddress> addresses;
    if (!server_addresses(target.host, target.port, &addresses)) {
        std::fprintf(stderr, "\n***** Couldn't resolve hostname %s\n\r",
                     shown_text(settings.server_host).c_str());
        fail(true);
    }
    return target;
}

struct TlsContexts {
    UniqueSslCtx server;
    UniqueSslCtx client;
};

// The TLS contexts the options ask for, put into *setup.
TlsContexts make_tls(const Settings& settings, ConnectionSetup* setup)
{
    TlsContexts made;
    UniqueSslCtx& server_tls = made.server;
    UniqueSslCtx& client_tls = made.client;
    std::string error;
    if (settings.security != ServerSecurity::plain) {
        const char* trust = settings.trust_file ? settings.trust_file->c_str() : nullptr;
        server_tls = make_server_tls(trust, &error);
        if (!server_tls) {
            std::fprintf(stderr, "\n***** Couldn't load certificates from %s: %s\n",
                         trust ? shown_text(trust).c_str() : "the system's trust store",
                         error.c_str());
            fail(false);
        }
        setup->server.tls = server_tls.get();
    }
    if (settings.certificate_file) {
        client_tls =
            make_client_tls(settings.certificate_file->c_str(), settings.key_file->c_str(), &error);
        if (!client_tls) {
            std::fprintf(stderr, "\n***** Couldn't load certificate %s with key %s: %s\n",
                         shown_text(*settings.certificate_file).c_str(),
                         shown_text(*settings.key_file).c_str(), error.c_str());
            fail(false);
        }
        setup->client_tls = client_tls.get();
        setup->client_tls_implicit = settings.client_tls_implicit;
    }
    return made;
}

// One listening socket for `where`; none when an optional address cannot be
// had on this machine (no IPv6).
UniqueFd open_listener(const ListenAddress& where, int local_port)
{
    // Close-on-exec: the daemon started next must not hold the port.
    UniqueFd listener(
        socket(where.address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) {
        if (where.optional && errno == EAFNOSUPPORT)
            return {};
        std::fprintf(stderr, "\n***** Couldn't Allocate Server Socket\n");
        fail(false);
    }
    // A restarted proxy may bind while connections of its last run linger;
    // a port that a live listener holds is still refused.
    int on = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The IPv6 socket takes IPv6 alone; IPv4 has its own.
    if (where.address.family() == AF_INET6)
        setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(listener.get(), where.address.get(), where.address.length) < 0) {
        if (where.optional && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT))
            return {};
        std::fprintf(stderr, "\n***** Couldn't bind port %d to server\n", local_port);
        fail(false);
    }
    if (listen(listener.get(), client_backlog) < 0) {
        std::fprintf(stderr, "\n***** Unable to listen to Socket queries\n");
        fail(false);
    }
    return listener;
}

std::vector<ListenAddress> listen_addresses_of(const Settings& settings)
{
    // The settings' check has refused an address that is none.
    return *listen_addresses(settings.listen ? settings.listen->c_str() : nullptr,
                             static_cast<std::uint16_t>(settings.local_port));
}

// Without -b only loopback: serving other machines is an explicit choice.
std::vector<UniqueFd> open_listeners(const Settings& settings)
{
    const std::vector<ListenAddress> addresses = listen_addresses_of(settings);
    std::vector<UniqueFd> listeners;
    for (const ListenAddress& where : addresses) {
        if (UniqueFd listener = open_listener(where, settings.local_port))
            listeners.push_back(std::move(listener));
    }
    return listeners;
}

void connect_daemon()
{
    int error = 0;
    if (start_daemon(&error) < 0) {
        std::fprintf(stderr, "\n***** Unable to start %s rc = %lu\n", "kessad",
                     static_cast<unsigned long>(error));
        fail(false);
    }
    for (ClassifyClient& client : daemon_channels.channels) {
        UniqueFd channel;
        if (open_daemon_channel(&channel, &error) != DaemonChannel::open) {
            std::fprintf(stderr, "\n***** Unable to open kessad NamedPipe rc = %lu\n",
                         static_cast<unsigned long>(error));
            fail(false);
        }
        // Module state from here on: it lives as long as the process.
        client.daemon_pipe = channel.release();
        client.starts = &daemon_channels.starts;
    }
}

void pause_after_failed_accept()
{
    // Out of descriptors or memory: wait a little rather than spin.
    sleep_ms(100);
}

// Every user of the machine can reach a loopback port: without -b only
// programs of our own user are served, so that nobody else has mail filed
// in our home or learns what our word lists make of hers. True when the
// client may stay; a client turned away has been told why.
bool is_own_users_client(int client)
{
    static constexpr char foreign[] = "-ERR this proxy serves its own user only\r\n";
    const std::optional<uid_t> owner = tcp_peer_owner(client);
    if (owner && *owner == geteuid())
        return true;
    send(client, foreign, sizeof foreign - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (owner)
        screen_log(log_region, colour::red,
                   "(!) Client turned away: it runs as user %u, and this proxy serves its own "
                   "user only",
                   static_cast<unsigned>(*owner));
    else
        screen_log(log_region, colour::red,
                   "(!) Client turned away: the user it runs as cannot be told");
    return false;
}

// The listeners live on main's stack, which exit() never unwinds: they stay
// open until the process ends. `own_user_only` for the loopback default.
[[noreturn]] void accept_loop(const std::vector<UniqueFd>& listeners, const ConnectionSetup& setup,
                              bool own_user_only)
{
    std::vector<pollfd> waiting;
    for (const UniqueFd& listener : listeners)
        waiting.push_back(pollfd{listener.get(), POLLIN, 0});
    for (;;) {
        if (poll(waiting.data(), waiting.size(), -1) < 0) {
            if (errno != EINTR)
                pause_after_failed_accept();
            continue;
        }
        for (const pollfd& ready : waiting) {
            if (!(ready.revents & POLLIN))
                continue;
            sockaddr_storage client_address{};
            socklen_t length = sizeof client_address;
            UniqueFd client(accept4(ready.fd, reinterpret_cast<sockaddr*>(&client_address), &length,
                                    SOCK_CLOEXEC));
            if (!client) {
                if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                    pause_after_failed_accept();
                continue;
            }
            const PeerAddress peer =
                peer_address(reinterpret_cast<sockaddr*>(&client_address), length);
            if (own_user_only && !is_own_users_client(client.get())) {
                log_connection_end(peer, EndReason::refused);
                continue;
            }
            const int most = setup.limits.max_clients;
            if (relay_connections.load(std::memory_order_acquire) >= most) {
                // Beyond the limit a client is turned away with a word, and
                // the others go on being served.
                static constexpr char busy[] =
                    "-ERR [SYS/TEMP] Too many connections, try again later\r\n";
                send(client.get(), busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                screen_log(log_region, colour::red,
                           "(!) Client turned away: %d clients are served already", most);
                log_connection_end(peer, EndReason::limit);
                continue;
            }
            // The server is connected on the connection's own thread, so a
            // slow or unreachable server holds up no other client.
            std::unique_ptr<Connection> connection;
            try {
                connection = make_client_connection(std::move(client), peer, &setup);
            } catch (const std::bad_alloc&) {
                // No record, no relay: this client is turned away (its
                // socket is closed already).
                log_connection_end(peer, EndReason::error);
                continue;
            }
            start_relay(std::move(connection));
        }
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

    // Relay threads speak TLS to the last: exit() must not free OpenSSL
    // under them. Before any thread, and any other use of OpenSSL.
    keep_openssl_to_the_end();
    // A send to a peer that has gone only fails; it never ends the proxy.
    signals_ignore_pipe();

    draw_screen();
    std::atexit(close_screen);
    restore_terminal_on_early_signals();

    take_run();
    std::atexit(counter_mutex_close);

    Settings settings = read_options(argc, argv);
    check_settings(settings);
    // What every connection's thread reads lives on this stack, which no
    // exit() unwinds: nothing of it is destroyed while those threads run,
    // as a static would be by the exit handlers.
    ConnectionSetup setup;
    setup.limits = read_limits();
    setup.server = server_target(settings);
    setup.server.greeting_time = setup.limits.greeting_time;
    for (ClassifyClient& client : daemon_channels.channels)
        client.reply_time = setup.limits.reply_time;
    const TlsContexts tls = make_tls(settings, &setup);
    // Beyond loopback a password would cross the network: with TLS on offer
    // none is taken before it.
    const bool beyond_loopback = !loopback_only(listen_addresses_of(settings));
    setup.login_needs_tls = beyond_loopback && setup.client_tls && !setup.client_tls_implicit;
    std::vector<UniqueFd> listeners = open_listeners(settings);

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
    // Removed after quit_daemon has taken the last files out of it.
    std::atexit(remove_exchange_folder);
    std::atexit(quit_daemon);

    // Every message would end as an error: say why once, here.
    hint_if_untrained();
    std::string problem;
    if (!make_exchange_folder(temp_directory(), &problem))
        screen_log(log_region, colour::red,
                   "(!) No private folder in %s (%s): messages pass unclassified",
                   shown_text(temp_directory()).c_str(), problem.c_str());
    else if (!(problem = exchange_folder_problem(exchange_folder())).empty())
        screen_log(log_region, colour::red,
                   "(!) The temporary folder %s has %s: messages pass unclassified",
                   shown_text(exchange_folder()).c_str(), problem.c_str());
    if (beyond_loopback && !setup.client_tls)
        screen_log(log_region, colour::red,
                   "(!) Listening beyond loopback without TLS (-c, -k): passwords cross the "
                   "network in clear");
    // The listening line comes last, under any warning above it.
    screen_log(log_region, colour::black, "(*) Listening for connections at port: %d",
               settings.local_port);
    accept_loop(listeners, setup, !settings.listen);
}
