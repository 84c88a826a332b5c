// Reading the messages to learn from a path the user gives: a message
// file, an mbox file, a Maildir or a folder holding any of these.
#pragma once

#include "classifier/given_message.hpp"
#include "classifier/teach_report.hpp"

#include <string>
#include <vector>

namespace vandrel {

// Appends the messages `given` holds to `out`. A file that is no mail
// message is refused, a file that cannot be read fails, and a folder that
// gives no message at all fails too: each with its line in `report`.
// `given` must exist.
void read_messages(const std::string& given, std::vector<GivenMessage>* out, TeachReport* report);

// The regular files a folder holds, in a stable order: a Maildir's cur/
// and new/ only (not its index files), any other folder's files and
// folders, leaving out dot files and tmp/. Only regular files: a FIFO or
// a device would hold the reading up.
std::vector<std::string> files_in(const std::string& folder);

}  // namespace vandrel
