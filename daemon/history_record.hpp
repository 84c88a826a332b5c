// The daemon's part of the verdict history: what it learns of a message
// while the classifier works, and the row it writes once the verdict is
// known. One copy per message: a message the history holds a copy of is
// classified again but not filed again.
#pragma once

#include "common/category.hpp"
#include "common/message_digest.hpp"
#include "daemon/file_copy.hpp"
#include "history/header_summary.hpp"
#include "history/history_db.hpp"
#include "history/sighting.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vandrel {

// The history the pipe server writes, with its statements. Lives on
// main's stack.
struct DaemonHistory {
    HistoryDb store;
    std::optional<SightingWriter> writer;
    // Messages whose copy was filed and whose row is not written yet: with
    // several messages in hand, the same message may be settled again
    // before its row is there to say it has a copy.
    std::set<std::string> filed_unrecorded;
};

// Set by start-up; null when there is no history (the daemon then files
// every copy as it did before there was one). A plain pointer: exit()
// destroys nothing while the server still writes.
extern DaemonHistory* daemon_history;

// Opens the history of `home` into *history (logging why when it cannot,
// and what a home on a network file system gets) and, when copies filed
// before the history began are missing from it, starts a detached thread
// that records them. True when there is a history to write.
bool history_start(const char* home, DaemonHistory* history);

// The name of the file beside a message file that names the account it
// came from: "RRRNNNNN.acct" for "RRRNNNNN.msg"; empty for a message file
// of another name.
std::string account_file_for(std::string_view message_path);

// The account an account file names: its first line the server as the
// proxy was told it ("host:port"), its second the user name the client
// logged in with; "user@host:port", or the server alone without a user.
// None when there is no such file of our own user, or it is empty.
std::optional<std::string> read_account(const std::string& account_path);

// What is gathered of one message while its copy is made.
class MessageFacts {
public:
    // Takes the next piece of the message file.
    void add(std::string_view piece);
    // Ends the gathering for the message file at `message_path`: its
    // digest (read from the file again when the pieces were not all of
    // it), header, size and account.
    void finish(const std::string& message_path, bool saw_whole_file);
    // Once its verdict is known: whether a copy is to be filed, not when
    // the history holds one (or one was filed for it, its row still to be
    // written).
    bool wants_copy();

    // Settles the sighting: its verdict and the path of the copy filed now
    // (none when none was), which counts as the message's copy from now on.
    void settle(Category verdict, std::optional<double> spamicity,
                const std::optional<std::string>& filed_as);
    // Writes a settled sighting to the history, once; logs a failure. The
    // server does it after its reply, so that no client waits for it.
    void write();

private:
    MessageDigest digest_;
    std::string head_;  // the first bytes, for the header block
    std::int64_t seen_bytes_ = 0;
    Sighting sighting_;
    Known known_ = Known::unknown;
    bool usable_ = false;     // a digest was taken and a history is open
    bool settled_ = false;    // a verdict is known and not written yet
    bool filed_now_ = false;  // its copy was filed this time
};

}  // namespace vandrel
