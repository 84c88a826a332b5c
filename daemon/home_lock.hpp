// One daemon per home, whatever environment each was started with: the
// daemon holding the lock file in the home's channel folder (see
// common/channel.hpp) is the home's daemon, for as long as it runs.
#pragma once

#include "platform/unique_fd.hpp"

#include <string>

namespace vandrel {

enum class HomeClaim {
    ours,              // *lock holds the home's lock
    served_elsewhere,  // another daemon holds it and serves the channel
    held_elsewhere,    // another daemon holds it and has not served the channel within the wait
    unlockable,        // the lock could not be had at all (the reason in *why)
};

// Takes the lock of the home `home_dir`. While another daemon holds it
// without serving the channel (it is starting, or ending), waits at most
// `wait_ms` for it to serve the channel or to let go.
HomeClaim claim_home(const std::string& home_dir, int wait_ms, UniqueFd* lock, std::string* why);

}  // namespace vandrel
