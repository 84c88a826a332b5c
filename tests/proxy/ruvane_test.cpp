// The real ruvane, started as a program: its command-line outcomes, and
// whole sessions of real clients (curl, Python's poplib, a raw socket)
// through it to the scriptable POP3 server, with the real kessad and the
// fake classifier installed beside it as "kessad" and "bogofilter".
#include "common/channel.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vandrel::test {
namespace {

using namespace std::chrono_literals;

const std::string usage =
    "ruvane version 1.0a\n\nUsage:  ruvane [options]\n"
    "\tOptions:\n"
    "\t  -h      - Show this message\n\n"
    "\t  -l port - Listen for POP3 mailer requests on specified proxy port\n"
    "\t  -p port - Connect to <host> POP3 server using this port\n"
    "\t  -r host - Pass all POP3 mailer requests to POP3 server <host>\n"
    "\t  -s tls  - Speak TLS to <host>: pop3s (from the first byte) or stls\n"
    "\t  -C file - Trust only the certificates in this PEM file for <host>\n"
    "\t  -c file - Offer STLS to POP3 mailers with this PEM certificate chain\n"
    "\t  -k file - The PEM private key of that certificate\n"
    "\t  -t      - TLS from the first byte on the proxy port (POP3S); needs -c, -k\n"
    "\t  -b addr - Listen on this address only; any for all (default loopback)\n";

const std::string tag_header = "X-Bogosity: No, tests=fake\r\n";

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool is_listening(int port)
{
    std::ifstream tcp("/proc/net/tcp");
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::string line;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local.ends_with(wanted) && state == "0A")
            return true;
    }
    return false;
}

// The pids of the processes whose program file's path passes `wanted`.
std::vector<pid_t> pids_with(const std::function<bool(std::string_view)>& wanted)
{
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        std::string exe = std::string("/proc/") + entry->d_name + "/exe";
        char target[4096];
        ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
        if (n > 0 && wanted(std::string_view(target, static_cast<std::size_t>(n))))
            pids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(proc);
    return pids;
}

// The pids of the processes whose program file is `path` (the daemons a
// test started).
std::vector<pid_t> pids_of(const std::string& path)
{
    return pids_with([&](std::string_view exe) { return exe == path; });
}

// The pids of the processes whose program file lies below `folder`.
std::vector<pid_t> pids_below(const std::string& folder)
{
    return pids_with([&](std::string_view exe) { return exe.starts_with(folder + "/"); });
}

int processes_running(const std::string& path)
{
    return static_cast<int>(pids_of(path).size());
}

