#include "proxy/classify_client.hpp"

#include "common/channel.hpp"
#include "common/limits.hpp"
#include "platform/seqpacket.hpp"
#include "platform/write_all.hpp"
#include "proxy/daemon_launch.hpp"
#include "proxy/exchange_folder.hpp"
#include "proxy/multiline.hpp"
#include "proxy/screen.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <optional>
#include <unistd.h>

namespace vandrel {

// Plain data and statically initialised mutexes only: relay threads may
// still use them while the program ends, so nothing here has a destructor.
std::uint16_t run_number = 0;
std::uint16_t message_number = 1;
pthread_mutex_t counter_mutex = PTHREAD_MUTEX_INITIALIZER;
int daemon_pipe = -1;

namespace {

// The shared channel. Requests go out on it as they come, several at a
// time; the daemon answers them in the order sent, so each sender takes a
// ticket and reads the reply when its turn comes, the one reader at a time,
// without the lock. Under exchange_lock: sending, the tickets, and the
// channel's replacement, which only a thread whose turn it is, or any
// sender while no one reads, makes.
pthread_mutex_t exchange_lock = PTHREAD_MUTEX_INITIALIZER;
// A ticket's thread waits on the condition of its slot, so that a turn
// wakes the few that share it rather than every waiting connection.
constexpr std::size_t turn_slots = 64;
pthread_cond_t turn_changed[turn_slots];
pthread_once_t turns_made = PTHREAD_ONCE_INIT;

void make_turns()
{
    for (pthread_cond_t& turn : turn_changed)
        pthread_cond_init(&turn, nullptr);
}
std::uint64_t next_ticket = 0;
std::uint64_t serving = 0;             // the ticket whose reply is read next
std::uint64_t channel_generation = 0;  // grows with each channel put in place
bool reading = false;                  // the serving ticket's thread reads

// Guards the hand-over of the temporary file names between the exchanges
// and quit_daemon. It is only ever held for file-name work, never across
// the writing of a file or an exchange with the daemon.
pthread_mutex_t handover_lock = PTHREAD_MUTEX_INITIALIZER;
char last_msg_path[PATH_MAX];  // the message file kept after the last exchange
int in_flight = 0;             // requests sent whose replies are not read yet
bool quitting = false;
// Message files being written, outside every lock; quit_daemon waits for
// them, so that the exchange folder's removal finds them.
int writers = 0;
pthread_cond_t writers_done = PTHREAD_COND_INITIALIZER;

// Restarts of a daemon that ended or stopped answering: after this many in
// a row that failed, the next try waits for retry_pause_ms; they go on
// under exchange_lock, so no two at once.
constexpr int quick_restarts = 3;
constexpr long retry_pause_ms = 30000;
int failed_restarts = 0;
timespec last_restart{};

void copy_path(char (&to)[PATH_MAX], const std::string& from)
{
    std::snprintf(to, sizeof to, "%s", from.c_str());
}

void sleep_ms(long ms)
{
    timespec delay{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

// The message file is written in pieces of this size.
constexpr std::size_t file_piece = 64 * 1024;

// Makes the message file new (never one that is there already, nor through
// a symbolic link) and writes the message into it, unstuffed. False when the
// file was not made whole; *created tells whether a file of ours exists.
bool write_message_file(const std::string& path, std::string_view body, bool* created)
{
    *created = false;
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return false;
    *created = true;
    bool ok = unstuff(body, file_piece,
                      [&](std::string_view piece) { return write_all(fd.get(), piece); });
    if (close(fd.release()) != 0)
        ok = false;
    return ok;
}

// Opens the daemon's tagged copy. Only a regular file of our own user
// counts: the daemon runs as ours, and in a shared temporary folder another
// user may have put something of that predictable name there first, which
// the daemon then does not replace; the open does not wait on a FIFO.
bool open_result_file(const std::string& path, TaggedCopy* tagged)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return false;
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid())
        return false;
    tagged->file = std::move(fd);
    tagged->size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

void log_verdict(Category verdict, const std::string& stem)
{
    switch (verdict) {
    case Category::SPAM:
        screen_log(log_region, 12, "Msg:%s is SPAM", stem.c_str());
        break;
    case Category::NONSPAM:
        screen_log(log_region, 10, "Msg:%s is NONSPAM", stem.c_str());
        break;
    case Category::UNSURE:
        screen_log(log_region, 5, "Msg:%s is UNSURE", stem.c_str());
        break;
    case Category::ERROR:
        screen_log(log_region, 4, "Msg:%s is ERROR\n", stem.c_str());
        break;
    }
}

long elapsed_ms(const timespec& since)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// How long the daemon may take over a message: a base (VANDREL_REPLY_MS,
// 30 s unless set) and a second more for every MiB, as the classifier's own
// time grows with the size.
long reply_bound_ms(std::size_t message_size)
{
    long base = 30000;
    if (const char* set = std::getenv("VANDREL_REPLY_MS")) {
        long value = std::strtol(set, nullptr, 10);
        if (value > 0)
            base = value;
    }
    return base + static_cast<long>(message_size >> 20) * 1000;
}

// Puts a new channel in place of the old one, which is closed. Under
// handover_lock, so that quit_daemon never sends on a closed descriptor.
void replace_channel(int fd)
{
    // Requests sent on the old channel get no reply any more.
    ++channel_generation;
    pthread_mutex_lock(&handover_lock);
    int old = daemon_pipe;
    daemon_pipe = quitting ? -1 : fd;
    pthread_mutex_unlock(&handover_lock);
    if (old >= 0)
        close(old);
    if (quitting && fd >= 0)
        close(fd);
}

// Ends a daemon that no longer answers: the one behind our channel (it runs
// as our user, the channel checked that) or the one we started.
void stop_stuck_daemon()
{
    ucred peer{};
    socklen_t length = sizeof peer;
    pid_t pid = -1;
    if (daemon_pipe >= 0 && getsockopt(daemon_pipe, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0
        && peer.uid == geteuid())
        pid = peer.pid;
    if (pid <= 0)
        pid = daemon_pid;
    if (pid > 0)
        kill(pid, SIGKILL);
    wait_for_daemon_end(2000);
}

// Starts a daemon again and opens its channel, bounded; false when the
// daemon cannot be had now (a later message tries again).
bool restart_daemon(const char* why)
{
    pthread_mutex_lock(&handover_lock);
    bool ending = quitting;
    pthread_mutex_unlock(&handover_lock);
    if (ending)
        return false;  // the channel was ended by the proxy's own end
    if (failed_restarts >= quick_restarts && elapsed_ms(last_restart) < retry_pause_ms)
        return false;
    clock_gettime(CLOCK_MONOTONIC, &last_restart);
    screen_log(log_region, 4, "(!) kessad %s: starting it again", why);
    int error = 0;
    int fd = -1;
    if (start_daemon(&error) < 0
        || open_daemon_channel(&fd, &error, 10000) != DaemonChannel::open) {
        ++failed_restarts;
        screen_log(log_region, 4, "(!) Unable to start kessad again rc = %d (try %d)", error,
                   failed_restarts);
        replace_channel(-1);
        return false;
    }
    failed_restarts = 0;
    replace_channel(fd);
    return true;
}

// One request, sent under exchange_lock (held on entry and on return), and
// its reply, read when its turn comes: the category the daemon gave, none
// when it gave no reply. A daemon whose channel has ended is started again
// for the next message; one that takes too long is ended and started again.
std::optional<Category> exchange_with_daemon(const std::string& request, std::size_t message_size)
{
    if (daemon_pipe < 0 && (reading || !restart_daemon("is not running")))
        return std::nullopt;
    if (!seqpacket_send(daemon_pipe, request)) {
        // The one reading, if any, finds the end as well and starts it anew.
        if (!reading)
            restart_daemon("has ended");
        return std::nullopt;
    }
    pthread_once(&turns_made, make_turns);
    const std::uint64_t ticket = next_ticket++;
    const std::uint64_t generation = channel_generation;
    pthread_mutex_lock(&handover_lock);
    ++in_flight;
    pthread_mutex_unlock(&handover_lock);
    while (serving != ticket)
        pthread_cond_wait(&turn_changed[ticket % turn_slots], &exchange_lock);

    std::optional<Category> verdict;
    if (generation == channel_generation) {
        reading = true;
        const int fd = daemon_pipe;
        pthread_mutex_unlock(&exchange_lock);
        pollfd reply_ready{fd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&reply_ready, 1, static_cast<int>(reply_bound_ms(message_size)));
        } while (ready < 0 && errno == EINTR);
        char reply[max_request];
        ssize_t n = 0;
        if (ready != 0) {
            bool truncated = false;
            n = seqpacket_recv(fd, reply, sizeof reply, &truncated);
        }
        pthread_mutex_lock(&exchange_lock);
        reading = false;
        if (ready == 0) {
            stop_stuck_daemon();
            restart_daemon("did not answer in time");
        } else if (n <= 0) {
            restart_daemon("has ended");
        } else {
            verdict = category_from_reply(std::string_view(reply, static_cast<std::size_t>(n)));
        }
    }
    pthread_mutex_lock(&handover_lock);
    --in_flight;
    pthread_mutex_unlock(&handover_lock);
    ++serving;
    pthread_cond_broadcast(&turn_changed[serving % turn_slots]);
    return verdict;
}

}  // namespace

void counter_mutex_close()
{
    pthread_mutex_lock(&counter_mutex);
}

std::string temp_directory()
{
    for (const char* name : {"TEMP", "TMP", "TEMPDIR", "TMPDIR"}) {
        if (const char* value = std::getenv(name))
            return value;
    }
    // The system's own temporary folder, so that a proxy started from any
    // folder leaves nothing there.
    return "/tmp";
}

std::string message_stem(std::uint16_t run, std::uint16_t message)
{
    char stem[16];
    std::snprintf(stem, sizeof stem, "%03hu%05hu", run, message);
    return stem;
}

std::string temp_file_path(std::string_view directory, std::string_view stem,
                           std::string_view extension)
{
    std::string path(directory);
    if (path.empty() || path.back() != '/')
        path += '/';
    path += stem;
    path += extension;
    if (path.front() != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return {};
        std::string absolute = cwd;
        if (absolute.back() != '/')
            absolute += '/';
        path = absolute + path;
    }
    if (path.size() >= PATH_MAX)
        return {};
    return path;
}

std::string exchange_folder_problem(const std::string& folder)
{
    // The daemon splits a request at its first blank and refuses one longer
    // than it takes; the longest stem shows whether every request fits.
    if (folder.find(' ') != std::string::npos)
        return "a blank in its path";
    std::string stem = message_stem(65535, 65535);
    std::string request = file_request(temp_file_path(folder, stem, ".msg"),
                                       temp_file_path(folder, stem, ".bog"));
    if (request.size() > max_request)
        return "its path is too long";
    return {};
}

Category classify_message(std::string_view answer, TaggedCopy* tagged)
{
    *tagged = TaggedCopy{};

    std::string directory = exchange_folder();
    if (directory.empty())
        return Category::ERROR;
    pthread_mutex_lock(&counter_mutex);
    std::uint16_t number = message_number;
    message_number = static_cast<std::uint16_t>(message_number + 1);
    std::string stem = message_stem(run_number, number);
    pthread_mutex_unlock(&counter_mutex);

    std::string message_path = temp_file_path(directory, stem, ".msg");
    std::string result_path = temp_file_path(directory, stem, ".bog");
    // The daemon splits a request at its first blank and refuses one longer
    // than it takes: such names could only make it work on the wrong files
    // or drop the channel for the rest of the run.
    if (message_path.empty() || result_path.empty())
        return Category::ERROR;
    std::string request = file_request(message_path, result_path);
    if (message_path.find(' ') != std::string::npos || request.size() > max_request)
        return Category::ERROR;

    std::string_view body = without_terminating_line(answer);

    // The message file is written before the channel is taken, so that
    // the daemon serves another connection's message meanwhile. After
    // quit_daemon no file is begun; it waits for those begun before.
    pthread_mutex_lock(&handover_lock);
    bool ending = quitting;
    if (!ending)
        ++writers;
    pthread_mutex_unlock(&handover_lock);
    bool created = false;
    bool written = false;
    if (!ending) {
        written = write_message_file(message_path, body, &created);
        // A result file of this name left by an earlier run would be taken
        // for this message's copy: the daemon never replaces one.
        if (written)
            unlink(result_path.c_str());
        pthread_mutex_lock(&handover_lock);
        --writers;
        pthread_cond_broadcast(&writers_done);
        pthread_mutex_unlock(&handover_lock);
    }

    std::optional<Category> reply;
    if (written) {
        pthread_mutex_lock(&exchange_lock);
        pthread_mutex_lock(&handover_lock);
        ending = quitting;
        pthread_mutex_unlock(&handover_lock);
        if (!ending)
            reply = exchange_with_daemon(request, body.size());
        pthread_mutex_unlock(&exchange_lock);
    }

    Category result = Category::ERROR;
    if (reply) {
        log_verdict(*reply, stem);
        if (*reply != Category::ERROR && open_result_file(result_path, tagged))
            result = *reply;
    }
    unlink(result_path.c_str());

    pthread_mutex_lock(&handover_lock);
    if (quitting || ending) {
        // quit_daemon has run: nobody is left to remove this file later.
        if (created)
            unlink(message_path.c_str());
    } else {
        if (last_msg_path[0] != '\0' && std::strcmp(last_msg_path, message_path.c_str()) != 0)
            unlink(last_msg_path);
        copy_path(last_msg_path, message_path);
    }
    pthread_mutex_unlock(&handover_lock);

    if (result == Category::ERROR)
        *tagged = TaggedCopy{};
    return result;
}

void quit_daemon()
{
    char last[PATH_MAX];
    pthread_mutex_lock(&handover_lock);
    if (daemon_pipe >= 0) {
        seqpacket_send(daemon_pipe, request_quit);
        // Shutting the channel down ends the daemon's connection as a close
        // would, and also wakes a relay thread still waiting for a reply;
        // the descriptor itself goes with the process, so its number is
        // never reused under that thread.
        shutdown(daemon_pipe, SHUT_RDWR);
    }
    quitting = true;
    // Message files begun before are waited for a moment: the folder's
    // removal, which comes after this, then finds them all.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 2;
    while (writers > 0 && pthread_cond_timedwait(&writers_done, &handover_lock, &until) == 0) {
    }
    const bool under_way = in_flight > 0;
    std::memcpy(last, last_msg_path, sizeof last);
    last_msg_path[0] = '\0';
    pthread_mutex_unlock(&handover_lock);

    // A daemon still at work on a message would write its result file after
    // the folder is gone: it ends first, shortly, as its channel has.
    if (under_way)
        wait_for_daemon_end(2000);
    if (last[0] == '\0')
        return;

    sleep_ms(100);
    // Deletion ends once the file is gone; other failures are retried for a
    // few seconds at most, so that the end of the program stays prompt.
    for (int attempt = 0; attempt < 60; ++attempt) {
        if (unlink(last) == 0 || errno == ENOENT || errno == ENOTDIR)
            break;
        sleep_ms(50);
    }
}

}  // namespace vandrel
