// A private kessad for a test: the real binary copied into a fresh home
// folder with the fake classifier installed beside it as "bogofilter", and a
// private runtime folder (which its channel no longer depends on).
#pragma once

#include "common/channel.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/test_support.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vandrel::test {

class KessadHome {
public:
    explicit KessadHome(bool with_classifier = true);
    ~KessadHome();

    const std::string& home() const { return home_.path(); }
    const std::string& runtime() const { return runtime_.path(); }
    // The channel of this home's daemon, in the home's channel folder.
    std::string socket_path() const { return home_ / ("Channel/" + channel_file_name(home())); }
    std::string log() const { return read_file(home_ / "kessad.log"); }
    std::string daemon_stdout() const { return read_file(runtime_ / "stdout.txt"); }
    // A folder for message and result files.
    std::string files(const std::string& name) const { return files_ / name; }

    // Writes the fake classifier's control file (empty: defaults).
    void controls(const std::string& text);

    // Starts the daemon as `argv0` with extra environment: by default under
    // its full path from another folder, else (a bare name) from the home
    // folder. Waits for the socket unless told not to.
    void start(const std::map<std::string, std::optional<std::string>>& env = {},
               const std::string& argv0 = "", bool wait_for_socket = true);
    Process& daemon() { return *daemon_; }
    // Exit code after a normal end within `timeout`, -1 otherwise, 128+n for
    // a signal.
    int exit_code(std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // A connection to the channel as our own user.
    UniqueFd connect();

    // The daemon's open descriptors, and its classifier children's pids.
    int open_fds();
    std::vector<pid_t> children();

private:
    TempDir home_;
    TempDir runtime_;
    TempDir files_;
    std::unique_ptr<Process> daemon_;
};

// Sends one message on the channel.
bool send_message(int fd, const std::string& message);
// The next reply, or nullopt when none comes within `timeout` ("" when the
// daemon closed the connection).
std::optional<std::string> next_reply(int fd, std::chrono::milliseconds timeout);
// One FILE exchange: the reply, or nullopt.
std::optional<std::string> classify(int fd, const std::string& message, const std::string& result,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A small mail message of about `size` bytes (at least its header).
std::string make_message(const std::string& subject, std::size_t size = 0);
// What the fake classifier makes of `message` with the verdict `value`.
std::string tagged_by_fake(const std::string& message, const std::string& value);
// The names in a folder.
std::set<std::string> entries(const std::string& dir);
// The file's permission bits, or -1.
int mode_of(const std::string& path);

}  // namespace vandrel::test