std::vector<std::string> folder_names(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The message as the server sends it, dots doubled, without the end line.
std::string stuffed(const std::string& message)
{
    std::string out;
    std::size_t at = 0;
    while (at < message.size()) {
        std::size_t end = message.find("\r\n", at);
        std::string line = message.substr(at, end - at);
        out += (line.starts_with(".") ? "." : "") + line + "\r\n";
        at = end == std::string::npos ? message.size() : end + 2;
    }
    return out;
}

// What the fake classifier makes of a message file: its header after the
// header block's last line.
std::string tagged(const std::string& text, const std::string& header = tag_header)
{
    std::size_t blank = text.find("\r\n\r\n");
    return text.substr(0, blank + 2) + header + text.substr(blank + 2);
}

// The proxy's private exchange folder inside the temporary folder `in`
// (the only thing it makes there); empty when there is none.
std::string exchange_dir(const std::string& in)
{
    for (const auto& name : folder_names(in)) {
        if (name.starts_with("vandrel-"))
            return in + "/" + name;
    }
    return {};
}

// What the client gets for a RETR of `message`: the status line with the
// tagged message's own size, then the tagged message as POP3 carries it.
std::string tagged_answer(const std::string& message, const std::string& header = tag_header)
{
    std::string copy = tagged(message, header);
    return "+OK " + std::to_string(copy.size()) + " octets\r\n" + stuffed(copy) + ".\r\n";
}

// A POP3 session on a plain socket, to see every byte the proxy sends.
class RawClient {
public:
    explicit RawClient(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(fd_); }
    bool connected() const { return connected_; }

    void send_line(const std::string& line)
    {
        std::string data = line + "\r\n";
        ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }

    // Reads until the text ends with `end` or nothing comes for `quiet`.
    std::string read_until(const std::string& end,
                           std::chrono::milliseconds quiet = std::chrono::seconds(5))
    {
        while (!buffer_.ends_with(end)) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
                break;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
        return std::exchange(buffer_, std::string());
    }

    // Reads up to and including the first `end` (waiting at most 5 s for
    // more); what came behind it stays for the next read.
    std::string read_through(const std::string& end)
    {
        std::size_t at;
        while ((at = buffer_.find(end)) == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                return std::exchange(buffer_, std::string());
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return std::exchange(buffer_, std::string());
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
        std::string got = buffer_.substr(0, at + end.size());
        buffer_.erase(0, at + end.size());
        return got;
    }

    // True when the proxy closes the connection within `time`.
    bool closed_by_peer(std::chrono::milliseconds time = std::chrono::seconds(5))
    {
        pollfd p{fd_, POLLIN, 0};
        char buf[256];
        while (poll(&p, 1, static_cast<int>(time.count())) > 0) {
            if (recv(fd_, buf, sizeof buf, 0) <= 0)
                return true;
        }
        return false;
    }

    // Sends `bytes` as they are, no line end added.
    void send_bytes(const std::string& bytes)
    {
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    void close_now() { shutdown(fd_, SHUT_RDWR); }
    void end_sending() { shutdown(fd_, SHUT_WR); }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

ProcessOptions private_env(const TempDir& root, const std::string& cwd)
{
    ProcessOptions options;
    options.cwd = cwd;
    // The daemon's home is the folder the test started from; nothing may
    // reach the user's own data folder.
    options.env["VANDREL_HOME"] = cwd;
    options.env["XDG_DATA_HOME"] = root / "data";
    options.env["XDG_RUNTIME_DIR"] = root / "run";
    options.env["XDG_CONFIG_HOME"] = root / "config";
    for (const char* name : {"TEMP", "TMP", "TEMPDIR", "TMPDIR"})
        options.env[name] = std::nullopt;
    options.env["TMPDIR"] = root / "tmp";
    options.stdout_path = root / "stdout";
    options.stderr_path = root / "stderr";
    return options;
}

// The fake classifier needs no word lists, but a home without them makes
// the proxy say it has not been trained: give it some to look at.
void seem_trained(const std::string& home)
{
    mkdir((home + "/Bogofilter").c_str(), 0700);
    write_file(home + "/Bogofilter/wordlist.db", "learnt\n");
}

void make_folders(const TempDir& root)
{
    for (const char* name : {"run", "config", "tmp", "home"})
        mkdir((root / name).c_str(), 0700);
}

int exit_code(std::optional<int> status)
{
    if (!status || !WIFEXITED(*status))
        return -1000;
    return WEXITSTATUS(*status);
}

TEST(RuvaneCommandLine, OutcomesAndExitStatuses)
{
    // A port held by a listener of ours, for the "in use" row.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(busy, 1);
    socklen_t length = sizeof address;
    getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
    std::string busy_port = std::to_string(ntohs(address.sin_port));

    struct Case {
        std::vector<std::string> args;
        std::string stderr_text;
        int status;
    };
    const std::string local = "\n***** <localbindport> is a numeric value\n";
    const std::string remote = "\n***** <remote port> is a numeric value\n\n";
    const Case cases[] = {
        {{"-h"}, usage, 0},
        {{"/h"}, usage, 0},
        {{"-l", "110", "-x", "-h"}, "Unknown option -x.\n" + usage, 0},
        {{}, local + usage, 255},
        {{"-l", "0", "-p", "110", "-r", "127.0.0.1"}, local + usage, 255},
        {{"-l", "abc", "-p", "110", "-r", "127.0.0.1"}, local + usage, 255},
        {{"-l"}, "Option -l requires an argument.\n" + local + usage, 255},
        {{"110", "-l", "110"}, local + usage, 255},
        {{"-l", "1100", "-r", "127.0.0.1"}, remote + usage, 255},
        {{"-l1100", "/p", "110"}, "\n***** <remote host> is required\n" + usage, 255},
        {{"-l", "1100", "-p", "110", "-r", "no-such-host.invalid"},
         "\n***** Couldn't resolve hostname no-such-host.invalid\n\r" + usage,
         255},
        {{"-l", busy_port, "-p", "110", "-r", "127.0.0.1"},
         "\n***** Couldn't bind port " + busy_port + " to server\n",
         255},
        {{"-l", "1100", "-p", "110", "-r", "127.0.0.1", "-s", "tls"},
         "\n***** <tls> is pop3s or stls\n" + usage,
         255},
        {{"-l", "1100", "-p", "110", "-r", "127.0.0.1", "-t"},
         "\n***** -t needs -c and -k\n" + usage,
         255},
        {{"-l", "1100", "-p", "110", "-r", "127.0.0.1", "-b", "localhost"},
         "\n***** <address> is an IPv4 or IPv6 address, or any\n" + usage,
         255},
        {{"-l", "1100", "-p", "110", "-r", "127.0.0.1", "-s", "pop3s", "-C", "/nonexistent/ca.pem"},
         "\n***** Couldn't load certificates from /nonexistent/ca.pem: No such file or directory\n",
         255},
        {{"-l", "1100", "-p", "110", "-r", "127.0.0.1", "-c", "/dev/null", "-k", "/dev/null"},
         "\n***** Couldn't load certificate /dev/null with key /dev/null: no PEM certificate in "
         "the certificate file\n",
         255},
        // No kessad in the home, beside ruvane or in an installation.
        {{"-l", std::to_string(free_port()), "-p", "110", "-r", "127.0.0.1"},
         "\n***** Unable to start kessad rc = 2\n",
         255},
    };
    for (const auto& c : cases) {
        TempDir root;
        make_folders(root);
        ProcessOptions options = private_env(root, root / "home");
        options.env["PATH"] = root / "home";
        std::vector<std::string> argv{"ruvane"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process ruvane(RUVANE_PATH, argv, options);
        std::string shown = argv.size() > 1 ? argv[1] : "(none)";
        EXPECT_EQ(exit_code(ruvane.wait(10s)), c.status) << shown;
        EXPECT_EQ(read_file(root / "stderr"), c.stderr_text) << shown;
        // Nothing of the daemon was started for any of these.
        EXPECT_TRUE(folder_names(root / "home").empty()) << shown;
    }
    close(busy);
}

// A bound set in the environment is read once, at the start, by one rule:
// a value the proxy cannot use ends the start-up, before the daemon or a
// listener is started, with the variable's name and why.
TEST(RuvaneCommandLine, ABadSettingInTheEnvironmentEndsTheStartUp)
{
    const struct {
        const char* name;
        const char* value;
        const char* why;
    } cases[] = {
        {"VANDREL_IDLE_SECONDS", "0", "no whole number of seconds from 1 to 86400"},
        {"VANDREL_LINE_SECONDS", " 5", "no whole number of seconds from 1 to 86400"},
        {"VANDREL_GREETING_SECONDS", "86401", "no whole number of seconds from 1 to 86400"},
        {"VANDREL_REPLY_MS", "3s", "no whole number of milliseconds from 1 to 86400000"},
        {"VANDREL_MAX_HELD", "268435457", "no whole number of bytes from 1 to 268435456"},
        {"VANDREL_MAX_CLIENTS", "-1", "no whole number of clients from 1 to "},
    };
    for (const auto& c : cases) {
        TempDir root;
        make_folders(root);
        ProcessOptions options = private_env(root, root / "home");
        options.env[c.name] = c.value;
        const int port = free_port();
        Process ruvane(RUVANE_PATH,
                       {"ruvane", "-l", std::to_string(port), "-p", "110", "-r", "127.0.0.1"},
                       options);
        EXPECT_EQ(exit_code(ruvane.wait(10s)), 255) << c.name;
        const std::string expected = std::string("\n***** ") + c.name + ": " + c.why;
        const std::string said = read_file(root / "stderr");
        EXPECT_EQ(said.substr(0, expected.size()), expected) << c.name;
        EXPECT_TRUE(said.ends_with("\n") && said.find('\n', 1) == said.size() - 1) << said;
        EXPECT_TRUE(folder_names(root / "home").empty()) << c.name;
        EXPECT_FALSE(is_listening(port)) << c.name;
    }
}

// The two words are answered before the scanner runs, which would take
// "--help" for an unknown option '-': also where a run would fail.
TEST(RuvaneCommandLine, HelpAndVersionBeforeTheScanner)
{
    struct Case {
        std::vector<std::string> args;
        std::string stdout_text;
        std::string stderr_text;
        int status;
    };
    // The version the usage text names, line and all.
    const std::string version = usage.substr(0, usage.find('\n') + 1);
    const Case cases[] = {
        {{"--help"}, usage, "", 0},
        {{"--version"}, version, "", 0},
        {{"-x", "-l", "0", "--version", "--help"}, version, "", 0},
        // Behind the end mark it is no option but an ignored word.
        {{"--", "--help"}, "", "\n***** <localbindport> is a numeric value\n" + usage, 255},
    };
    for (const auto& c : cases) {
        TempDir root;
        make_folders(root);
        ProcessOptions options = private_env(root, root / "home");
        std::vector<std::string> argv{"ruvane"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process ruvane(RUVANE_PATH, argv, options);
        EXPECT_EQ(exit_code(ruvane.wait(10s)), c.status) << c.args[0];
        EXPECT_EQ(read_file(root / "stdout"), c.stdout_text) << c.args[0];
        EXPECT_EQ(read_file(root / "stderr"), c.stderr_text) << c.args[0];
        // No run number was taken for the two words.
        if (c.status == 0) {
            EXPECT_TRUE(folder_names(root / "config").empty()) << c.args[0];
        }
    }
}

// One proxy with its daemon and a scriptable server, all private.
class RuvaneSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_folders(root_);
        home_ = root_ / "home";
        std::filesystem::copy_file(KESSAD_PATH, home_ + "/kessad");
        std::filesystem::copy_file(FAKE_CLASSIFIER_PATH, home_ + "/bogofilter");
        seem_trained(home_);
        options_ = private_env(root_, home_);
    }

    void TearDown() override
    {
        if (ruvane_ && ruvane_->running()) {
            ruvane_->signal(SIGTERM);
            ruvane_->wait(5s);
        }
        ruvane_.reset();
        // A daemon that outlived its proxy is a fault of the test's subject.
        EXPECT_TRUE(wait_until([&] { return processes_running(daemon_path()) == 0; }, 30s));
        // Whatever the outcome, nothing stays behind: a daemon the test
        // stopped, or one that outlived its proxy, ends here with its
        // classifier (every program of this test's homes lies below root_).
        for (pid_t pid : pids_below(root_.path()))
            kill(pid, SIGKILL);
        EXPECT_TRUE(wait_until([&] { return pids_below(root_.path()).empty(); }, 30s));
    }

    std::string daemon_path() { return home_ + "/kessad"; }

    // Stops the daemon `pid` and waits until the stop has taken hold in
    // each of its threads (the teardown ends it, whatever happens).
    void stop_daemon(pid_t pid)
    {
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        ASSERT_TRUE(wait_until([&] { return all_threads_stopped(pid); }, 30s));
    }

    void start_server(const std::string& script)
    {
        write_file(root_ / "script.json", script);
        ProcessOptions server_options;
        server_options.stderr_path = root_ / "server.err";
        server_.emplace("/usr/bin/python3",
                        std::vector<std::string>{"python3", POP3_FAKE, "--script",
                                                 root_ / "script.json", "--port-file",
                                                 root_ / "port", "--log", root_ / "pop.log"},
                        server_options);
        ASSERT_TRUE(wait_until([&] { return file_exists(root_ / "port"); }, 30s));
        server_port_ = std::stoi(read_file(root_ / "port"));
    }

    // Starts the proxy with `extra` options after -l, -p and -r.
    void start_proxy(const std::vector<std::string>& extra = {})
    {
        port_ = free_port();
        std::vector<std::string> argv{"ruvane", "-l", std::to_string(port_), "-p",
                                      std::to_string(server_port_), "-r", "127.0.0.1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ruvane_.emplace(program_, argv, options_);
        // Waits for what must come are long: a loaded machine running the
        // sanitizer builds starts a proxy and its daemon slowly.
        ASSERT_TRUE(wait_until([&] { return is_listening(port_); }, 30s));
        // Ready once the daemon's channel is there and connected.
        ASSERT_TRUE(wait_until([&] { return file_exists(channel_of(home_)); }, 30s));
    }

    // The channel of the daemon of `home`, in the home's channel folder.
    std::string channel_of(const std::string& home)
    {
        return home + "/Channel/" + channel_file_name(home);
    }

    // A home folder beside the first, with its own daemon and classifier.
    std::string another_home(const std::string& name)
    {
        std::string home = root_ / name;
        mkdir(home.c_str(), 0700);
        std::filesystem::copy_file(KESSAD_PATH, home + "/kessad");
        std::filesystem::copy_file(FAKE_CLASSIFIER_PATH, home + "/bogofilter");
        seem_trained(home);
        return home;
    }

    // A further proxy of the same server, started in `home`, listening on
    // *port; its standard error goes to `name`.err in the test's folder.
    std::unique_ptr<Process> another_proxy(const std::string& home, const std::string& name,
                                           int* port, bool wait = true)
    {
        *port = free_port();
        ProcessOptions options = options_;
        options.cwd = home;
        options.env["VANDREL_HOME"] = home;
        options.stdout_path = root_ / (name + ".out");
        options.stderr_path = root_ / (name + ".err");
        auto proxy = std::make_unique<Process>(
            RUVANE_PATH,
            std::vector<std::string>{"ruvane", "-l", std::to_string(*port), "-p",
                                     std::to_string(server_port_), "-r", "127.0.0.1"},
            options);
        if (wait) {
            EXPECT_TRUE(wait_until([&] { return is_listening(*port); }, 30s));
        }
        return proxy;
    }

    void start(const std::string& script)
    {
        start_server(script);
        start_proxy();
    }

    std::string log_of_daemon() { return read_file(home_ + "/kessad.log"); }

    // Raw session up to the transaction state, to our proxy or another.
    std::unique_ptr<RawClient> logged_in(int port = 0)
    {
        auto client = std::make_unique<RawClient>(port ? port : port_);
        EXPECT_TRUE(client->connected());
        EXPECT_EQ(client->read_until("\r\n"), "+OK fake POP3 server ready\r\n");
        client->send_line("USER u");
        client->read_until("\r\n");
        client->send_line("PASS p");
        client->read_until("\r\n");
        return client;
    }

    TempDir root_;
    std::string home_;
    std::string program_ = RUVANE_PATH;
    ProcessOptions options_;
    std::optional<Process> server_;
    std::optional<Process> ruvane_;
    int server_port_ = 0;
    int port_ = 0;
};

std::string script_of(const std::vector<std::string>& messages, const std::string& extra = "")
{
    std::string json = "{\"messages\": [";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i)
            json += ", ";
        json += "\"";
        for (char c : messages[i]) {
            if (c == '\r')
                json += "\\r";
            else if (c == '\n')
                json += "\\n";
            else if (c == '"')
                json += "\\\"";
            else
                json += c;
        }
        json += "\"";
    }
    json += "]";
    if (!extra.empty())
        json += ", " + extra;
    return json + "}";
}

const std::string ham = "From: a@example.org\r\nSubject: lunch\r\n\r\nsee you\r\n.at noon\r\n";
const std::string spam =
    "From: b@example.org\r\nX-Fake-Verdict: Yes\r\nSubject: win\r\n\r\nmoney\r\n";
const std::string unsure =
    "From: c@example.org\r\nX-Fake-Verdict: Unsure\r\nSubject: hm\r\n\r\nmaybe\r\n";

TEST_F(RuvaneSession, RetrComesTaggedUnderARewrittenStatusLineAndFilesAreManaged)
{
    start(script_of({ham, spam}));
    auto client = logged_in();

    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
    // The message file stays until the next message; the result file is gone.
    // It holds the message itself, its dots as the sender wrote them, in a
    // folder of the proxy's own.
    const std::string exchange = exchange_dir(root_ / "tmp");
    ASSERT_FALSE(exchange.empty());
    EXPECT_EQ(folder_names(root_ / "tmp").size(), 1u);
    struct stat info {};
    ASSERT_EQ(lstat(exchange.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Beside it the lock the proxy holds while it runs.
    EXPECT_EQ(folder_names(exchange),
              (std::vector<std::string>{"00100001.acct", "00100001.msg", "ruvane.lock"}));
    EXPECT_EQ(read_file(exchange + "/00100001.msg"), ham);
    // Beside it, the account it came from: the server as -r and -p name it,
    // and the user name of the login.
    EXPECT_EQ(read_file(exchange + "/00100001.acct"),
              "127.0.0.1:" + std::to_string(server_port_) + "\nu\n");

    client->send_line("retr 2");  // lower case counts as well
    EXPECT_EQ(client->read_until("\r\n.\r\n"),
              tagged_answer(spam, "X-Bogosity: Yes, tests=fake\r\n"));
    EXPECT_EQ(folder_names(exchange),
              (std::vector<std::string>{"00100002.acct", "00100002.msg", "ruvane.lock"}));

    client->send_line("TOP 1 0");
    EXPECT_EQ(client->read_until("\r\n.\r\n"),
              "+OK top of message follows\r\nFrom: a@example.org\r\nSubject: lunch\r\n\r\n.\r\n");
    client->send_line("RETR 7");
    EXPECT_EQ(client->read_until("\r\n"), "-ERR no such message\r\n");

    std::string log = log_of_daemon();
    EXPECT_NE(log.find("NONSPAM: " + exchange + "/00100001.msg"), std::string::npos) << log;
    EXPECT_NE(log.find("SPAM: " + exchange + "/00100002.msg"), std::string::npos) << log;

    ruvane_->signal(SIGINT);
    EXPECT_EQ(exit_code(ruvane_->wait(10s)), 1);
    EXPECT_TRUE(folder_names(root_ / "tmp").empty());
    EXPECT_TRUE(wait_until([&] { return processes_running(daemon_path()) == 0; }, 30s));
}

// Without a terminal the screen's log lines are the program's standard
// output, one plain line each with its time; a NUL in the server's line is
// shown as an escape, where it once cut the rest of the line.
TEST_F(RuvaneSession, WithoutATerminalEveryLogLineGoesToStandardOutput)
{
    start(script_of({ham, spam}, "\"err_text\": \"-ERR no\\u0000such\\tmessage\""));
    {
        auto client = logged_in();
        for (const char* command : {"RETR 1", "RETR 2"}) {
            client->send_line(command);
            client->read_until("\r\n.\r\n");
        }
        client->send_line("RETR 7");
        client->read_until("\r\n");
        client->send_line("QUIT");
        client->read_until("\r\n");
    }
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d ";
    const std::regex expected(stamp + "\\(\\*\\) Listening for connections at port: "
                              + std::to_string(port_) + "\n" + stamp + "Msg:00100001 is NONSPAM\n"
                              + stamp + "Msg:00100002 is SPAM\n" + stamp
                              + "R\\(      127.0.0.1:\\s*\\d+\\)  22 -ERR no\\\\0such message\n"
                              + stamp + "Message statistics: SPAM:1 NONSPAM:1 UNSURE:0 ERRORS:0\n"
                              + stamp + "Connection 127\\.0\\.0\\.1:\\d+ ended: client quit\n");
    EXPECT_TRUE(
        wait_until([&] { return std::regex_match(read_file(root_ / "stdout"), expected); }, 30s))
        << read_file(root_ / "stdout");
}

// A folder holding the programs is their home wherever it is started from;
// the folder it is started from gets nothing.
TEST_F(RuvaneSession, PortableFolderIsTheHomeFromAnyCurrentFolder)
{
    program_ = home_ + "/ruvane";
    std::filesystem::copy_file(RUVANE_PATH, program_);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    const std::string elsewhere = root_ / "elsewhere";
    mkdir(elsewhere.c_str(), 0700);
    options_.cwd = elsewhere;
    options_.env["VANDREL_HOME"] = std::nullopt;
    start(script_of({ham}));
    {
        auto client = logged_in();
        client->send_line("RETR 1");
        EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
    }
    ruvane_->signal(SIGTERM);
    EXPECT_EQ(exit_code(ruvane_->wait(10s)), 3);
    EXPECT_TRUE(wait_until([&] { return processes_running(daemon_path()) == 0; }, 30s));
    EXPECT_NE(log_of_daemon().find("NONSPAM: "), std::string::npos) << log_of_daemon();
    EXPECT_EQ(folder_names(home_ + "/Messages/NONSPAM"), std::vector<std::string>{"00100001.msg"});
    EXPECT_TRUE(folder_names(elsewhere).empty());
    EXPECT_TRUE(folder_names(root_ / "data").empty());
}

TEST_F(RuvaneSession, RealClientsGetTheTaggedCopies)
{
    std::string big = "From: d@example.org\r\nSubject: big\r\n\r\n";
    while (big.size() < 150 * 1024)
        big += "a long line of a long message\r\n..with a dot\r\n";
    start(script_of({ham, unsure, big}, "\"status\": \"+OK message follows\", \"piece\": 1000"));

    Process curl("/usr/bin/curl",
                 {"curl", "-s", "pop3://127.0.0.1:" + std::to_string(port_) + "/1", "-u", "u:p",
                  "-o", root_ / "curl.out"});
    EXPECT_EQ(exit_code(curl.wait(20s)), 0);
    EXPECT_EQ(read_file(root_ / "curl.out"), tagged(ham));

    write_file(root_ / "client.py",
               "import poplib, sys\n"
               "poplib._MAXLINE = 1 << 20\n"
               "p = poplib.POP3('127.0.0.1', int(sys.argv[1]))\n"
               "p.user('u'); p.pass_('p')\n"
               "with open(sys.argv[2], 'wb') as f:\n"
               "    for n in (2, 3):\n"
               "        resp, lines, octets = p.retr(n)\n"
               "        f.write(resp + b'\\r\\n' + b'\\r\\n'.join(lines) + b'\\r\\n')\n"
               "p.quit()\n");
    Process poplib("/usr/bin/python3",
                   {"python3", root_ / "client.py", std::to_string(port_), root_ / "poplib.out"});
    EXPECT_EQ(exit_code(poplib.wait(30s)), 0);
    const std::string unsure_header = "X-Bogosity: Unsure, tests=fake\r\n";
    std::string expected = "+OK " + std::to_string(tagged(unsure, unsure_header).size())
        + " follows\r\n" + tagged(unsure, unsure_header) + "+OK "
        + std::to_string(tagged(big).size()) + " follows\r\n" + tagged(big);
    std::string got = read_file(root_ / "poplib.out");
    // Compared whole, but shown only by its start: the message is large.
    EXPECT_TRUE(got == expected) << got.substr(0, 300) << "... (" << got.size() << " bytes, "
                                 << expected.size() << " expected)";
}

// RFC 1939 stuffs a line after a CR LF only: a dot after a bare LF, which
// some servers pass through, is the message's own and stays in the
// client's copy and in the filed one.
TEST_F(RuvaneSession, ADotAfterABareLineFeedStaysInTheMessage)
{
    const std::string message =
        "From: a@example.org\r\nSubject: dots\r\n\r\nx\n.hidden\r\n.stuffed\r\n";
    start(script_of({message}));
    auto client = logged_in();
    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(message));
    EXPECT_EQ(read_file(exchange_dir(root_ / "tmp") + "/00100001.msg"), message);
    EXPECT_TRUE(wait_until(
        [&] { return read_file(home_ + "/Messages/NONSPAM/00100001.msg") == message; }, 30s))
        << read_file(home_ + "/Messages/NONSPAM/00100001.msg");
}

TEST_F(RuvaneSession, ErrorFromTheDaemonGivesTheServersCopyByteForByte)
{
    start(script_of({ham}));
    write_file(home_ + "/fake_classifier.conf", "no_marker\n");
    auto client = logged_in();
    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n"),
              "+OK " + std::to_string(ham.size()) + " octets\r\n" + stuffed(ham) + ".\r\n");
}

// In a shared temporary folder anyone can make files of the names an
// earlier proxy used; a FIFO there once blocked every RETR for good. The
// names live in a private folder now: planted files are never touched.
TEST_F(RuvaneSession, FilesPlantedUnderPredictableNamesNeitherBlockNorMislead)
{
    start(script_of({ham, spam}));
    ASSERT_EQ(mkfifo((root_ / "tmp/00100001.bog").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((root_ / "tmp/00100001.msg").c_str(), 0666), 0);
    write_file(root_ / "tmp/00100002.bog", "an older run's result\r\n");
    auto client = logged_in();
    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
    client->send_line("RETR 2");
    EXPECT_EQ(client->read_until("\r\n.\r\n"),
              tagged_answer(spam, "X-Bogosity: Yes, tests=fake\r\n"));
    EXPECT_EQ(read_file(root_ / "tmp/00100002.bog"), "an older run's result\r\n");
    EXPECT_EQ(folder_names(exchange_dir(root_ / "tmp")),
              (std::vector<std::string>{"00100002.acct", "00100002.msg", "ruvane.lock"}));
}

TEST_F(RuvaneSession, TemporaryDirectoryComesFromTheFirstVariableSet)
{
    struct Case {
        std::map<std::string, std::string> env;  // relative to the test's folder
        std::string folder;                      // where the message file goes
    };
    const Case cases[] = {
        {{{"TEMP", "a/"}, {"TMP", "b"}, {"TMPDIR", "tmp"}}, "a"},
        {{{"TMP", "b/"}, {"TEMPDIR", "a"}}, "b"},
        {{{"TEMPDIR", "a"}, {"TMPDIR", "b"}}, "a"},
        {{}, ""},  // none set: the system's /tmp
    };
    start_server(script_of({ham}));
    for (const auto& c : cases) {
        mkdir((root_ / "a").c_str(), 0700);
        mkdir((root_ / "b").c_str(), 0700);
        for (const char* name : {"TEMP", "TMP", "TEMPDIR", "TMPDIR"})
            options_.env[name] = std::nullopt;
        for (const auto& [name, value] : c.env)
            options_.env[name] = root_ / value;
        start_proxy();
        {
            auto client = logged_in();
            client->send_line("RETR 1");
            client->read_until("\r\n.\r\n");
        }
        std::string folder = c.folder.empty() ? std::string() : exchange_dir(root_ / c.folder);
        if (c.folder.empty()) {
            // The daemon was named a file in a private folder of /tmp.
            std::string log = log_of_daemon();
            std::size_t at = log.rfind(": /tmp/vandrel-");
            ASSERT_NE(at, std::string::npos) << log;
            folder = log.substr(at + 2, log.find('/', at + 7) - at - 2);
        }
        EXPECT_FALSE(folder.empty()) << c.folder;
        // The full path, with a single separator, went to the daemon.
        EXPECT_TRUE(file_exists(folder + "/00100001.msg") || file_exists(folder + "/00200001.msg")
                    || file_exists(folder + "/00300001.msg")
                    || file_exists(folder + "/00400001.msg"))
            << c.folder;
        EXPECT_EQ(log_of_daemon().find("//"), std::string::npos);
        ruvane_->signal(SIGTERM);
        EXPECT_EQ(exit_code(ruvane_->wait(10s)), 3);
        EXPECT_TRUE(wait_until([&] { return processes_running(daemon_path()) == 0; }, 30s));
        for (const char* name : {"a", "b", "tmp"})
            EXPECT_TRUE(folder_names(root_ / name).empty()) << c.folder << " " << name;
        struct stat gone {};
        EXPECT_NE(lstat(folder.c_str(), &gone), 0) << folder;
        for (const auto& name : folder_names(home_))
            EXPECT_FALSE(name.ends_with(".msg") || name.ends_with(".bog")
                         || name.starts_with("vandrel-"))
                << name;
    }
}

TEST_F(RuvaneSession, EndingSignalsSendQuitAndLeaveNothingBehind)
{
    const std::pair<int, int> cases[] = {{SIGINT, 1}, {SIGQUIT, 2}, {SIGTERM, 3}};
    start_server(script_of({ham}));
    for (const auto& [signo, status] : cases) {
        start_proxy();
        {
            auto client = logged_in();
            client->send_line("RETR 1");
            client->read_until("\r\n.\r\n");
            // A client still connected while the proxy ends.
            ruvane_->signal(signo);
            EXPECT_TRUE(client->closed_by_peer());
        }
        EXPECT_EQ(exit_code(ruvane_->wait(10s)), status) << signo;
        EXPECT_TRUE(wait_until([&] { return processes_running(daemon_path()) == 0; }, 30s));
        EXPECT_TRUE(folder_names(root_ / "tmp").empty()) << signo;
    }
}

// Relay threads may be deep in TLS when an ending signal comes: exit()
// leaves OpenSSL's state to them (the sanitizer builds see a state freed
// under a thread, and a normal build may crash on it).
TEST_F(RuvaneSession, AnEndingSignalAmidTlsTrafficEndsTheProxyCleanly)
{
    start_server(script_of({ham}));
    const TestCa ca = make_test_ca(root_.path(), "ca");
    const TestCertificate proxy = make_test_certificate(root_.path(), "proxy", ca);
    start_proxy({"-t", "-c", proxy.certificate, "-k", proxy.key});
    // Clients that connect, fetch and quit over and over until the proxy
    // ends, so that handshakes and records are under way when it does; each
    // says how many sessions it had.
    write_file(root_ / "client.py",
               "import poplib, ssl, sys\n"
               "context = ssl.create_default_context(cafile=sys.argv[2])\n"
               "n = 0\n"
               "try:\n"
               "    while True:\n"
               "        p = poplib.POP3_SSL('127.0.0.1', int(sys.argv[1]), context=context)\n"
               "        p.user('u'); p.pass_('p'); p.retr(1); p.quit()\n"
               "        n += 1\n"
               "        open(sys.argv[3], 'w').write(str(n))\n"
               "except Exception:\n"
               "    pass\n");
    constexpr int client_count = 4;
    std::vector<std::unique_ptr<Process>> clients;
    for (int k = 0; k < client_count; ++k) {
        clients.push_back(std::make_unique<Process>(
            "/usr/bin/python3",
            std::vector<std::string>{"python3", root_ / "client.py", std::to_string(port_),
                                     ca.certificate, root_ / ("sessions" + std::to_string(k))}));
    }
    for (int k = 0; k < client_count; ++k) {
        const std::string sessions = root_ / ("sessions" + std::to_string(k));
        ASSERT_TRUE(wait_until(
            [&] { return file_exists(sessions) && std::atoi(read_file(sessions).c_str()) >= 2; },
            30s))
            << read_file(root_ / "stdout");
    }
    ruvane_->signal(SIGTERM);
    EXPECT_EQ(exit_code(ruvane_->wait(30s)), 3) << read_file(root_ / "stderr");
    EXPECT_EQ(read_file(root_ / "stderr").find("Sanitizer"), std::string::npos)
        << read_file(root_ / "stderr");
    for (auto& client : clients)
        EXPECT_TRUE(client->wait(30s));
}

// A proxy killed outright leaves its private folder behind; the next proxy
// started with the same temporary folder removes it, and only it.
TEST_F(RuvaneSession, AKilledProxysFolderIsRemovedByTheNextStart)
{
    start(script_of({ham}));
    {
        auto client = logged_in();
        client->send_line("RETR 1");
        EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
    }
    const std::string left = exchange_dir(root_ / "tmp");
    ASSERT_FALSE(left.empty());
    ruvane_->signal(SIGKILL);
    ruvane_->wait(10s);
    EXPECT_EQ(folder_names(left),
              (std::vector<std::string>{"00100001.acct", "00100001.msg", "ruvane.lock"}));
    // A folder of that shape that no proxy of ours made.
    const std::string other = root_ / "tmp/vandrel-123456";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    write_file(other + "/KESSAD-0123456789abcdef", "");

    start_proxy();
    // The folder is made, and the old one removed, once the daemon's
    // channel is open, after the port: a while later on a loaded machine.
    // (The old one and the other alone are two folders as well.)
    EXPECT_TRUE(wait_until(
        [&] { return !file_exists(left) && folder_names(root_ / "tmp").size() == 2; }, 30s))
        << folder_names(root_ / "tmp").size();
    EXPECT_TRUE(file_exists(other + "/KESSAD-0123456789abcdef"));
    auto client = logged_in();
    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
}

TEST_F(RuvaneSession, ClientClosingMidCaptureLeavesTheProxyServing)
{
    start(script_of({ham}, "\"cuts\": [30]"));
    {
        auto client = logged_in();
        client->send_line("RETR 1");
        client->close_now();
    }
    auto client = logged_in();
    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
}

TEST_F(RuvaneSession, ServerClosingMidAnswerEndsThatConnectionOnly)
{
    start(script_of({ham, ham}, "\"close_retr\": {\"message\": 1, \"after\": 40}"));
    {
        auto client = logged_in();
        client->send_line("RETR 1");
        EXPECT_TRUE(client->closed_by_peer());
    }
    auto client = logged_in();
    client->send_line("RETR 2");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
}

// A daemon that is killed, or stops answering, is started again: the
// message in flight reaches the client as the server sent it, counted as
// an error, and the next one is classified without anyone restarting
// anything. No daemon it started stays a zombie.
TEST_F(RuvaneSession, ADaemonKilledOrStuckIsStartedAgain)
{
    // Long enough for a daemon just started again to answer on a busy
    // machine, short enough to find the stopped one stuck.
    options_.env["VANDREL_REPLY_MS"] = "3000";
    start(script_of({ham, ham}));
    auto client = logged_in();
    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
    const std::string unchanged =
        "+OK " + std::to_string(ham.size()) + " octets\r\n" + stuffed(ham) + ".\r\n";
    for (int signo : {SIGKILL, SIGSTOP}) {
        std::vector<pid_t> daemons = pids_of(daemon_path());
        ASSERT_EQ(daemons.size(), 1u) << signo;
        if (signo == SIGKILL) {
            ASSERT_EQ(kill(daemons[0], signo), 0);
            // Its channel closed: a daemon still ending would take the
            // next connection and drop it.
            ASSERT_TRUE(wait_until([&] { return process_ended(daemons[0]); }, 30s));
        } else {
            stop_daemon(daemons[0]);
        }
        client->send_line("RETR 2");
        EXPECT_EQ(client->read_until("\r\n.\r\n"), unchanged) << signo;
        client->send_line("RETR 1");
        EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham))
            << signo << "\n"
            << read_file(root_ / "stdout") << log_of_daemon();
        std::vector<pid_t> now = pids_of(daemon_path());
        ASSERT_EQ(now.size(), 1u) << signo;
        EXPECT_NE(now[0], daemons[0]) << signo;
    }
    // Every daemon it started is reaped once it ends: those it replaced,
    // and one killed while no message needs it.
    std::vector<pid_t> last = pids_of(daemon_path());
    ASSERT_EQ(last.size(), 1u);
    ASSERT_EQ(kill(last[0], SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return !file_exists("/proc/" + std::to_string(last[0])); }, 30s));
    EXPECT_EQ(zombie_children(ruvane_->pid()), std::vector<pid_t>{});
    client.reset();
}

// A daemon killed, or stopped, while the messages of several connections
// are out on every channel of the proxy: each client gets its message
// (tagged, or as the server sent it), one daemon is started again, once,
// and the next message of each client is classified by it.
TEST_F(RuvaneSession, ADaemonGoneUnderEveryChannelIsStartedAgainOnce)
{
    const std::string slow =
        "From: s@example.org\r\nX-Fake-Delay-Ms: 2000\r\nSubject: slow\r\n\r\nwait\r\n";
    const std::string unchanged =
        "+OK " + std::to_string(slow.size()) + " octets\r\n" + stuffed(slow) + ".\r\n";
    struct Case {
        int signo;
        // Killed, the bound is far beyond the slow message, so that no
        // channel takes the daemon for stuck on a loaded machine; stopped,
        // it is short enough to find it stuck.
        const char* reply_ms;
        const char* said;
    };
    const Case cases[] = {
        {SIGKILL, "30000", "(!) kessad has ended: starting it again"},
        {SIGSTOP, "3000", "(!) kessad did not answer in time: starting it again"},
    };
    start_server(script_of({slow, ham}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signo);
        options_.env["VANDREL_REPLY_MS"] = c.reply_ms;
        const std::string out = root_ / ("stdout-" + std::to_string(c.signo));
        options_.stdout_path = out;
        start_proxy();
        std::vector<pid_t> daemons = pids_of(daemon_path());
        ASSERT_EQ(daemons.size(), 1u);

        // Twice as many connections as channels: each channel has two out.
        constexpr int connections = 8;
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < connections; ++i)
            clients.push_back(logged_in());
        for (auto& client : clients)
            client->send_line("RETR 1");
        // Every message file is written, so every request is sent or about
        // to be.
        const std::string exchange = exchange_dir(root_ / "tmp");
        auto message_files = [&] {
            int count = 0;
            for (const std::string& name : folder_names(exchange))
                count += name.ends_with(".msg") ? 1 : 0;
            return count;
        };
        ASSERT_TRUE(wait_until([&] { return message_files() == connections; }, 30s));
        if (c.signo == SIGKILL)
            ASSERT_EQ(kill(daemons[0], SIGKILL), 0);
        else
            stop_daemon(daemons[0]);

        for (int i = 0; i < connections; ++i) {
            const std::string got = clients[i]->read_until("\r\n.\r\n", 30s);
            EXPECT_TRUE(got == unchanged || got == tagged_answer(slow)) << i << ": " << got;
        }
        for (int i = 0; i < connections; ++i) {
            clients[i]->send_line("RETR 2");
            EXPECT_EQ(clients[i]->read_until("\r\n.\r\n", 30s), tagged_answer(ham))
                << i << "\n"
                << read_file(out);
        }
        std::vector<pid_t> now = pids_of(daemon_path());
        ASSERT_EQ(now.size(), 1u);
        EXPECT_NE(now[0], daemons[0]);
        // The channel that found the daemon gone first started it; the
        // others only connected to the new one.
        const std::string said = read_file(out);
        std::size_t starts = 0;
        for (std::size_t at = said.find("starting it again"); at != std::string::npos;
             at = said.find("starting it again", at + 1))
            ++starts;
        EXPECT_EQ(starts, 1u) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(said.find("Unable to start kessad again"), std::string::npos) << said;
        clients.clear();
        ruvane_->signal(SIGTERM);
        EXPECT_EQ(exit_code(ruvane_->wait(10s)), 3);
        EXPECT_TRUE(wait_until([&] { return processes_running(daemon_path()) == 0; }, 30s));
    }
}

