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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

// The history the pipe server writes, with its statements. Lives on
// main's stack.
struct DaemonHistory {
    HistoryDb store;
    std::optional<SightingWriter> writer;
    // Copies of messages in hand, by digest: staged while a classifier
    // works, or filed with the row that says so not written yet. With
    // several messages in hand the same message may be at two classifiers
    // at once (two clients fetching one mailbox); it is filed once.
    std::map<std::string, int> copies_in_hand;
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
    MessageFacts() = default;
    MessageFacts(const MessageFacts&) = delete;
    MessageFacts& operator=(const MessageFacts&) = delete;
    ~MessageFacts();

    // Takes the next piece of the message file.
    void add(std::string_view piece);
    // Ends the gathering for the message file at `message_path`: its
    // digest (read from the file again when the pieces were not all of
    // it), header, size and account, and what the history holds of it.
    void finish(const std::string& message_path, bool saw_whole_file);

    // Whether a copy is to be staged now: not when the history holds one,
    // nor while another message in hand holds one of the same message.
    bool copy_wanted() const;
    // The copy it wanted was staged: it holds it from now on.
    void hold_copy();
    // Once its verdict is known: whether a copy is to be filed. Its own
    // staged copy is; without one, a copy is filed anew unless the history
    // or another message in hand holds one.
    bool wants_copy() const;

    // Settles the sighting: its verdict and the path of the copy filed now
    // (none when none was).
    void settle(Category verdict, std::optional<double> spamicity,
                const std::optional<std::string>& filed_as);
    // Writes a settled sighting to the history, once; logs a failure. The
    // server does it after its reply, so that no client waits for it.
    void write();
    // Lets go of a copy staged and never filed (its exchange ended without
    // a verdict).
    void let_go();

private:
    enum class Holding { nothing, staged, filed };
    void hold(Holding what);

    MessageDigest digest_;
    std::string head_;  // the first bytes, for the header block
    std::int64_t seen_bytes_ = 0;
    Sighting sighting_;
    Known known_ = Known::unknown;
    bool usable_ = false;   // a digest was taken and a history is open
    bool settled_ = false;  // a verdict is known and not written yet
    Holding holding_ = Holding::nothing;
};

// Writes the settled sightings of `facts` and empties it: in one
// transaction when there are several, so that a round that answered many
// messages writes the history once.
void write_sightings(std::vector<std::unique_ptr<MessageFacts>>* facts);

}  // namespace vandrel
