// The proxy's private folder for the message and result files it shares
// with the daemon. Made new under the temporary directory at start-up, for
// this user alone, so nobody else can know, plant or read its files.
#pragma once

#include <string>

namespace vandrel {

// Makes the folder (mode 0700, a fresh name) under `temp_dir`, made
// absolute. False with the reason in *error when it cannot be made.
bool make_exchange_folder(const std::string& temp_dir, std::string* error);

// The folder's full path; empty while there is none.
std::string exchange_folder();

// Exit handler: removes what is left in the folder and the folder itself.
void remove_exchange_folder();

}  // namespace vandrel