// The bounds of one proxy with several clients: an answer larger than
// what is held goes on whole and unclassified, a client silent for the
// idle time is closed, and clients beyond the limit are turned away with a
// word while the others are served.
TEST_F(RuvaneSession, BoundsKeepEveryClientServedAndNothingLost)
{
    std::string big = "From: d@example.org\r\nSubject: big\r\n\r\n";
    while (big.size() < 200 * 1024)
        big += "a long line of a long message\r\n..with a dot\r\n";
    options_.env["VANDREL_MAX_HELD"] = "100000";
    options_.env["VANDREL_IDLE_SECONDS"] = "2";
    options_.env["VANDREL_MAX_CLIENTS"] = "2";
    start(script_of({big, ham}));

    auto first = logged_in();
    first->send_line("RETR 1");
    EXPECT_EQ(first->read_until("\r\n.\r\n"),
              "+OK " + std::to_string(big.size()) + " octets\r\n" + stuffed(big) + ".\r\n");
    first->send_line("RETR 2");
    EXPECT_EQ(first->read_until("\r\n.\r\n"), tagged_answer(ham));

    auto second = logged_in();
    RawClient third(port_);
    EXPECT_EQ(third.read_until("\r\n").rfind("-ERR ", 0), 0u);
    EXPECT_TRUE(third.closed_by_peer());
    // The proxy heard the second client last after this moment, however
    // long the steps before took on a loaded machine.
    auto silent_since = std::chrono::steady_clock::now();
    second->send_line("RETR 2");
    EXPECT_EQ(second->read_until("\r\n.\r\n"), tagged_answer(ham));

    // Both stay silent now: each is closed after the idle time, not before.
    EXPECT_TRUE(wait_until([&] { return first->closed_by_peer(); }, 30s));
    EXPECT_TRUE(second->closed_by_peer());
    EXPECT_GE(std::chrono::steady_clock::now() - silent_since, 1900ms);
    // With room again, a new client is served.
    auto fourth = logged_in();
    fourth->send_line("RETR 2");
    EXPECT_EQ(fourth->read_until("\r\n.\r\n"), tagged_answer(ham));
}

