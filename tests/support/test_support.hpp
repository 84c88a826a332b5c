// Small helpers the tests share: private folders, child processes started
// and stopped by pid, bounded waits, whole-file reads and writes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vandrel::test {

// A fresh folder under /tmp, removed with all it holds when it goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct ProcessOptions {
    std::string cwd;                                        // empty: ours
    std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
    std::string stdin_path = "/dev/null";
    std::string stdout_path = "/dev/null";  // a file to capture into
    std::string stderr_path = "/dev/null";
};

// A child process the test started; killed (SIGKILL) and reaped when it
// goes if it still runs.
class Process {
public:
    Process(const std::string& path, const std::vector<std::string>& argv,
            const ProcessOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int signo);
    // Waits at most `timeout` for the end. Returns the raw wait status, or
    // nullopt when the process still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Polls `done` every 10 ms until it holds or `timeout` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

// The children of a process, from /proc (a daemon's classifier, say).
std::vector<pid_t> children_of(pid_t pid);

// A user id no account has, above `after`, for a test that needs a
// stranger on this machine (as root: see Stranger).
uid_t unused_uid(uid_t after = 0);

// A forked child that has become `uid` (group `uid` too, no supplementary
// groups) and runs `body`; killed and reaped when it goes if it still
// runs. The body calls only what is safe after a fork of a process with
// threads: plain system calls. Needs root.
class Stranger {
public:
    Stranger(uid_t uid, const std::function<int()>& body);
    ~Stranger();
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;

    // Waits at most `timeout` for the end: the body's result (0 to 254), or
    // -1 when the child could not become the user or has not ended.
    int result(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    pid_t pid_ = -1;
    std::optional<int> result_;
};

// The children of `pid` that have ended and were never reaped (state Z).
std::vector<pid_t> zombie_children(pid_t pid);

// True when every thread of `pid` is stopped (state T in its stat): only
// then has a SIGSTOP taken hold, which a loaded machine may delay past the
// next request the process reads.
bool all_threads_stopped(pid_t pid);

// True when `pid` has ended: gone, or nothing but a zombie left of each of
// its threads, so that its descriptors are closed. Neither a program file
// that can no longer be read nor a first thread that is a zombie says as
// much: the other threads may still be ending, its sockets open.
bool process_ended(pid_t pid);

// The entries of /proc/PID/<what>: "fd" for its descriptors, "task" for
// its threads; -1 when it cannot be read.
int proc_entries(pid_t pid, const char* what);

}  // namespace vandrel::test
