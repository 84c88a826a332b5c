/*
 * Follows each message from its first bytes to its row in the history, and keeps one message from
 * being filed twice. history_start opens the store and publishes it through daemon_history. A
 * MessageFacts then takes the pieces, and finish looks the digest up; copy_wanted and wants_copy
 * answer from that and from copies_in_hand, the count shared by the messages in progress. settle
 * fixes the verdict and write stores it later, so the two must come in that order. Without a
 * history, or without a digest, a copy is wanted and no row is written.
 */
#include "daemon/history_record.hpp"

#include "daemon/folders.hpp"
#include "daemon/log.hpp"
#include "history/copy_import.hpp"
#include "history/display_text.hpp"
#include "platform/read_all.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

DaemonHistory* daemon_history = nullptr;

namespace {

// An account file holds a server and a user name: a few hundred bytes.
constexpr std::size_t longest_account_file = 1024;
constexpr std::size_t longest_account = 512;

// The history's statements run on these threads: SQLite and GMime want
// more than the daemon's small stacks.
constexpr std::size_t import_stack = std::max<std::size_t>(512 * 1024, thread_stack);

// The home, for the import thread; filled once before it starts.
char import_home[path_buffer];

// Opens a connection of its own instead of borrowing the writer's, and closes it on return. A
// failure is only logged: the daemon goes on serving with its own connection.
void import_thread(void*)
{
    HistoryDb store;
    std::string why;
    if (!open_history(import_home, &store, &why)) {
        log_printf("History: unable to record the copies filed before it began - %s", why.c_str());
        return;
    }
    const auto began = std::chrono::steady_clock::now();
    ImportCount count = import_filed_copies(store.db.get(), import_home);
    // Silent when the import is done elsewhere or finished with nothing to record; an unfinished
    // run is logged even at zero.
    if (count.elsewhere || (count.finished && count.imported + count.failed == 0))
        return;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    log_printf("History: recorded %zu filed copies (%zu unreadable) in %lld ms%s", count.imported,
               count.failed, static_cast<long long>(took.count()),
               count.finished ? "" : " - not finished: the rest follows at the next start");
}

// The time now, for a sighting.
std::int64_t now_seconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

bool history_start(const char* home, DaemonHistory* history)
{
    std::string why;
    if (!open_history(home, &history->store, &why)) {
        log_printf("History unavailable - %s: copies are filed without it", why.c_str());
        return false;
    }
    if (!history->store.network.empty())
        log_printf("History on a network file system (%s): it keeps a rollback journal, and the "
                   "review page may wait for the daemon's writes",
                   history->store.network.c_str());
    // The writer works on the connection that the store owns, so the store has to outlive it.
    history->writer.emplace(history->store.db.get());
    if (!history->writer->ready()) {
        // The error text belongs to the connection's latest call, so it is read before the writer
        // is torn down.
        log_printf("History unavailable - %s: copies are filed without it",
                   sqlite3_errmsg(history->store.db.get()));
        history->writer.reset();
        return false;
    }
    if (import_pending(history->store.db.get())) {
        std::string_view from(home);
        if (from.size() < sizeof import_home) {
            from.copy(import_home, from.size());
            import_home[from.size()] = '\0';
            // A thread that cannot start costs only the older copies' rows; the history is still
            // used for new messages.
            if (int rc = thread_start(import_thread, nullptr, true, nullptr, import_stack); rc != 0)
                log_printf("History: unable to start recording the copies filed before it "
                           "began - rc=%d",
                           rc);
        }
    }
    // Set last, so that a failure above leaves it null and the rest of the daemon runs without a
    // history. *history must stay alive as long as this points to it.
    daemon_history = history;
    return true;
}

std::string account_file_for(std::string_view message_path)
{
    constexpr std::string_view message_ending = ".msg";
    // "00100001.msg" gives "00100001.acct"; another ending gives an empty path, which read_account
    // takes as no account.
    if (!message_path.ends_with(message_ending))
        return {};
    message_path.remove_suffix(message_ending.size());
    return std::string(message_path) + ".acct";
}

std::optional<std::string> read_account(const std::string& account_path)
{
    if (account_path.empty())
        return std::nullopt;
    // O_NONBLOCK keeps the open from waiting for a writer should the name be a FIFO, and
    // O_NOFOLLOW refuses a link as the last component. Type and owner are then checked on the open
    // descriptor, so they describe the very file that is read.
    UniqueFd fd(open(account_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    static const uid_t own = geteuid();  // never changes while we run
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != own)
        return std::nullopt;
    char buffer[longest_account_file];
    // As long as it was looked at: one read, not a second to find the end.
    const auto wanted = static_cast<std::size_t>(
        std::min<long long>(static_cast<long long>(info.st_size), sizeof buffer));
    std::size_t length = read_all(fd.get(), std::span<char>(buffer, wanted));
    std::string_view text(buffer, length);
    // Without a newline, end is npos: the whole text is the server and the user stays empty.
    // "host:110\nann\n" gives "ann@host:110".
    std::size_t end = text.find('\n');
    std::string server = display_text(text.substr(0, end), longest_account);
    std::string user;
    if (end != std::string_view::npos) {
        text.remove_prefix(end + 1);
        user = display_text(text.substr(0, text.find('\n')), longest_account);
    }
    if (server.empty())
        return std::nullopt;
    return user.empty() ? server : user + "@" + server;
}

void MessageFacts::add(std::string_view piece)
{
    digest_.add(piece);
    seen_bytes_ += static_cast<std::int64_t>(piece.size());
    // The head stops at header_read_limit + 1 bytes, as in the second reading in finish. The test
    // also keeps the subtraction from wrapping below zero. Digest and size still take the whole
    // piece.
    if (head_.size() <= header_read_limit)
        head_.append(piece.substr(0, header_read_limit + 1 - head_.size()));
}

void MessageFacts::finish(const std::string& message_path, bool saw_whole_file)
{
    if (!daemon_history)
        return;
    if (saw_whole_file) {
        sighting_.id = digest_.hex();
        sighting_.size = seen_bytes_;
    } else {
        // The copy could not be made: the file is read once more for its
        // digest, as the copy filed the old way holds the same bytes.
        sighting_.id = digest_of_file(message_path.c_str());
        struct stat info {};
        if (stat(message_path.c_str(), &info) == 0)
            sighting_.size = info.st_size;
        // Pieces seen before the copying stopped may be in here already; they are dropped so that
        // the header is not doubled.
        head_.clear();
        UniqueFd fd(open(message_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd) {
            head_.resize(header_read_limit + 1);
            head_.resize(read_all(fd.get(), std::span<char>(head_.data(), head_.size())));
        }
    }
    // Without a digest the message cannot be looked up: usable_ stays false, so it is filed as
    // usual but gets no row.
    if (sighting_.id.empty())
        return;
    usable_ = true;
    sighting_.account = read_account(account_file_for(message_path));
    known_ = daemon_history->writer->lookup(sighting_.id);
    // Only a new row takes the header's fields: a message seen again keeps
    // those of its first sighting, and decoding them (GMime) would be the
    // dearest part of its row.
    if (known_ == Known::no || known_ == Known::unknown)
        sighting_.header = summarize_header(head_);
}

bool MessageFacts::copy_wanted() const
{
    if (!usable_ || !daemon_history)
        return true;
    return known_ != Known::with_copy && !daemon_history->copies_in_hand.contains(sighting_.id);
}

// The count changes only on the way from nothing to a copy or back, so staged to filed leaves it
// alone. Were two messages to hold one digest, the count would go 2, 1, 0. The entry is erased at
// 0 because copy_wanted tests only whether it is present.
void MessageFacts::hold(Holding what)
{
    if (!usable_ || !daemon_history)
        return;
    auto& in_hand = daemon_history->copies_in_hand;
    if (holding_ == Holding::nothing && what != Holding::nothing) {
        ++in_hand[sighting_.id];
    } else if (holding_ != Holding::nothing && what == Holding::nothing) {
        auto at = in_hand.find(sighting_.id);
        if (at != in_hand.end() && --at->second <= 0)
            in_hand.erase(at);
    }
    holding_ = what;
}

void MessageFacts::hold_copy()
{
    hold(Holding::staged);
}

bool MessageFacts::wants_copy() const
{
    // Its own staged copy must be asked about first: hold_copy has put this digest in
    // copies_in_hand, so copy_wanted alone would answer no.
    return holding_ == Holding::staged || copy_wanted();
}

void MessageFacts::let_go()
{
    // A copy already filed stays in hand here, until write has recorded it.
    if (holding_ == Holding::staged)
        hold(Holding::nothing);
}

MessageFacts::~MessageFacts()
{
    // Gives back whatever is still held; a count left behind would keep later copies of the same
    // message from being filed.
    hold(Holding::nothing);
}

void MessageFacts::settle(Category verdict, std::optional<double> spamicity,
                          const std::optional<std::string>& filed_as)
{
    if (!usable_ || !daemon_history)
        return;
    settled_ = true;
    sighting_.at = now_seconds();
    sighting_.verdict = verdict;
    sighting_.spamicity = spamicity;
    sighting_.copy.reset();
    // The path is kept relative to the home, which ends in '/': with "/opt/k/",
    // "/opt/k/Messages/SPAM/1.msg" becomes "Messages/SPAM/1.msg".
    const std::string_view home(daemon_folders.home_dir);
    if (filed_as && filed_as->starts_with(home))
        sighting_.copy = filed_as->substr(home.size());
    // A copy filed counts as in hand until its row says so.
    hold(filed_as ? Holding::filed : Holding::nothing);
}

void MessageFacts::write()
{
    if (!settled_ || !daemon_history)
        return;
    // Cleared before the attempt, so a row that fails is logged and not tried again by a second
    // call.
    settled_ = false;
    std::string why;
    if (!daemon_history->writer->record(sighting_, &why))
        log_printf("History: unable to record %s - %s", sighting_.id.c_str(), why.c_str());
    hold(Holding::nothing);
}

void write_sightings(std::vector<std::unique_ptr<MessageFacts>>* facts)
{
    // BEGIN IMMEDIATE takes the write lock at once rather than at the first row. If it fails, the
    // rows are still written, each on its own.
    const bool together = daemon_history && facts->size() > 1
        && execute(daemon_history->store.db.get(), "BEGIN IMMEDIATE");
    for (auto& one : *facts)
        one->write();
    if (together && !execute(daemon_history->store.db.get(), "COMMIT")) {
        log_printf("History: unable to record %zu sightings - %s", facts->size(),
                   sqlite3_errmsg(daemon_history->store.db.get()));
        // Ends the transaction that the failed COMMIT may have left open, so that the next round
        // can begin one.
        execute(daemon_history->store.db.get(), "ROLLBACK");
    }
    // Destroys the facts, which also releases what the unsettled ones still held.
    facts->clear();
}

}  // namespace vandrel