// A client is idle only while nothing is owed to it: one whose answer is
// still arriving from a slow server, or still being classified, waits for
// it however long the idle time is.
TEST_F(RuvaneSession, AClientWaitingForItsAnswerIsNotIdle)
{
    std::string message = "From: s@example.org\r\nSubject: slow\r\n\r\n";
    while (message.size() < 22 * 1024)
        message += "a line of a message that comes slowly\r\n";
    options_.env["VANDREL_IDLE_SECONDS"] = "2";
    // 23 pieces a quarter of a second apart: nearly 6 s.
    start(script_of({message, ham}, "\"piece\": 1000, \"gap\": 0.25"));
    auto client = logged_in();
    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n", 20s), tagged_answer(message));

    // The daemon stopped for longer than the idle time over a message.
    std::vector<pid_t> daemons = pids_of(daemon_path());
    ASSERT_EQ(daemons.size(), 1u);
    ASSERT_EQ(kill(daemons[0], SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{daemons[0]};
    ASSERT_TRUE(wait_until([&] { return all_threads_stopped(daemons[0]); }, 30s));
    client->send_line("RETR 2");
    std::this_thread::sleep_for(3500ms);
    kill(daemons[0], SIGCONT);
    EXPECT_EQ(client->read_until("\r\n.\r\n", 20s), tagged_answer(ham));
    // Nothing owed any more: silent for the idle time, it is closed.
    EXPECT_TRUE(client->closed_by_peer(10s));
}

// A client gets a while to finish each command line, however many bytes
// of it come: one that trickles an unfinished line a byte at a time is
// closed, one whose lines each come in slow pieces is served.
TEST_F(RuvaneSession, ACommandLineMustBeFinishedInItsTime)
{
    options_.env["VANDREL_LINE_SECONDS"] = "2";
    start(script_of({ham}));
    auto slow = logged_in();
    for (int line = 0; line < 4; ++line) {
        slow->send_bytes("NO");
        std::this_thread::sleep_for(600ms);
        slow->send_bytes("OP\r\n");
        EXPECT_EQ(slow->read_until("\r\n"), "+OK\r\n") << line;
    }

    auto trickling = logged_in();
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    for (int byte = 0; byte < 75 && !closed; ++byte) {
        trickling->send_bytes("N");
        closed = trickling->closed_by_peer(200ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1800ms);
    // Nothing of the unfinished line reached the server.
    EXPECT_EQ(read_file(root_ / "pop.log").find("NNN"), std::string::npos);
    slow->send_line("RETR 1");
    EXPECT_EQ(slow->read_until("\r\n.\r\n"), tagged_answer(ham));
}

// A client that sends its last commands and ends its sending side still
// gets every answer, as it would directly.
TEST_F(RuvaneSession, ClientThatHalfClosesGetsItsAnswers)
{
    start(script_of({ham}));
    auto client = logged_in();
    client->send_line("RETR 1\r\nQUIT");
    client->end_sending();
    EXPECT_EQ(client->read_until("bye\r\n"), tagged_answer(ham) + "+OK bye\r\n");
    EXPECT_TRUE(client->closed_by_peer());
}

// Ending while a classification is under way: the exchange is cut short,
// the proxy still ends at once, and neither temporary file stays behind.
TEST_F(RuvaneSession, EndingDuringAClassificationLeavesNoTemporaryFile)
{
    start(script_of({ham}));
    write_file(home_ + "/fake_classifier.conf", "trickle_ms=100\ntrickle_bytes=8\n");
    auto client = logged_in();
    client->send_line("RETR 1");
    ASSERT_TRUE(
        wait_until([&] { return file_exists(exchange_dir(root_ / "tmp") + "/00100001.msg"); }, 30s));
    ruvane_->signal(SIGINT);
    EXPECT_EQ(exit_code(ruvane_->wait(10s)), 1);
    EXPECT_TRUE(wait_until([&] { return processes_running(daemon_path()) == 0; }, 30s));
    EXPECT_TRUE(folder_names(root_ / "tmp").empty());
}

// A server that cannot be reached fails each connection on its own; the
// proxy goes on accepting.
TEST_F(RuvaneSession, UnreachableServerFailsEachConnectionAndTheProxyGoesOn)
{
    const char* hosts[] = {"127.0.0.1", "999.1.1.1"};  // nobody listens; no valid address
    for (const char* host : hosts) {
        port_ = free_port();
        std::filesystem::remove(root_ / "stderr");
        const std::string server_port = std::to_string(free_port());
        ruvane_.emplace(RUVANE_PATH,
                        std::vector<std::string>{"ruvane", "-l", std::to_string(port_), "-p",
                                                 server_port, "-r", host},
                        options_);
        ASSERT_TRUE(wait_until([&] { return file_exists(channel_of(home_)); }, 30s));
        for (int attempt = 0; attempt < 2; ++attempt) {
            RawClient client(port_);
            EXPECT_TRUE(client.connected());
            // One line saying why, then the close.
            std::string line = client.read_until("\r\n");
            EXPECT_TRUE(
                line.starts_with("-ERR Mail server " + std::string(host) + ":" + server_port + ": ")
                && line.ends_with("\r\n") && line.find('\n') == line.size() - 1)
                << host << ": " << line;
            if (std::string(host) == "127.0.0.1") {
                EXPECT_EQ(line.substr(line.rfind(": ")), ": connection refused\r\n");
            }
            EXPECT_TRUE(client.closed_by_peer()) << host;
        }
        EXPECT_TRUE(wait_until(
            [&] {
                return read_file(root_ / "stderr")
                    == "***** Couldn't Connect to ISP\n***** Couldn't Connect to ISP\n";
            },
            30s))
            << host << ": " << read_file(root_ / "stderr");
        ruvane_->signal(SIGTERM);
        EXPECT_EQ(exit_code(ruvane_->wait(10s)), 3);
        EXPECT_TRUE(wait_until([&] { return processes_running(daemon_path()) == 0; }, 30s));
    }
}

// A server that never greets (a POP3S port reached without -s pop3s, or
// with -s stls, waits for the TLS hello): the client is told so in one
// line, the screen shows it in red, and nothing of the client's reached
// the server meanwhile.
TEST_F(RuvaneSession, AServerThatNeverGreetsIsToldToTheClient)
{
    options_.env["VANDREL_GREETING_SECONDS"] = "1";
    start_server("{\"silent\": true}");
    for (const char* security : {"", "stls"}) {
        port_ = free_port();
        std::vector<std::string> argv{"ruvane", "-l", std::to_string(port_), "-p",
                                      std::to_string(server_port_), "-r", "127.0.0.1"};
        if (*security)
            argv.insert(argv.end(), {"-s", security});
        ruvane_.emplace(RUVANE_PATH, argv, options_);
        ASSERT_TRUE(wait_until([&] { return is_listening(port_); }, 30s)) << security;
        RawClient client(port_);
        client.send_line("USER someone");
        const std::string where = "127.0.0.1:" + std::to_string(server_port_);
        const std::string reason = "no greeting in 1 s (a POP3S port needs -s pop3s)";
        EXPECT_EQ(client.read_until("\r\n"), "-ERR Mail server " + where + ": " + reason + "\r\n")
            << security;
        EXPECT_TRUE(client.closed_by_peer()) << security;
        EXPECT_TRUE(wait_until(
            [&] {
                return read_file(root_ / "stdout").find("Server " + where + " - " + reason + "\n")
                    != std::string::npos;
            },
            30s))
            << read_file(root_ / "stdout");
        ruvane_->signal(SIGTERM);
        EXPECT_EQ(exit_code(ruvane_->wait(10s)), 3);
        EXPECT_TRUE(wait_until([&] { return processes_running(daemon_path()) == 0; }, 30s));
    }
    EXPECT_EQ(read_file(root_ / "pop.log").find("USER"), std::string::npos);
}

TEST_F(RuvaneSession, DaemonThatEndsAtStartUpEndsTheStartUpInsteadOfHanging)
{
    std::filesystem::remove(home_ + "/bogofilter");
    start_server(script_of({ham}));
    port_ = free_port();
    Process ruvane(RUVANE_PATH,
                   {"ruvane", "-l", std::to_string(port_), "-p", std::to_string(server_port_), "-r",
                    "127.0.0.1"},
                   options_);
    EXPECT_EQ(exit_code(ruvane.wait(20s)), 255);
    EXPECT_EQ(read_file(root_ / "stderr"), "\n***** Unable to open kessad NamedPipe rc = 2\n");
}

// Two proxies of one home (one per mail account) share its one daemon:
// both classify, neither waits on the other's idle channel, and the daemon
// serves the second after the first has ended.
TEST_F(RuvaneSession, TwoProxiesOfOneHomeShareItsDaemonAndBothClassify)
{
    start(script_of({ham, spam}));
    auto first_client = logged_in();
    first_client->send_line("RETR 1");
    EXPECT_EQ(first_client->read_until("\r\n.\r\n"), tagged_answer(ham));

    int second_port = 0;
    auto second = another_proxy(home_, "second", &second_port);
    {
        // The first proxy's client stays connected, idle, meanwhile.
        auto client = logged_in(second_port);
        client->send_line("RETR 2");
        EXPECT_EQ(client->read_until("\r\n.\r\n"),
                  tagged_answer(spam, "X-Bogosity: Yes, tests=fake\r\n"));
    }
    EXPECT_EQ(processes_running(daemon_path()), 1);
    first_client->send_line("RETR 2");
    EXPECT_EQ(first_client->read_until("\r\n.\r\n"),
              tagged_answer(spam, "X-Bogosity: Yes, tests=fake\r\n"));
    first_client.reset();

    // The first proxy ends (QUIT): the daemon goes on for the second.
    ruvane_->signal(SIGTERM);
    EXPECT_EQ(exit_code(ruvane_->wait(10s)), 3);
    {
        auto client = logged_in(second_port);
        client->send_line("RETR 1");
        EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
    }
    EXPECT_EQ(processes_running(daemon_path()), 1);
    EXPECT_EQ(read_file(root_ / "second.err"), "");
    // The second proxy found the daemon running and started none.
    EXPECT_EQ(log_of_daemon().find("another kessad"), std::string::npos) << log_of_daemon();
    second->signal(SIGTERM);
    EXPECT_EQ(exit_code(second->wait(10s)), 3);
    EXPECT_TRUE(wait_until([&] { return processes_running(daemon_path()) == 0; }, 30s));
}

// Two proxies of one home started at the same moment: whichever daemon
// gets the channel serves both, the other ends at once.
TEST_F(RuvaneSession, TwoProxiesOfOneHomeStartedAtOnceEndUpWithOneDaemon)
{
    start_server(script_of({ham}));
    int first_port = 0;
    int second_port = 0;
    auto first = another_proxy(home_, "first", &first_port, false);
    auto second = another_proxy(home_, "second", &second_port, false);
    for (int port : {first_port, second_port}) {
        ASSERT_TRUE(wait_until([&] { return is_listening(port); }, 30s));
        auto client = logged_in(port);
        client->send_line("RETR 1");
        EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham)) << port;
    }
    EXPECT_TRUE(wait_until([&] { return processes_running(daemon_path()) == 1; }, 30s));
    for (auto* proxy : {first.get(), second.get()}) {
        proxy->signal(SIGTERM);
        EXPECT_EQ(exit_code(proxy->wait(10s)), 3);
    }
}

// A proxy started from a login session and one started without its runtime
// folder (su, cron, ssh without a session) share the home's one daemon.
TEST_F(RuvaneSession, ProxiesOfOneHomeShareItsDaemonWhateverTheirEnvironment)
{
    start(script_of({ham}));
    options_.env["XDG_RUNTIME_DIR"] = std::nullopt;
    int second_port = 0;
    auto second = another_proxy(home_, "second", &second_port);
    for (int port : {port_, second_port}) {
        auto client = logged_in(port);
        client->send_line("RETR 1");
        EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham)) << port;
    }
    EXPECT_EQ(processes_running(daemon_path()), 1);
    // Both classified by it; the one message is filed once.
    EXPECT_EQ(folder_names(home_ + "/Messages/NONSPAM"), (std::vector<std::string>{"00100001.msg"}));
    EXPECT_TRUE(folder_names(root_ / "run").empty());
    second->signal(SIGTERM);
    EXPECT_EQ(exit_code(second->wait(10s)), 3);
}

