#include "proxy/daemon_quit.hpp"

#include "common/channel.hpp"
#include "platform/mutex_guard.hpp"
#include "platform/seqpacket.hpp"
#include "proxy/daemon_launch.hpp"
#include "proxy/exchange_files.hpp"

#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace vandrel {

namespace {

// How long quit_daemon waits for message files being written.
constexpr auto writers_wait = std::chrono::seconds(2);

}  // namespace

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
    // The names go at once, whoever still has the files open.
    if (!last.empty())
        remove_message_file(last);
}

void quit_daemon()
{
    quit_daemon(&daemon_client);
}

}  // namespace vandrel
