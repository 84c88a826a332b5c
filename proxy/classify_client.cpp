#include "proxy/classify_client.hpp"

#include "common/channel.hpp"
#include "common/limits.hpp"
#include "platform/mutex_guard.hpp"
#include "platform/seqpacket.hpp"
#include "platform/sleep.hpp"
#include "platform/write_all.hpp"
#include "proxy/daemon_launch.hpp"
#include "proxy/exchange_folder.hpp"
#include "proxy/multiline.hpp"
#include "proxy/relay_limits.hpp"
#include "proxy/screen.hpp"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace vandrel {

// Plain data and statically initialised mutexes only: relay threads may
// still use them while the program ends, so nothing here has a destructor.
std::uint16_t run_number = 0;
std::uint16_t message_number = 1;
pthread_mutex_t counter_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit ClassifyClient daemon_client;
static_assert(std::is_trivially_destructible_v<ClassifyClient>);

namespace {

// Restarts of a daemon that ended or stopped answering: after this many in
// a row that failed, the next try waits for retry_pause; they go on under
// exchange_lock, so no two at once.
constexpr int quick_restarts = 3;
constexpr auto retry_pause = std::chrono::seconds(30);
// A daemon started again has this long to open its channel: the message
// waiting for it is not held up much longer.
constexpr long restart_channel_ms = 10000;
// How long a daemon may take to end once it has been killed or told QUIT
// while it was writing a result file: it must not write into the folder
// after we removed it.
constexpr int daemon_end_ms = 2000;
// quit_daemon's removal of the last files: a first pause for the daemon to
// let go of them, then tries this far apart, a few seconds in all.
constexpr long removal_pause_ms = 100;
constexpr long removal_retry_ms = 50;
constexpr int removal_tries = 60;
// How long quit_daemon waits for message files being written.
constexpr auto writers_wait = std::chrono::seconds(2);

// The message file is written in pieces of this size.
constexpr std::size_t file_piece = 64 * 1024;

// Makes the message file new (never one that is there already, nor through
// a symbolic link) and writes the message into it, unstuffed. False with the
// error number in *error when the file was not made whole; what was made of
// it is removed then, so that a full folder is not kept full by it for the
// next message.
bool write_message_file(const std::string& path, std::string_view body, int* error)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        *error = errno;
        return false;
    }
    bool ok = unstuff(body, file_piece, [&](std::string_view piece) {
        if (write_all(fd.get(), piece))
            return true;
        *error = errno;
        return false;
    });
    if (close(fd.release()) != 0 && ok) {
        *error = errno;
        ok = false;
    }
    if (!ok)
        unlink(path.c_str());
    return ok;
}

// Removes a message file and the account file beside it.
void remove_message_file(const std::string& path)
{
    unlink(path.c_str());
    unlink(account_path_for(path).c_str());
}

// Writes the account file new (0600), or none when `account` is empty; one
// of that name left by an earlier run goes first, so that it never names
// the account of another message. A file that cannot be written whole is
// removed: the message is then only without its account.
void write_account_file(const std::string& path, std::string_view account)
{
    unlink(path.c_str());
    if (account.empty())
        return;
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return;
    bool ok = write_all(fd.get(), account);
    if (close(fd.release()) != 0 || !ok)
        unlink(path.c_str());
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
        screen_log(log_region, colour::light_red, "Msg:%s is SPAM", stem.c_str());
        break;
    case Category::NONSPAM:
        screen_log(log_region, colour::light_green, "Msg:%s is NONSPAM", stem.c_str());
        break;
    case Category::UNSURE:
        screen_log(log_region, colour::magenta, "Msg:%s is UNSURE", stem.c_str());
        break;
    case Category::ERROR:
        screen_log(log_region, colour::red, "Msg:%s is ERROR\n", stem.c_str());
        break;
    }
}

// How long the daemon may take over a message: the limit's base and a
// second more for every MiB, as the classifier's own time grows with the
// size.
long reply_bound_ms(std::size_t message_size)
{
    return relay_limits().reply_ms + static_cast<long>(message_size >> 20) * 1000;
}

// Puts a new channel (none when empty) in place of the old one, which is
// closed; requests sent on the old one get no reply any more. Under
// handover_lock, so that quit_daemon never sends on a closed descriptor.
// The client keeps a plain number: see ClassifyClient.
void replace_channel(ClassifyClient* client, UniqueFd channel)
{
    assert(mutex_held(client->exchange_lock));  // it guards the generation
    ++client->channel_generation;
    UniqueFd old;
    MutexGuard hold(client->handover_lock);
    old.reset(client->daemon_pipe);
    client->daemon_pipe = client->quitting ? -1 : channel.release();
}

// Ends a daemon that no longer answers: the one behind our channel (it runs
// as our user, the channel checked that) or the one we started.
void stop_stuck_daemon(const ClassifyClient& client)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    pid_t pid = -1;
    if (client.daemon_pipe >= 0
        && getsockopt(client.daemon_pipe, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0
        && peer.uid == geteuid())
        pid = peer.pid;
    if (pid <= 0)
        pid = daemon_pid;
    if (pid > 0)
        kill(pid, SIGKILL);
    wait_for_daemon_end(daemon_end_ms);
}