// Removes a path and all it holds when it goes.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Another user may make /tmp/vandrel-<uid> first, where the channel once
// went without a runtime folder: that keeps no proxy from starting, and
// nobody else can make the folder the channel lies in now. The proxy's
// user and the other one are both user ids no account has.
TEST_F(RuvaneSession, AFolderAnotherUserMadeFirstKeepsNoProxyFromStarting)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become user ids no account has";
    const uid_t user = unused_uid();
    const uid_t squatter = unused_uid(user);
    const std::string squat = "/tmp/vandrel-" + std::to_string(user);
    ASSERT_FALSE(file_exists(squat)) << squat << " is there already";
    RemovedAtEnd squatted{squat};
    const std::string channel_folder = home_ + "/Channel";
    Stranger squatting(squatter, [&] {
        if (mkdir(squat.c_str(), 0777) != 0 || chmod(squat.c_str(), 0777) != 0)
            return 1;
        // The home is the user's alone: no folder can be made there.
        return mkdir(channel_folder.c_str(), 0777) == 0 ? 2 : 0;
    });
    ASSERT_EQ(squatting.result(), 0);

    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path()))
        ASSERT_EQ(lchown(entry.path().c_str(), user, user), 0) << entry.path();
    ASSERT_EQ(chown(root_.path().c_str(), user, user), 0);
    options_.env["XDG_RUNTIME_DIR"] = std::nullopt;
    start_server(script_of({ham}));
    port_ = free_port();
    const std::string as_user = std::to_string(user);
    // -b: the test's own client, root, is another user to this proxy.
    ruvane_.emplace("/usr/bin/setpriv",
                    std::vector<std::string>{"setpriv", "--reuid", as_user, "--regid", as_user,
                                             "--clear-groups", RUVANE_PATH, "-l",
                                             std::to_string(port_), "-p",
                                             std::to_string(server_port_), "-r", "127.0.0.1",
                                             "-b", "127.0.0.1"},
                    options_);
    ASSERT_TRUE(wait_until([&] { return file_exists(channel_of(home_)); }, 30s))
        << read_file(root_ / "stderr");
    auto client = logged_in();
    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
    EXPECT_TRUE(ruvane_->running()) << read_file(root_ / "stderr");
    struct stat folder {};
    ASSERT_EQ(lstat(channel_folder.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, user);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_TRUE(folder_names(squat).empty());
}

