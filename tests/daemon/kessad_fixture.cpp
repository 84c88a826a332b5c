/*
 * Runs the real daemon binary in throwaway folders and gives tests the client's side of its
 * channel. Constructing a KessadHome lays out the home, and start() launches the copy in it;
 * exit_code(), open_fds() and children() dereference daemon_, which is null before that. connect()
 * yields a descriptor for the free functions, where classify() is send_message() followed by
 * next_reply(). make_message() and tagged_by_fake() build the input and the expected output, so
 * results can be compared byte for byte.
 */
#include "tests/daemon/kessad_fixture.hpp"

#include "platform/seqpacket.hpp"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>

namespace vandrel::test {

namespace fs = std::filesystem;

KessadHome::KessadHome(bool with_classifier)
{
    fs::copy_file(KESSAD_BIN, home_ / "kessad");
    if (with_classifier)
        fs::copy_file(FAKE_CLASSIFIER_BIN, home_ / "bogofilter");
    // The fake classifier needs no word lists; a home without them has the
    // daemon say it is untrained, which only the test of that wants.
    fs::create_directory(home_ / "Bogofilter");
    fs::permissions(home_ / "Bogofilter", fs::perms::owner_all);
    write_file(home_ / "Bogofilter/wordlist.db", "learnt\n");
}

KessadHome::~KessadHome()
{
    if (daemon_ && daemon_->running()) {
        daemon_->signal(SIGKILL);
        daemon_->wait(std::chrono::seconds(5));
    }
}

void KessadHome::controls(const std::string& text)
{
    // Written aside and renamed: the classifier re-reads it for every path.
    write_file(home_ / "fake_classifier.conf.new", text);
    // The rename replaces the old file in one step, so a reader finds either the old controls or
    // the new ones, never half a file.
    fs::rename(home_ / "fake_classifier.conf.new", home_ / "fake_classifier.conf");
}

void KessadHome::start(const std::map<std::string, std::optional<std::string>>& env,
                       const std::string& argv0, bool wait_for_socket)
{
    ProcessOptions options;
    // Under a full path the home is the program's folder, wherever we are;
    // a bare name is found in the current folder.
    options.cwd = argv0.empty() ? files_.path() : home();
    options.env = env;
    // Tested by key, not by value: an entry holding nullopt counts as given and is not replaced by
    // the private folder.
    if (!options.env.count("XDG_RUNTIME_DIR"))
        options.env["XDG_RUNTIME_DIR"] = runtime();
    options.stdout_path = runtime_ / "stdout.txt";
    options.stderr_path = runtime_ / "stderr.txt";
    std::string program = home_ / "kessad";
    daemon_ = std::make_unique<Process>(
        program, std::vector<std::string>{argv0.empty() ? program : argv0}, options);
    // Only the file's existence is tested. A socket file left by a killed daemon satisfies this at
    // once, so a restart after a kill has to wait for a listener instead.
    if (wait_for_socket
        && !wait_until([&] { return file_exists(socket_path()); }, std::chrono::seconds(15)))
        throw std::runtime_error("kessad did not open its channel");
}

int KessadHome::exit_code(std::chrono::milliseconds timeout)
{
    auto status = daemon_->wait(timeout);
    if (!status)
        return -1;
    if (WIFEXITED(*status))
        return WEXITSTATUS(*status);
    // An end by SIGKILL (9) gives 137.
    return 128 + WTERMSIG(*status);
}

UniqueFd KessadHome::connect()
{
    UniqueFd fd;
    int error = 0;
    if (seqpacket_connect(socket_path(), &fd, &error) != ChannelOpen::ok)
        throw std::runtime_error("cannot connect to kessad");
    return fd;
}

int KessadHome::open_fds()
{
    return test::proc_entries(daemon_->pid(), "fd");
}

std::vector<pid_t> KessadHome::children()
{
    return test::children_of(daemon_->pid());
}

bool send_message(int fd, const std::string& message)
{
    return seqpacket_send(fd, message);
}

std::optional<std::string> next_reply(int fd, std::chrono::milliseconds timeout)
{
    pollfd pfd{fd, POLLIN, 0};
    // Zero is a timeout and a negative value an error; both come back as no reply.
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    char buffer[256];
    ssize_t n = seqpacket_recv(fd, buffer, sizeof buffer, nullptr);
    if (n < 0)
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> classify(int fd, const std::string& message, const std::string& result,
                                    std::chrono::milliseconds timeout)
{
    if (!send_message(fd, "FILE " + message + " " + result + " "))
        return std::nullopt;
    return next_reply(fd, timeout);
}

std::string make_message(const std::string& subject, std::size_t size)
{
    std::string message = "From: sender@example.org\r\nTo: user@example.org\r\nSubject: " + subject
        + "\r\n\r\nbody of " + subject + "\r\n";
    // With size 0 the loop adds nothing; otherwise whole lines are added, so the result may pass
    // `size` by part of a line. Equal arguments give equal bytes, so a test can rebuild a message
    // to compare.
    for (int line = 0; message.size() < size; ++line)
        message += "line " + std::to_string(line) + " of " + subject + "\r\n";
    return message;
}

std::string tagged_by_fake(const std::string& message, const std::string& value)
{
    // Finds the end of the last header line. The new header goes in there, and substr(end) brings
    // back the line end and the blank line. A message without a blank line makes that substr
    // throw.
    std::size_t end = message.find("\r\n\r\n");
    return message.substr(0, end) + "\r\nX-Bogosity: " + value + ", tests=fake"
        + message.substr(end);
}

std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> names;
    // With the error code, a folder that is missing or unreadable gives an empty set instead of an
    // exception.
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        names.insert(it->path().filename());
    return names;
}

int mode_of(const std::string& path)
{
    struct stat st {};
    // A symbolic link is not followed: the bits are those of the link itself.
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace vandrel::test
