// Expiring old filed copies. By default every copy the daemon files stays
// for good; VANDREL_KEEP_DAYS=N keeps them N days. Copies the training
// ledger names (the user taught or corrected the classifier with them)
// always stay.
#pragma once

#include "daemon/folders.hpp"

#include <ctime>

namespace vandrel {

// The longest setting taken: a hundred years.
inline constexpr int retention_max_days = 36500;

struct RetentionCount {
    int removed = 0;
    int kept_for_training = 0;  // old enough, but named in the ledger
    int failed = 0;             // old enough, but could not be removed
};

// Removes the copies (regular files named *.msg) in Messages/ and its three
// category folders that were last changed more than `days` days before
// `now`, except those that Bogofilter/vandrel-trained names.
RetentionCount retention_sweep(const DaemonFolders& folders, int days, std::time_t now);

// When `days` (VANDREL_KEEP_DAYS, daemon_settings.hpp) asks for expiry,
// starts a detached thread that sweeps now and then once a day, logging
// each run with its counts (a failure to start it begins with `program`).
// Call after signals_block_exit.
void retention_start(const char* program, int days);

}  // namespace vandrel
