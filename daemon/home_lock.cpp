/*
 * Decides whether this process may be the daemon of a home, by trying for a lock file in the
 * home's channel folder. While the lock is taken elsewhere, it alternates between the lock and a
 * probe of the channel until one of them settles the matter or the time is up.
 */
#include "daemon/home_lock.hpp"

#include "common/channel.hpp"
#include "platform/deadline.hpp"
#include "platform/file_lock.hpp"
#include "platform/seqpacket.hpp"
#include "platform/sleep.hpp"

#include <chrono>
#include <cstring>
#include <fcntl.h>

namespace vandrel {

namespace {

// How often a held lock and the channel are looked at again.
constexpr long retry_ms = 50;

}  // namespace

HomeClaim claim_home(const std::string& home_dir, int wait_ms, UniqueFd* lock, std::string* why)
{
    auto folder = channel_folder(home_dir, why, true);
    if (!folder)
        return HomeClaim::unlockable;
    const std::string channel = *folder + "/" + channel_file_name(home_dir);
    // The lock file is opened relative to this descriptor, so each retry uses the same folder.
    UniqueFd dir(open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        *why = *folder + ": " + std::strerror(errno);
        return HomeClaim::unlockable;
    }
    // Fixed once, before the loop, so the wait covers all tries together.
    const Deadline until = deadline_in(std::chrono::milliseconds(wait_ms));
    const std::string lock_name(daemon_lock_name);
    for (;;) {
        int error = 0;
        switch (lock_file_at(dir.get(), lock_name.c_str(), true, lock, &error)) {
        case LockAttempt::taken:
            return HomeClaim::ours;
        case LockAttempt::failed:
            *why = *folder + "/" + lock_name + ": " + std::strerror(error);
            return HomeClaim::unlockable;
        case LockAttempt::held_elsewhere:
            break;
        }
        // Asked before the time is checked, so even a wait of 0 tells a serving daemon from a
        // silent one.
        if (seqpacket_listener_alive(channel))
            return HomeClaim::served_elsewhere;
        if (ms_left(until) == 0)
            return HomeClaim::held_elsewhere;
        // The lock is tried again after each pause: with a wait of 120 ms, at about 0, 50, 100 and
        // 150 ms.
        sleep_ms(retry_ms);
    }
}

}  // namespace vandrel
