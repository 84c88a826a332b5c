#include "proxy/classify_client.hpp"

#include "common/channel.hpp"
#include "common/limits.hpp"
#include "platform/seqpacket.hpp"
#include "platform/write_all.hpp"
#include "proxy/daemon_launch.hpp"
#include "proxy/multiline.hpp"
#include "proxy/screen.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace vandrel {

// Plain data and statically initialised mutexes only: relay threads may
// still use them while the program ends, so nothing here has a destructor.
std::uint16_t run_number = 0;
std::uint16_t message_number = 1;
pthread_mutex_t counter_mutex = PTHREAD_MUTEX_INITIALIZER;
int daemon_pipe = -1;

namespace {

// One request and its reply at a time on the shared channel.
pthread_mutex_t exchange_lock = PTHREAD_MUTEX_INITIALIZER;

// Guards the hand-over of the temporary file names between the exchanges
// and quit_daemon. It is only ever held for file-name work and the writing
// of one message file, never across an exchange with the daemon.
pthread_mutex_t handover_lock = PTHREAD_MUTEX_INITIALIZER;
char last_msg_path[PATH_MAX];      // the message file kept after the last exchange
char pending_msg_path[PATH_MAX];   // the message file of the exchange under way
char pending_bog_path[PATH_MAX];   // and its result file
bool quitting = false;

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

// One request and its reply; the category the daemon gave, ERROR when it
// gave none.
Category exchange(const std::string& request, const std::string& stem,
                  const std::string& result_path, TaggedCopy* tagged)
{
    if (daemon_pipe < 0 || !seqpacket_send(daemon_pipe, request))
        return Category::ERROR;
    char reply[max_request];
    bool truncated = false;
    ssize_t n = seqpacket_recv(daemon_pipe, reply, sizeof reply, &truncated);
    if (n <= 0)
        return Category::ERROR;
    Category verdict = category_from_reply(std::string_view(reply, static_cast<std::size_t>(n)));
    log_verdict(verdict, stem);
    if (verdict == Category::ERROR)
        return Category::ERROR;
    if (!open_result_file(result_path, tagged))
        return Category::ERROR;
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
    return ".";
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

Category classify_message(std::string_view answer, TaggedCopy* tagged)
{
    *tagged = TaggedCopy{};

    std::string directory = temp_directory();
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
    Category result = Category::ERROR;

    pthread_mutex_lock(&exchange_lock);

    pthread_mutex_lock(&handover_lock);
    bool ending = quitting;
    bool created = false;
    bool written = false;
    if (!ending) {
        written = write_message_file(message_path, body, &created);
        copy_path(pending_msg_path, created ? message_path : std::string());
        copy_path(pending_bog_path, result_path);
    }
    pthread_mutex_unlock(&handover_lock);

    if (written) {
        // A result file of this name left by an earlier run would be taken
        // for this message's copy: the daemon never replaces one.
        unlink(result_path.c_str());
        result = exchange(request, stem, result_path, tagged);
    }
    unlink(result_path.c_str());

    pthread_mutex_lock(&handover_lock);
    pending_msg_path[0] = '\0';
    pending_bog_path[0] = '\0';
    if (quitting || ending) {
        // quit_daemon has run: nobody is left to remove this file later.
        if (created)
            unlink(message_path.c_str());
    } else {
        if (last_msg_path[0] != '\0')
            unlink(last_msg_path);
        copy_path(last_msg_path, message_path);
    }
    pthread_mutex_unlock(&handover_lock);

    pthread_mutex_unlock(&exchange_lock);
    if (result == Category::ERROR)
        *tagged = TaggedCopy{};
    return result;
}

void quit_daemon()
{
    if (daemon_pipe >= 0) {
        seqpacket_send(daemon_pipe, request_quit);
        // Shutting the channel down ends the daemon's connection as a close
        // would, and also wakes a relay thread still waiting for a reply;
        // the descriptor itself goes with the process, so its number is
        // never reused under that thread.
        shutdown(daemon_pipe, SHUT_RDWR);
    }

    char last[PATH_MAX];
    char pending_msg[PATH_MAX];
    char pending_bog[PATH_MAX];
    pthread_mutex_lock(&handover_lock);
    quitting = true;
    std::memcpy(last, last_msg_path, sizeof last);
    std::memcpy(pending_msg, pending_msg_path, sizeof pending_msg);
    std::memcpy(pending_bog, pending_bog_path, sizeof pending_bog);
    last_msg_path[0] = '\0';
    pthread_mutex_unlock(&handover_lock);

    if (pending_bog[0] != '\0')
        wait_for_daemon_end(2000);
    if (last[0] == '\0' && pending_msg[0] == '\0' && pending_bog[0] == '\0')
        return;

    sleep_ms(100);
    // Deletion ends once the file is gone; other failures are retried for a
    // few seconds at most, so that the end of the program stays prompt.
    const char* files[] = {last, pending_msg, pending_bog};
    for (const char* file : files) {
        if (file[0] == '\0')
            continue;
        for (int attempt = 0; attempt < 60; ++attempt) {
            if (unlink(file) == 0 || errno == ENOENT || errno == ENOTDIR)
                break;
            sleep_ms(50);
        }
    }
}

}  // namespace vandrel