bool is_quitting(ClassifyClient* client)
{
    MutexGuard hold(client->handover_lock);
    return client->quitting;
}

// Starts a daemon again and opens its channel, bounded; false when the
// daemon cannot be had now (a later message tries again).
bool restart_daemon(ClassifyClient* client, const char* why)
{
    assert(mutex_held(client->exchange_lock));  // it guards the restart counts
    if (is_quitting(client))
        return false;  // the channel was ended by the proxy's own end
    const auto now = std::chrono::steady_clock::now();
    if (client->failed_restarts >= quick_restarts && now - client->last_restart < retry_pause)
        return false;
    client->last_restart = now;
    screen_log(log_region, colour::red, "(!) kessad %s: starting it again", why);
    int error = 0;
    UniqueFd channel;
    if (start_daemon(&error) < 0
        || open_daemon_channel(&channel, &error, restart_channel_ms) != DaemonChannel::open) {
        ++client->failed_restarts;
        screen_log(log_region, colour::red, "(!) Unable to start kessad again rc = %d (try %d)",
                   error, client->failed_restarts);
        replace_channel(client, UniqueFd());
        return false;
    }
    client->failed_restarts = 0;
    replace_channel(client, std::move(channel));
    return true;
}

// What came back for a request whose turn has come.
struct Reply {
    bool in_time = false;  // something came, or the channel ended, within the bound
    ssize_t length = 0;    // the reply's length; 0 or less: the channel ended
    char text[max_request];
};

// Waits for the next reply on `channel`, bounded. Runs without any lock:
// meanwhile other connections send their requests.
void read_reply(int channel, std::size_t message_size, Reply* reply)
{
    pollfd reply_ready{channel, POLLIN, 0};
    int ready;
    do {
        ready = poll(&reply_ready, 1, static_cast<int>(reply_bound_ms(message_size)));
    } while (ready < 0 && errno == EINTR);
    reply->in_time = ready != 0;
    if (!reply->in_time)
        return;
    bool truncated = false;
    reply->length = seqpacket_recv(channel, reply->text, sizeof reply->text, &truncated);
}

// One request, sent under exchange_lock (held on entry and on return), and
// its reply, read when its turn comes: the category the daemon gave, none
// when it gave no reply. A daemon whose channel has ended is started again
// for the next message, once however many requests were waiting; one that
// takes too long is ended and started again.
std::optional<Category> exchange_with_daemon(ClassifyClient* client, const std::string& request,
                                             std::size_t message_size)
{
    assert(mutex_held(client->exchange_lock));  // the sending and the tickets
    while (client->next_ticket - client->serving >= max_requests_out)
        pthread_cond_wait(&client->room_to_send, &client->exchange_lock);
    if (client->daemon_pipe < 0 && (client->reading || !restart_daemon(client, "is not running")))
        return std::nullopt;
    if (!seqpacket_send(client->daemon_pipe, request)) {
        // The one reading, if any, finds the end as well and starts it anew.
        if (!client->reading)
            restart_daemon(client, "has ended");
        return std::nullopt;
    }
    const std::uint64_t ticket = client->next_ticket++;
    const std::uint64_t generation = client->channel_generation;
    while (client->serving != ticket)
        pthread_cond_wait(&client->turn_changed[ticket % turn_slots], &client->exchange_lock);

    std::optional<Category> verdict;
    // A channel put in place since the request was sent never answers it.
    if (generation == client->channel_generation) {
        client->reading = true;
        const int channel = client->daemon_pipe;
        Reply reply;
        // Let go for the read alone: the lock is back before anything below
        // (and the caller's guard) relies on it.
        pthread_mutex_unlock(&client->exchange_lock);
        read_reply(channel, message_size, &reply);
        pthread_mutex_lock(&client->exchange_lock);
        client->reading = false;
        if (!reply.in_time) {
            stop_stuck_daemon(*client);
            restart_daemon(client, "did not answer in time");
        } else if (reply.length <= 0) {
            restart_daemon(client, "has ended");
        } else {
            verdict = category_from_reply(
                std::string_view(reply.text, static_cast<std::size_t>(reply.length)));
        }
    }
    ++client->serving;
    pthread_cond_broadcast(&client->turn_changed[client->serving % turn_slots]);
    // Every waiter looks again: one woken sender may leave without a
    // ticket (no daemon, a failed send) and would pass no wake-up on.
    pthread_cond_broadcast(&client->room_to_send);
    return verdict;
}

}  // namespace

void counter_mutex_close()
{
    // Taken and never given back: no guard, on purpose.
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
    std::string request =
        file_request(temp_file_path(folder, stem, ".msg"), temp_file_path(folder, stem, ".bog"));
    if (request.size() > max_request)
        return "its path is too long";
    return {};
}