// Proxies of two homes never meet: each has its own daemon, which files
// into its own home. A proxy that is killed leaves its daemon behind for a
// while, and a proxy of another home started then does not take it over;
// left alone, that daemon ends by itself.
TEST_F(RuvaneSession, ProxiesOfTwoHomesKeepToTheirOwnDaemons)
{
    options_.env["KESSAD_IDLE_MS"] = "1500";
    start(script_of({ham, spam}));
    std::string second_home = another_home("home2");
    int second_port = 0;
    auto second = another_proxy(second_home, "second", &second_port);
    ASSERT_TRUE(wait_until([&] { return file_exists(channel_of(second_home)); }, 30s));
    EXPECT_NE(channel_of(second_home), channel_of(home_));

    auto first_client = logged_in();
    auto second_client = logged_in(second_port);
    first_client->send_line("RETR 1");
    second_client->send_line("RETR 2");
    EXPECT_EQ(first_client->read_until("\r\n.\r\n"), tagged_answer(ham));
    EXPECT_EQ(second_client->read_until("\r\n.\r\n"),
              tagged_answer(spam, "X-Bogosity: Yes, tests=fake\r\n"));
    EXPECT_EQ(folder_names(home_ + "/Messages/NONSPAM").size(), 1u);
    EXPECT_TRUE(folder_names(home_ + "/Messages/SPAM").empty());
    EXPECT_EQ(folder_names(second_home + "/Messages/SPAM").size(), 1u);
    EXPECT_TRUE(folder_names(second_home + "/Messages/NONSPAM").empty());
    EXPECT_EQ(processes_running(daemon_path()), 1);
    EXPECT_EQ(processes_running(second_home + "/kessad"), 1);
    first_client.reset();
    second_client.reset();

    // Killed: no QUIT reaches the first home's daemon.
    ruvane_->signal(SIGKILL);
    ruvane_->wait(10s);
    std::string third_home = another_home("home3");
    int third_port = 0;
    auto third = another_proxy(third_home, "third", &third_port);
    {
        auto client = logged_in(third_port);
        client->send_line("RETR 1");
        EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
    }
    EXPECT_EQ(folder_names(third_home + "/Messages/NONSPAM").size(), 1u);
    EXPECT_EQ(folder_names(home_ + "/Messages/NONSPAM").size(), 1u);
    EXPECT_EQ(processes_running(third_home + "/kessad"), 1);

    EXPECT_TRUE(wait_until([&] { return processes_running(daemon_path()) == 0; }, 30s));
    EXPECT_FALSE(file_exists(channel_of(home_)));
    EXPECT_NE(log_of_daemon().find("No proxy connected for 1500 ms - ending"), std::string::npos)
        << log_of_daemon();
    for (auto* proxy : {second.get(), third.get()}) {
        proxy->signal(SIGTERM);
        EXPECT_EQ(exit_code(proxy->wait(10s)), 3);
    }
    EXPECT_TRUE(wait_until([&] { return processes_running(second_home + "/kessad") == 0; }, 30s));
    EXPECT_TRUE(wait_until([&] { return processes_running(third_home + "/kessad") == 0; }, 30s));
}

