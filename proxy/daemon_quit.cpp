#include "proxy/daemon_quit.hpp"

#include "common/channel.hpp"
#include "platform/mutex_guard.hpp"
#include "platform/seqpacket.hpp"
#include "proxy/daemon_launch.hpp"
#include "proxy/exchange_files.hpp"

#include <span>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vandrel {

namespace {

// How long quit_daemon waits for message files being written.
constexpr auto writers_wait = std::chrono::seconds(2);

}  // namespace

void quit_daemon(std::span<ClassifyClient> channels)
{
    // Every channel says QUIT and ends before any waits: the daemon ends
    // only once the last of them has gone.
    for (ClassifyClient& client : channels) {
        MutexGuard hold(client.handover_lock);
        if (client.daemon_pipe >= 0) {
            seqpacket_send(client.daemon_pipe, request_quit);
            // Shutting the channel down ends the daemon's connection as a
            // close would, and also wakes the relay threads still waiting
            // for replies; the descriptor itself goes with the process, so
            // its number is never reused under them.
            shutdown(client.daemon_pipe, SHUT_RDWR);
        }
        client.quitting = true;
    }

    std::vector<std::string> last;
    bool under_way = false;
    // Message files begun before are waited for a moment: the folder's
    // removal, which comes after this, then finds them all.
    const timespec until = wait_deadline(writers_wait);
    for (ClassifyClient& client : channels) {
        MutexGuard hold(client.handover_lock);
        while (client.writers > 0
               && pthread_cond_timedwait(&client.writers_done, &client.handover_lock, &until)
                   == 0) {
        }
        under_way = under_way || client.in_flight > 0;
        if (!client.last_msg_path.empty())
            last.push_back(client.last_msg_path.str());
        client.last_msg_path.clear();
    }

    // A daemon still at work on a message would write its result file after
    // the folder is gone: it ends first, shortly, as its channels have. The
    // threads of those requests remove their own files once woken.
    if (under_way)
        wait_for_daemon_end(daemon_end_ms);
    // The names go at once, whoever still has the files open.
    for (const std::string& path : last)
        remove_message_file(path);
}

void quit_daemon(ClassifyClient* client)
{
    quit_daemon(std::span<ClassifyClient>(client, 1));
}

void quit_daemon()
{
    quit_daemon(daemon_channels.channels);
}

}  // namespace vandrel
