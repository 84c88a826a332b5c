// The proxy's private folder for the message and result files it shares
// with the daemon. Made new under the temporary directory at start-up, for
// this user alone, so nobody else can know, plant or read its files.
//
// The proxy holds a lock file in it for its whole run (see
// platform/file_lock.hpp), so that a later start can tell the folder of a
// proxy that was killed from one whose proxy still runs.
#pragma once

#include <string>

namespace vandrel {

// The lock file inside each exchange folder.
inline constexpr char exchange_lock_name[] = "ruvane.lock";

// Makes the folder (mode 0700, a fresh name "vandrel-XXXXXX") under
// `temp_dir`, made absolute, and takes its lock file; first removes the
// folders there that proxies of ours which no longer run have left (see
// remove_stale_exchange_folders). False with the reason in *error when the
// folder cannot be made.
bool make_exchange_folder(const std::string& temp_dir, std::string* error);

// Removes from the folder `temp_dir` the exchange folders of proxies that
// have gone, and nothing else: only entries named "vandrel-" and six
// letters or digits that are real folders (not links), owned by us, mode
// 0700, holding a lock file that nobody holds (taken by us while they are
// emptied). What they hold is removed by name, never followed. A folder
// without a lock file (an older version's, or anything else of that name)
// is left alone.
void remove_stale_exchange_folders(const std::string& temp_dir);

// The folder's full path; empty while there is none.
std::string exchange_folder();

// Exit handler: removes what is left in the folder and the folder itself.
void remove_exchange_folder();

}  // namespace vandrel