// Every way a connection can end gives back what it held: sessions that
// quit, clients that vanish in the middle of a retrieval, clients turned
// away over the limit. Once they have all gone, the proxy holds as many
// descriptors as before them.
TEST_F(RuvaneSession, ManyConnectionsLeaveNoDescriptorBehind)
{
    options_.env["VANDREL_MAX_CLIENTS"] = "4";
    start(script_of({ham, spam}));
    {
        // Whatever is made on first use (the exchange folder's files) is
        // made now.
        auto client = logged_in();
        client->send_line("RETR 1");
        EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
        client->send_line("QUIT");
        client->read_until("\r\n");
    }
    const pid_t pid = ruvane_->pid();
    // A connection's thread ends a moment after its client, last of all
    // that the connection holds.
    // Without a terminal: the start-up thread, which accepts, the signal
    // waiter and the reaper of the daemons started (and the thread
    // sanitizer's own, in its build).
#if defined(__SANITIZE_THREAD__)
    constexpr int resting_threads = 4;
#else
    constexpr int resting_threads = 3;
#endif
    ASSERT_TRUE(wait_until([&] { return proc_entries(pid, "task") == resting_threads; }, 30s))
        << proc_entries(pid, "task");
    const int before = proc_entries(pid, "fd");
    const int idle_threads = proc_entries(pid, "task");
    auto open_descriptors = [&] { return proc_entries(pid, "fd"); };

    for (int round = 0; round < 10; ++round) {
        auto client = logged_in();
        client->send_line("RETR 1");
        client->send_line("RETR 2");
        EXPECT_EQ(client->read_through("\r\n.\r\n"), tagged_answer(ham)) << round;
        EXPECT_EQ(client->read_through("\r\n.\r\n"),
                  tagged_answer(spam, "X-Bogosity: Yes, tests=fake\r\n"))
            << round;
        client->send_line("QUIT");
        client->read_until("\r\n");
    }
    // Each round waits for the connections to be gone, so that the next one
    // stays within the limit.
    auto all_gone = [&] {
        return wait_until(
            [&] {
                return proc_entries(pid, "task") == idle_threads && open_descriptors() == before;
            },
            30s);
    };
    ASSERT_TRUE(all_gone()) << open_descriptors() << " open now, " << before << " before";
    for (int round = 0; round < 10; ++round) {
        auto client = logged_in();
        client->send_line("RETR 1");
        client->close_now();  // gone before its answer
        client.reset();
        ASSERT_TRUE(all_gone()) << open_descriptors() << " open now, " << before << " before";
    }
    for (int round = 0; round < 3; ++round) {
        {
            std::vector<std::unique_ptr<RawClient>> served;
            for (int i = 0; i < 4; ++i)
                served.push_back(logged_in());
            RawClient turned_away(port_);
            EXPECT_EQ(turned_away.read_until("\r\n").rfind("-ERR ", 0), 0u) << round;
            EXPECT_TRUE(turned_away.closed_by_peer()) << round;
        }
        ASSERT_TRUE(all_gone()) << open_descriptors() << " open now, " << before << " before";
    }
    for (int round = 0; round < 10; ++round) {
        RawClient silent(port_);  // leaves right after the greeting
        EXPECT_EQ(silent.read_until("\r\n"), "+OK fake POP3 server ready\r\n");
    }
    ASSERT_TRUE(all_gone()) << open_descriptors() << " open now, " << before << " before";
    // And the proxy still serves.
    auto client = logged_in();
    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
}

