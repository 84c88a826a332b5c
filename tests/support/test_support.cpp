/*
 * Gives tests control of their surroundings: scratch folders, environment variables, child
 * processes, and a view of other processes through /proc. Process and Stranger each own one child
 * and keep its outcome once it is collected, since a child can be reaped only once; later calls
 * and the destructors go by what was kept. The directory walks under /proc take errors through an
 * error_code instead of throwing, as a process may vanish midway, and each function turns that
 * into an answer of its own.
 */
#include "tests/support/test_support.hpp"

#include "platform/child_wait.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vandrel::test {

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, copied to
    // path_ only afterwards.
    char pattern[] = "/tmp/vandrel-test-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error_code a failed removal is ignored; an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Only the pointer to the name is kept, so the name must outlive the object. old_ stays empty for
// a variable that was not set, which the destructor then unsets instead of leaving it as an empty
// string.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name)
{
    if (const char* old = std::getenv(name))
        old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (old_)
        setenv(name_, old_->c_str(), 1);
    else
        unsetenv(name_);
}

Process::Process(const std::string& path, const std::vector<std::string>& argv,
                 const ProcessOptions& options)
{
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Changes go over the inherited values: with B=2 and C=3 inherited, {A: "1", B: nullopt}
    // leaves A=1 and C=3.
    for (const auto& [name, value] : options.env) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    SpawnOptions spawn;
    spawn.environment.emplace();
    for (const auto& [name, value] : env)
        spawn.environment->push_back(name + "=" + value);
    spawn.cwd = options.cwd;
    // Appending lets stdout and stderr name the same file: each open has its own offset, and
    // without O_APPEND they would overwrite each other. Earlier content is kept.
    const int append = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    UniqueFd in(open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(open(options.stdout_path.c_str(), append, 0600));
    UniqueFd err(open(options.stderr_path.c_str(), append, 0600));
    if (!in || !out || !err)
        throw std::runtime_error("cannot open the standard streams for " + path);
    spawn.fds = {{in.get(), 0}, {out.get(), 1}, {err.get(), 2}};
    int error = 0;
    pid_ = spawn_program(path, argv, spawn, &error);
    if (pid_ < 0)
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(error));
}

Process::~Process()
{
    // running() also reaps a child that has already ended, so the kill is not sent to a pid the
    // system may have given to another process.
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

bool Process::running()
{
    return !wait(std::chrono::milliseconds(0));
}

void Process::signal(int signo)
{
    if (running())
        ::kill(pid_, signo);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout)
{
    if (status_)
        return status_;
    int status = 0;
    switch (wait_for_child(pid_, static_cast<int>(timeout.count()), &status)) {
    case ChildWait::ended:
        status_ = status;
        break;
    case ChildWait::not_ours:
        status_ = -1;  // reaped elsewhere: it runs no more
        break;
    case ChildWait::running:
        break;
    }
    return status_;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the deadline, so `done` runs at least once even with a zero timeout, and
        // once more after the last sleep.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A file that cannot be opened gives an empty string, the same as an empty file; state_in relies
// on this for threads that are gone.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The kernel lists children by the thread that made them, so every thread's list is read. The
// result is empty when the process is gone.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> pids;
    std::error_code ec;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (auto it = std::filesystem::directory_iterator(task, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream in(it->path() / "children");
        pid_t child;
        while (in >> child)
            pids.push_back(child);
    }
    return pids;
}

namespace {

// The state letter of /proc/<path>/stat; 0 when it cannot be read. It
// follows the name in parentheses, which may hold anything.
char state_in(const std::string& stat_path)
{
    const std::string stat = read_file(stat_path);
    // In "7 (a) b) S 1" the last ')' is at 7 and the state at 9; the first ')' would have led to
    // 'b'.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size())
        return 0;
    return stat[name_end + 2];
}

}  // namespace

bool process_ended(pid_t pid)
{
    std::error_code ec;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (auto it = std::filesystem::directory_iterator(task, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const char state = state_in(it->path() / "stat");
        // 0 means the thread vanished after it was listed, which counts as ended. A missing task
        // folder skips the loop and gives true.
        if (state != 0 && state != 'Z' && state != 'X')
            return false;
    }
    return true;
}

std::vector<pid_t> zombie_children(pid_t pid)
{
    std::vector<pid_t> zombies;
    for (pid_t child : children_of(pid)) {
        if (state_in("/proc/" + std::to_string(child) + "/stat") == 'Z')
            zombies.push_back(child);
    }
    return zombies;
}

bool all_threads_stopped(pid_t pid)
{
    std::error_code ec;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    int threads = 0;
    for (auto it = std::filesystem::directory_iterator(task, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const char state = state_in(it->path() / "stat");
        // 't' is a stop under a tracer. An unreadable state gives false here, unlike in
        // process_ended.
        if (state != 'T' && state != 't')
            return false;
        ++threads;
    }
    return !ec && threads > 0;
}

int proc_entries(pid_t pid, const char* what)
{
    int count = 0;
    std::error_code ec;
    const std::string folder = "/proc/" + std::to_string(pid) + "/" + what;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    // An error partway also gives -1, never a partial count.
    return ec ? -1 : count;
}

uid_t unused_uid(uid_t after)
{
    // Far above the ids accounts get, below the ones kept for nobody.
    for (uid_t uid = std::max<uid_t>(after + 1, 61000);; ++uid) {
        // The group must be free too, because Stranger uses the same number as its group id.
        if (!getpwuid(uid) && !getgrgid(uid))
            return uid;
    }
}

Stranger::Stranger(uid_t uid, const std::function<int()>& body)
{
    pid_ = fork();
    if (pid_ != 0)
        return;
    // The user id goes last: once root is given up, the process may no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0
        || setresuid(uid, uid, uid) != 0)
        _exit(255);
    // 255 is kept for a failed change of user, so a body returning 300 reports 254, while -1
    // becomes 255 and reads as failure. _exit skips the exit handlers and stream buffers copied
    // from the parent.
    _exit(std::min(body(), 254) & 0xff);
}

Stranger::~Stranger()
{
    if (pid_ > 0 && !result_) {
        ::kill(pid_, SIGKILL);
        wait_for_child(pid_, 5000);
    }
}

int Stranger::result(std::chrono::milliseconds timeout)
{
    if (result_)
        return *result_;
    if (pid_ < 0)
        return -1;
    int status = 0;
    if (wait_for_child(pid_, static_cast<int>(timeout.count()), &status) != ChildWait::ended)
        return -1;
    // A child killed by a signal gives a lasting -1; the -1 for a timeout above is not stored, so
    // a later call can wait again.
    result_ = !WIFEXITED(status) || WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
    return *result_;
}

}  // namespace vandrel::test
