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
#include <charconv>
#include <fcntl.h>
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

struct Candidate {
    std::string path;  // below the home
    Category verdict;
};

std::string home_with_slash(std::string home)
{
    if (home.empty() || home.back() != '/')
        home += '/';
    return home;
}

std::optional<std::string> meta(sqlite3* db, const char* key)
{
    Statement read(db, "SELECT value FROM history_meta WHERE key = ?1");
    if (!read)
        return std::nullopt;
    read.bind(1, std::string_view(key));
    if (!read.step())
        return std::nullopt;
    return read.text(0);
}

bool set_meta(sqlite3* db, const char* key, std::string_view value)
{
    Statement write(db, "INSERT OR REPLACE INTO history_meta VALUES (?1, ?2)");
    if (!write)
        return false;
    write.bind(1, std::string_view(key));
    write.bind(2, value);
    write.step();
    return write.result() == SQLITE_DONE;
}

std::int64_t ns_of(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The copies to import, in the order of their paths, after `done` (the
// last one recorded).
std::vector<Candidate> candidates(const std::string& home, std::int64_t before,
                                  const std::string& done)
{
    std::vector<Candidate> found;
    for (const Folder& folder : folders) {
        std::string dir = home + std::string(folder.below_home);
        UniqueDir listing(opendir(dir.c_str()));
        if (!listing)
            continue;
        const int fd = dirfd(listing.get());
        while (const dirent* entry = readdir(listing.get())) {
            std::string_view name(entry->d_name);
            if (name.size() <= 4 || name.front() == '.' || !name.ends_with(".msg"))
                continue;
            struct stat info {};
            if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0
                || !S_ISREG(info.st_mode) || ns_of(info.st_mtim) >= before)
                continue;
            std::string path = std::string(folder.below_home) + std::string(name);
            if (path > done)
                found.push_back({std::move(path), folder.verdict});
        }
    }
    std::sort(found.begin(), found.end(),
              [](const Candidate& a, const Candidate& b) { return a.path < b.path; });
    return found;
}

// The sighting a filed copy stands for; false when it cannot be read.
bool read_copy(const std::string& home, const Candidate& candidate, Sighting* sighting)
{
    UniqueFd fd(open((home + candidate.path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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
        if (head.size() < header_read_limit + 1)
            head.append(piece.substr(0, header_read_limit + 1 - head.size()));
    }
    sighting->id = digest.hex();
    if (sighting->id.empty())
        return false;
    sighting->at = info.st_mtim.tv_sec;
    sighting->header = summarize_header(head);
    sighting->size = info.st_size;
    sighting->verdict = candidate.verdict;
    sighting->copy = candidate.path;
    return true;
}

}  // namespace

bool import_pending(sqlite3* db)
{
    return meta(db, "import_before").has_value() && !meta(db, "import_done").has_value();
}

ImportCount import_filed_copies(sqlite3* db, const std::string& home_folder,
                                const std::atomic<bool>* stop)
{
    ImportCount count;
    const std::string home = home_with_slash(home_folder);
    std::optional<std::string> before = meta(db, "import_before");
    if (!before || meta(db, "import_done")) {
        count.finished = true;
        return count;
    }
    // One importer per home: the lock goes with the descriptor.
    UniqueFd lock(open((home + "Messages").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock && flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        count.elsewhere = true;
        return count;
    }

    std::int64_t cut = 0;
    if (std::from_chars(before->data(), before->data() + before->size(), cut).ec != std::errc())
        return count;
    std::vector<Candidate> todo = candidates(home, cut, meta(db, "import_progress").value_or(""));
    SightingWriter writer(db);
    if (!writer.ready())
        return count;
    std::size_t next = 0;
    while (next < todo.size()) {
        if (stop && stop->load())
            return count;
        // The files are read outside the transaction: it holds the
        // database only while the batch is written.
        std::vector<Sighting> batch;
        std::size_t end = std::min(todo.size(), next + import_batch);
        for (; next < end; ++next) {
            Sighting sighting;
            if (read_copy(home, todo[next], &sighting))
                batch.push_back(std::move(sighting));
            else
                ++count.failed;
        }
        if (!execute(db, "BEGIN IMMEDIATE"))
            return count;
        bool written = true;
        for (const Sighting& sighting : batch)
            written = written && writer.record(sighting, nullptr);
        written = written && set_meta(db, "import_progress", todo[next - 1].path);
        if (!written || !execute(db, "COMMIT")) {
            execute(db, "ROLLBACK");
            return count;
        }
        count.imported += batch.size();
    }
    count.finished = set_meta(db, "import_done", "1");
    return count;
}

}  // namespace vandrel