// Several clients at once through one proxy, their retrievals pipelined so
// that the classifications of all of them wait on the one daemon together:
// each client gets its own messages, tagged, and its own statistics line.
TEST_F(RuvaneSession, SeveralClientsAtOnceEachGetTheirOwnMessagesAndStatistics)
{
    start(script_of({ham, spam, unsure}));
    struct Plan {
        std::vector<int> retrievals;  // message numbers, in order
        std::string statistics;
    };
    const Plan plans[] = {
        {{1}, "SPAM:0 NONSPAM:1 UNSURE:0 ERRORS:0"},
        {{2, 2}, "SPAM:2 NONSPAM:0 UNSURE:0 ERRORS:0"},
        {{3, 1, 3}, "SPAM:0 NONSPAM:1 UNSURE:2 ERRORS:0"},
        {{2, 3, 1, 2}, "SPAM:2 NONSPAM:1 UNSURE:1 ERRORS:0"},
        {{1, 1, 1, 1, 1}, "SPAM:0 NONSPAM:5 UNSURE:0 ERRORS:0"},
    };
    const std::string answers[] = {
        tagged_answer(ham),
        tagged_answer(spam, "X-Bogosity: Yes, tests=fake\r\n"),
        tagged_answer(unsure, "X-Bogosity: Unsure, tests=fake\r\n"),
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < std::size(plans); ++i)
        clients.push_back(logged_in());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        for (int n : plans[i].retrievals)
            clients[i]->send_line("RETR " + std::to_string(n));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        for (int n : plans[i].retrievals)
            EXPECT_EQ(clients[i]->read_through("\r\n.\r\n"), answers[n - 1]) << i;
        clients[i]->send_line("QUIT");
        EXPECT_EQ(clients[i]->read_through("\r\n"), "+OK bye\r\n") << i;
    }
    clients.clear();

    std::multiset<std::string> expected;
    for (const Plan& plan : plans)
        expected.insert("Message statistics: " + plan.statistics);
    std::multiset<std::string> seen;
    EXPECT_TRUE(wait_until(
        [&] {
            seen.clear();
            std::istringstream lines(read_file(root_ / "stdout"));
            std::string line;
            while (std::getline(lines, line)) {
                std::size_t at = line.find("Message statistics: ");
                if (at != std::string::npos)
                    seen.insert(line.substr(at));
            }
            return seen.size() >= expected.size();
        },
        30s));
    EXPECT_EQ(seen, expected);
    // Every message went through the one daemon, each under its own name.
    const std::string log = log_of_daemon();
    for (int n = 1; n <= 15; ++n) {
        char stem[16];
        std::snprintf(stem, sizeof stem, "001%05d.msg", n);
        EXPECT_NE(log.find(stem), std::string::npos) << stem;
    }
    EXPECT_EQ(processes_running(daemon_path()), 1);
}

// A temporary folder that fills up: a message too large for it passes
// unclassified, with the reason on the screen, and costs no more than
// itself: the next message is classified. The folder is a small memory file
// system of the proxy's own (a mount namespace of its own, gone with it).
TEST_F(RuvaneSession, AFullTemporaryFolderCostsOnlyTheMessageThatDidNotFit)
{
    // TEMP comes first for the proxy; TMPDIR, which a sanitizer's runtime
    // also writes into, stays where it was.
    const std::string tmp = root_ / "full";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    options_.env["TEMP"] = tmp;
    const std::string mount = "mount -t tmpfs -o size=64k,mode=0700 vandrel-full \"$0\"";
    {
        Process probe("/usr/bin/unshare", {"unshare", "-m", "/bin/sh", "-c", mount, tmp});
        if (exit_code(probe.wait(10s)) != 0)
            GTEST_SKIP() << "cannot mount a private memory file system here (needs root)";
    }
    std::string big = "From: f@example.org\r\nSubject: too big\r\n\r\n";
    while (big.size() < 100 * 1024)
        big += "a line of a message larger than the temporary folder\r\n";
    start_server(script_of({ham, big}));
    port_ = free_port();
    ruvane_.emplace("/usr/bin/unshare",
                    std::vector<std::string>{"unshare", "-m", "/bin/sh", "-c",
                                             mount + " && exec \"$@\"", tmp, RUVANE_PATH, "-l",
                                             std::to_string(port_), "-p",
                                             std::to_string(server_port_), "-r", "127.0.0.1"},
                    options_);
    ASSERT_TRUE(wait_until([&] { return is_listening(port_); }, 30s));
    ASSERT_TRUE(wait_until([&] { return file_exists(channel_of(home_)); }, 30s));
    auto client = logged_in();
    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
    client->send_line("RETR 2");
    EXPECT_EQ(client->read_until("\r\n.\r\n"),
              "+OK " + std::to_string(big.size()) + " octets\r\n" + stuffed(big) + ".\r\n");
    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
    client->send_line("QUIT");
    client->read_until("\r\n");
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d ";
    const std::regex expected(stamp + "\\(\\*\\) Listening for connections at port: \\d+\n" + stamp
                              + "Msg:00100001 is NONSPAM\n" + stamp
                              + "\\(!\\) Message file 00100002.msg could not be written \\(No "
                                "space left on device\\): passed on unclassified\n"
                              + stamp + "Msg:00100003 is NONSPAM\n" + stamp
                              + "Message statistics: SPAM:0 NONSPAM:2 UNSURE:0 ERRORS:1\n" + stamp
                              + "Connection 127\\.0\\.0\\.1:\\d+ ended: client quit\n");
    EXPECT_TRUE(
        wait_until([&] { return std::regex_match(read_file(root_ / "stdout"), expected); }, 30s))
        << read_file(root_ / "stdout");
}

// What a client of `uid` gets from the proxy's port on `address` (IPv4 or
// IPv6 loopback): up to its first line end or its close, bounded; "no
// connection" when it cannot connect.
std::string first_words_of_stranger(uid_t uid, const char* address, int port)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return "no socket pair";
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    sockaddr_storage target{};
    socklen_t length = 0;
    if (std::strchr(address, ':')) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(target);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, address, &in6.sin6_addr);
        length = sizeof in6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(target);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address, &in.sin_addr);
        length = sizeof in;
    }
    // Plain system calls only, in the forked child.
    Stranger stranger(uid, [&] {
        int fd = socket(target.ss_family, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) {
            (void)!write(theirs.get(), "no connection", 13);
            return 0;
        }
        char buf[512];
        std::size_t got = 0;
        pollfd readable{fd, POLLIN, 0};
        while (got < sizeof buf && poll(&readable, 1, 15000) == 1) {
            ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
            if (got >= 2 && buf[got - 2] == '\r' && buf[got - 1] == '\n')
                break;
        }
        (void)!write(theirs.get(), buf, got);
        return 0;
    });
    if (stranger.result() != 0)
        return "the stranger failed";
    theirs.reset();
    std::string words;
    char buf[512];
    ssize_t n;
    while ((n = read(ours.get(), buf, sizeof buf)) > 0)
        words.append(buf, static_cast<std::size_t>(n));
    return words;
}

// Every user of the machine can reach a loopback port. Without -b a client
// of another user is turned away at once, before the server hears of it;
// with -b serving others is the user's choice.
TEST_F(RuvaneSession, OnLoopbackAClientOfAnotherUserIsTurnedAway)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become a user id no account has";
    const uid_t stranger = unused_uid();
    start_server(script_of({ham}));
    start_proxy();
    for (const char* address : {"127.0.0.1", "::1"}) {
        std::string words = first_words_of_stranger(stranger, address, port_);
        if (words == "no connection" && std::string(address) == "::1") {
            std::printf("no IPv6 loopback here: only IPv4 was tried\n");
            continue;
        }
        EXPECT_EQ(words, "-ERR this proxy serves its own user only\r\n") << address;
    }
    const std::string line = "(!) Client turned away: it runs as user " + std::to_string(stranger)
        + ", and this proxy serves its own user only";
    EXPECT_TRUE(wait_until([&] { return read_file(root_ / "stdout").find(line) != std::string::npos; },
                           30s))
        << read_file(root_ / "stdout");
    // Our own user is served as before.
    auto client = logged_in();
    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));
    client.reset();
    ruvane_->signal(SIGTERM);
    EXPECT_EQ(exit_code(ruvane_->wait(10s)), 3);

    // -b 127.0.0.1: the same address, named on purpose.
    port_ = free_port();
    ruvane_.emplace(RUVANE_PATH,
                    std::vector<std::string>{"ruvane", "-l", std::to_string(port_), "-p",
                                             std::to_string(server_port_), "-r", "127.0.0.1",
                                             "-b", "127.0.0.1"},
                    options_);
    ASSERT_TRUE(wait_until([&] { return is_listening(port_); }, 30s));
    ASSERT_TRUE(wait_until([&] { return file_exists(channel_of(home_)); }, 30s));
    EXPECT_EQ(first_words_of_stranger(stranger, "127.0.0.1", port_),
              "+OK fake POP3 server ready\r\n");
}

// kill -9 of the classifier bridge: the daemon starts it again by itself,
// and mail is classified again. A message whose classifying it cuts short
// reaches the client as the server sent it.
TEST_F(RuvaneSession, AKilledClassifierIsRestartedAndMailIsClassifiedAgain)
{
    std::string big = "From: e@example.org\r\nSubject: slow\r\n\r\n";
    while (big.size() < 4000)
        big += "a line of a message classified slowly\r\n";
    start(script_of({ham, big}));
    auto client = logged_in();
    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));

    auto daemons = pids_of(daemon_path());
    ASSERT_EQ(daemons.size(), 1u);
    auto classifier = children_of(daemons[0]);
    ASSERT_EQ(classifier.size(), 1u);
    kill(classifier[0], SIGKILL);
    ASSERT_TRUE(wait_until(
        [&] {
            return log_of_daemon().find("bogofilter ended abnormlly, status=9")
                != std::string::npos;
        },
        30s));
    client->send_line("RETR 1");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(ham));

    // Killed in the middle of its answer.
    write_file(home_ + "/fake_classifier.conf", "trickle_ms=50\ntrickle_bytes=200\n");
    classifier = children_of(daemons[0]);
    ASSERT_EQ(classifier.size(), 1u);
    client->send_line("RETR 2");
    // Once the tagged copy has begun to arrive, however loaded the machine.
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string exchange = exchange_dir(root_ / "tmp");
            for (const auto& name : folder_names(exchange)) {
                if (name.ends_with(".bog") && !read_file(exchange + "/" + name).empty())
                    return true;
            }
            return false;
        },
        20s));
    kill(classifier[0], SIGKILL);
    EXPECT_EQ(client->read_until("\r\n.\r\n"),
              "+OK " + std::to_string(big.size()) + " octets\r\n" + stuffed(big) + ".\r\n");
    write_file(home_ + "/fake_classifier.conf", "");
    client->send_line("RETR 2");
    EXPECT_EQ(client->read_until("\r\n.\r\n"), tagged_answer(big));
    EXPECT_EQ(processes_running(daemon_path()), 1);
}

}  // namespace
}  // namespace vandrel::test
