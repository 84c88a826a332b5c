#include "proxy/classify_client.hpp"

#include "common/channel.hpp"
#include "common/limits.hpp"
#include "platform/mutex_guard.hpp"
#include "proxy/exchange_folder.hpp"
#include "proxy/multiline.hpp"
#include "proxy/reply_turns.hpp"
#include "proxy/screen.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
#include <unistd.h>

namespace vandrel {

// Plain data and statically initialised mutexes only: relay threads may
// still use them while the program ends, so nothing here has a destructor.
std::uint16_t run_number = 0;
std::uint16_t message_number = 1;
bool message_names_repeat = false;
pthread_mutex_t counter_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit DaemonChannels daemon_channels;
static_assert(std::is_trivially_destructible_v<DaemonChannels>);

namespace {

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
    bool names_repeat = false;
    {
        MutexGuard hold(counter_mutex);
        stem = message_stem(run_number, message_number);
        names_repeat = message_names_repeat;
        message_number = static_cast<std::uint16_t>(message_number + 1);
        if (message_number == 0)
            message_names_repeat = true;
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
        // A result file of this name left by an earlier message would be
        // taken for this message's copy (the daemon never replaces one), an
        // account file would name another's account: once names repeat,
        // they go first.
        if (written) {
            if (names_repeat)
                unlink(result_path.c_str());
            write_account_file(account_path_for(message_path), account, names_repeat);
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

ClassifyClient* least_used_channel(std::span<ClassifyClient> channels)
{
    ClassifyClient* least = &channels.front();
    int fewest = least->users.load(std::memory_order_relaxed);
    for (ClassifyClient& channel : channels.subspan(1)) {
        const int users = channel.users.load(std::memory_order_relaxed);
        if (users < fewest) {
            least = &channel;
            fewest = users;
        }
    }
    return least;
}

Category classify_message(std::span<ClassifyClient> channels, std::string_view answer,
                          std::string_view account, TaggedCopy* tagged)
{
    ClassifyClient* channel = least_used_channel(channels);
    channel->users.fetch_add(1, std::memory_order_relaxed);
    const Category verdict = classify_message(channel, answer, account, tagged);
    channel->users.fetch_sub(1, std::memory_order_relaxed);
    return verdict;
}

Category classify_message(std::string_view answer, std::string_view account, TaggedCopy* tagged)
{
    return classify_message(daemon_channels.channels, answer, account, tagged);
}

}  // namespace vandrel