std::string account_text(std::string_view server, std::string_view user)
{
    if (server.empty())
        return {};
    std::string text(server);
    text += '\n';
    if (!user.empty()) {
        text += user;
        text += '\n';
    }
    return text;
}

std::string account_path_for(const std::string& message_path)
{
    constexpr std::string_view ending = ".msg";
    if (!std::string_view(message_path).ends_with(ending))
        return message_path + ".acct";
    return message_path.substr(0, message_path.size() - ending.size()) + ".acct";
}

Category classify_message(ClassifyClient* client, std::string_view answer, TaggedCopy* tagged)
{
    return classify_message(client, answer, {}, tagged);
}

Category classify_message(ClassifyClient* client, std::string_view answer, std::string_view account,
                          TaggedCopy* tagged)
{
    *tagged = TaggedCopy{};

    std::string directory = exchange_folder();
    if (directory.empty())
        return Category::ERROR;
    std::string stem;
    {
        MutexGuard hold(counter_mutex);
        stem = message_stem(run_number, message_number);
        message_number = static_cast<std::uint16_t>(message_number + 1);
    }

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
    bool ending = false;
    {
        MutexGuard hold(client->handover_lock);
        ending = client->quitting;
        if (!ending)
            ++client->writers;
    }
    bool written = false;
    if (!ending) {
        int error = 0;
        written = write_message_file(message_path, body, &error);
        // A result file of this name left by an earlier run would be taken
        // for this message's copy: the daemon never replaces one.
        if (written) {
            unlink(result_path.c_str());
            write_account_file(account_path_for(message_path), account);
        }
        {
            MutexGuard hold(client->handover_lock);
            --client->writers;
            pthread_cond_broadcast(&client->writers_done);
        }
        if (!written)
            screen_log(log_region, colour::red,
                       "(!) Message file %s.msg could not be written (%s): passed on unclassified",
                       stem.c_str(), std::strerror(error));
    }

    // Under exchange_lock only while the request is sent and while its
    // reply is waited for in turn; the reading itself goes without it.
    std::optional<Category> reply;
    if (written) {
        MutexGuard one_sender(client->exchange_lock);
        {
            MutexGuard hold(client->handover_lock);
            ending = client->quitting;
            if (!ending)
                ++client->in_flight;
        }
        if (!ending) {
            reply = exchange_with_daemon(client, request, body.size());
            MutexGuard hold(client->handover_lock);
            --client->in_flight;
        }
    }

    Category result = Category::ERROR;
    if (reply) {
        log_verdict(*reply, stem);
        if (*reply != Category::ERROR && open_result_file(result_path, tagged))
            result = *reply;
    }
    unlink(result_path.c_str());

    if (written) {
        MutexGuard hold(client->handover_lock);
        if (client->quitting) {
            // quit_daemon has run: nobody is left to remove this file later.
            remove_message_file(message_path);
        } else {
            if (!client->last_msg_path.empty() && client->last_msg_path.str() != message_path)
                remove_message_file(client->last_msg_path.str());
            client->last_msg_path.assign(message_path);
        }
    }
    if (result == Category::ERROR)
        *tagged = TaggedCopy{};
    return result;
}

Category classify_message(std::string_view answer, std::string_view account, TaggedCopy* tagged)
{
    return classify_message(&daemon_client, answer, account, tagged);
}

void quit_daemon(ClassifyClient* client)
{
    std::string last;
    bool under_way = false;
    {
        MutexGuard hold(client->handover_lock);
        if (client->daemon_pipe >= 0) {
            seqpacket_send(client->daemon_pipe, request_quit);
            // Shutting the channel down ends the daemon's connection as a
            // close would, and also wakes the relay threads still waiting
            // for replies; the descriptor itself goes with the process, so
            // its number is never reused under them.
            shutdown(client->daemon_pipe, SHUT_RDWR);
        }
        client->quitting = true;
        // Message files begun before are waited for a moment: the folder's
        // removal, which comes after this, then finds them all.
        const timespec until = wait_deadline(writers_wait);
        while (client->writers > 0
               && pthread_cond_timedwait(&client->writers_done, &client->handover_lock, &until)
                   == 0) {
        }
        under_way = client->in_flight > 0;
        last = client->last_msg_path.str();
        client->last_msg_path.clear();
    }

    // A daemon still at work on a message would write its result file after
    // the folder is gone: it ends first, shortly, as its channel has. The
    // threads of those requests remove their own files once woken.
    if (under_way)
        wait_for_daemon_end(daemon_end_ms);
    if (last.empty())
        return;

    sleep_ms(removal_pause_ms);
    // Deletion ends once the file is gone; other failures are retried for a
    // few seconds at most, so that the end of the program stays prompt.
    for (int attempt = 0; attempt < removal_tries; ++attempt) {
        if (unlink(last.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR)
            break;
        sleep_ms(removal_retry_ms);
    }
    unlink(account_path_for(last).c_str());
}

void quit_daemon()
{
    quit_daemon(&daemon_client);
}

}  // namespace vandrel
