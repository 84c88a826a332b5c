// The files of one exchange with the daemon: the message file the proxy
// writes for it with the account file beside it, and the result file, the
// tagged copy, it reads back.
#pragma once

#include "platform/unique_fd.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel {

// The daemon's tagged copy of a message: its result file, open for reading
// (the name is already gone), and its size in bytes.
struct TaggedCopy {
    UniqueFd file;
    std::uint64_t size = 0;
};

// Makes the message file new (0600; never one that is there already, nor
// through a symbolic link) and writes into it the message `body` holds
// (the server's answer without its terminating line), unstuffed. False
// with the error number in *error when the file was not made whole; what
// was made of it is removed then, so that a full folder is not kept full
// by it for the next message.
bool write_message_file(const std::string& path, std::string_view body, int* error);

// The account file's text: the server as -r and -p name it
// ("pop.example.org:995", "[2001:db8::1]:110") on its first line, the user
// name the client logged in with, when known, on its second.
std::string account_text(std::string_view server, std::string_view user);

// The account file of a message file: "RRRNNNNN.acct" for "RRRNNNNN.msg".
std::string account_path_for(const std::string& message_path);

// Writes the account file new (0600), or none when `account` is empty;
// when one of that name may be there (`may_be_there`: left by an earlier
// message of the same name), it goes first, so that it never names the
// account of another message. A file that cannot be written whole is
// removed: the message is then only without its account.
void write_account_file(const std::string& path, std::string_view account, bool may_be_there);

// Removes a message file and the account file beside it.
void remove_message_file(const std::string& path);

// Opens the daemon's tagged copy at `path` into *tagged. Only a regular
// file of our own user counts: the daemon runs as ours, and in a shared
// temporary folder another user may have put something of that
// predictable name there first, which the daemon then does not replace;
// the open does not wait on a FIFO.
bool open_result_file(const std::string& path, TaggedCopy* tagged);

}  // namespace vandrel
