/*
 * Records the message copies found in a home's folders as sightings in the history database. The
 * work has two halves joined by the table import_todo: list_copies_to_import fills it with paths
 * below the home, and import_filed_copies works through it in batches, deleting each path in the
 * transaction that records its copy. An import cut short therefore resumes from the paths still
 * listed. Both halves use the same folder table, the first to know where to look, the second to
 * derive a verdict from a path.
 */
#include "history/copy_import.hpp"

#include "common/category.hpp"
#include "common/message_digest.hpp"
#include "history/header_summary.hpp"
#include "history/sighting.hpp"
#include "platform/read_all.hpp"
#include "platform/unique_dir.hpp"
#include "platform/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

namespace vandrel {

namespace {

struct Folder {
    std::string_view below_home;  // with its trailing '/'
    Category verdict;
};

constexpr Folder folders[] = {
    {"Messages/", Category::ERROR},
    {"Messages/NONSPAM/", Category::NONSPAM},
    {"Messages/SPAM/", Category::SPAM},
    {"Messages/UNSURE/", Category::UNSURE},
};

std::string home_with_slash(std::string home)
{
    if (home.empty() || home.back() != '/')
        home += '/';
    return home;
}

// The verdict of the folder a copy lies in (a path below the home).
Category folder_verdict(std::string_view path)
{
    // The slash is kept, so "Messages/SPAM/a.msg" gives "Messages/SPAM/", the form the table
    // holds. Without a slash npos + 1 wraps to 0, and the empty folder matches no entry.
    const std::string_view folder = path.substr(0, path.rfind('/') + 1);
    for (const Folder& known : folders)
        if (known.below_home == folder)
            return known.verdict;
    return Category::ERROR;
}

// The sighting a filed copy stands for; false when it cannot be read.
bool read_copy(const std::string& home, const std::string& path, Sighting* sighting)
{
    // O_NONBLOCK keeps the open from hanging should the path now be a FIFO; fstat then judges the
    // opened file itself, not the name.
    UniqueFd fd(open((home + path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    MessageDigest digest;
    std::string head;
    char buffer[16384];
    for (;;) {
        ssize_t n = read_some(fd.get(), buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        std::string_view piece(buffer, static_cast<std::size_t>(n));
        digest.add(piece);
        // The digest takes in the whole file, but the head stops one byte past the limit: that
        // byte lets header_block tell a message cut there from one that ends there.
        if (head.size() < header_read_limit + 1)
            head.append(piece.substr(0, header_read_limit + 1 - head.size()));
    }
    sighting->id = digest.hex();
    if (sighting->id.empty())
        return false;
    sighting->at = info.st_mtim.tv_sec;
    sighting->header = summarize_header(head);
    sighting->size = info.st_size;
    sighting->verdict = folder_verdict(path);
    sighting->copy = path;
    return true;
}

}  // namespace

bool list_copies_to_import(sqlite3* db, const std::string& home_folder, std::string* why)
{
    const std::string home = home_with_slash(home_folder);
    Statement add(db, "INSERT OR IGNORE INTO import_todo VALUES (?1)");
    if (!add) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    for (const Folder& folder : folders) {
        std::string dir = home + std::string(folder.below_home);
        UniqueDir listing(opendir(dir.c_str()));
        // A folder that cannot be opened is passed over; the listing still succeeds.
        if (!listing)
            continue;
        const int fd = dirfd(listing.get());
        while (const dirent* entry = readdir(listing.get())) {
            std::string_view name(entry->d_name);
            if (name.size() <= 4 || name.front() == '.' || !name.ends_with(".msg"))
                continue;
            struct stat info {};
            // Without following links, a symbolic link fails the regular-file test and is not
            // listed.
            if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0
                || !S_ISREG(info.st_mode))
                continue;
            const std::string path = std::string(folder.below_home) + std::string(name);
            add.reset();
            add.bind(1, std::string_view(path));
            add.step();
            // step() is true only for a row, so the success of an INSERT shows in result().
            if (add.result() != SQLITE_DONE) {
                *why = sqlite3_errmsg(db);
                return false;
            }
        }
    }
    return true;
}

bool import_pending(sqlite3* db)
{
    Statement any(db, "SELECT 1 FROM import_todo LIMIT 1");
    return any && any.step();
}

ImportCount import_filed_copies(sqlite3* db, const std::string& home_folder,
                                const std::atomic<bool>* stop)
{
    ImportCount count;
    const std::string home = home_with_slash(home_folder);
    if (!import_pending(db)) {
        count.finished = true;
        return count;
    }
    // One importer per home: the lock goes with the descriptor.
    UniqueFd lock(open((home + "Messages").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Only EWOULDBLOCK means that another importer holds the lock; on any other failure the import
    // goes on without it.
    if (lock && flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        count.elsewhere = true;
        return count;
    }

    std::vector<std::string> todo;
    {
        // Read out whole in a scope of its own, so that the SELECT is gone before the batches
        // delete from the same table.
        Statement listed(db, "SELECT path FROM import_todo ORDER BY path");
        while (listed && listed.step())
            todo.push_back(listed.text(0));
        if (!listed || !listed.ok())
            return count;
    }
    SightingWriter writer(db, Recorder::import);
    Statement done(db, "DELETE FROM import_todo WHERE path = ?1");
    if (!writer.ready() || !done)
        return count;
    std::size_t next = 0;
    while (next < todo.size()) {
        // Looked at between batches only: a batch once begun is still written, and finished stays
        // false.
        if (stop && stop->load())
            return count;
        // The files are read outside the transaction: it holds the
        // database only while the batch is written.
        const std::size_t first = next;
        std::vector<std::optional<Sighting>> batch;
        for (; next < todo.size() && next < first + import_batch; ++next) {
            Sighting sighting;
            batch.push_back(read_copy(home, todo[next], &sighting)
                                ? std::optional<Sighting>(std::move(sighting))
                                : std::nullopt);
        }
        if (!execute(db, "BEGIN IMMEDIATE"))
            return count;
        // Counted apart and added to the totals only after COMMIT, so a batch rolled back is not
        // reported.
        ImportCount added;
        bool written = true;
        for (std::size_t i = 0; written && i < batch.size(); ++i) {
            // When record() returns false, an empty reason means the history held the copy
            // already, and a filled one is an error that ends the batch. The string is new for
            // each copy, so no earlier reason lingers.
            std::string why;
            if (!batch[i])
                ++added.failed;
            else if (writer.record(*batch[i], &why))
                ++added.imported;
            else if (why.empty())
                ++added.held;
            else
                written = false;
            // Unreadable and held copies leave the list too, so they are not tried again.
            done.reset();
            done.bind(1, std::string_view(todo[first + i]));
            written = written && !done.step() && done.result() == SQLITE_DONE;
        }
        if (!written || !execute(db, "COMMIT")) {
            // Undoes the deletions along with the rows, which leaves the batch listed for a later
            // import.
            execute(db, "ROLLBACK");
            return count;
        }
        count.imported += added.imported;
        count.held += added.held;
        count.failed += added.failed;
    }
    count.finished = true;
    return count;
}

}  // namespace vandrel
