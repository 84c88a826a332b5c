/*
 * Deletes filed message copies older than a set number of days, about once a day, sparing those
 * the training ledger names. A thread of its own alternates a sweep with a day's sleep. Each sweep
 * reads the ledger afresh, then walks four folders with one cutoff and one shared count, which the
 * thread logs.
 */
#include "daemon/retention.hpp"

#include "common/training_ledger.hpp"
#include "daemon/log.hpp"
#include "platform/thread.hpp"
#include "platform/unique_dir.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace vandrel {

namespace {

constexpr std::time_t seconds_per_day = 24 * 60 * 60;
// Set before the thread starts, which then reads it without a lock.
int keep_days = 0;

// The copies the ledger names ("Messages/SPAM/00300012.msg"): those of the
// lessons it holds, where they lie now. nullopt when it cannot be read.
std::optional<std::set<std::string>> names_in_ledger(const DaemonFolders& folders)
{
    Ledger ledger;
    const std::string path =
        std::string(folders.wordlist_dir) + "/" + std::string(ledger_file_name);
    if (!read_ledger(path, &ledger)) {
        log_printf("Retention: cannot read the training ledger %s - rc=%d (%s): no copy is "
                   "removed",
                   path.c_str(), errno, std::strerror(errno));
        return std::nullopt;
    }
    std::set<std::string> names;
    for (const auto& [digest, lesson] : ledger.lessons())
        names.insert(lesson.copies.begin(), lesson.copies.end());
    // An empty set is a valid answer, meaning no copy is spared; only nullopt stops the sweep.
    return names;
}

bool looks_like_copy(std::string_view name)
{
    // The length test comes first, so front() never sees an empty name, and it refuses a bare
    // ".msg".
    return name.size() > 4 && name.front() != '.' && name.ends_with(".msg");
}

void sweep_folder(const char* dir, std::string_view below_home, const std::set<std::string>& kept,
                  std::time_t oldest, RetentionCount* count)
{
    UniqueDir folder(opendir(dir));
    if (!folder)
        return;
    const int fd = dirfd(folder.get());
    while (const dirent* entry = readdir(folder.get())) {
        const std::string_view name(entry->d_name);
        if (!looks_like_copy(name))
            continue;
        struct stat info {};
        // Links are not followed, and only regular files strictly older than the cutoff go on.
        if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)
            || info.st_mtime >= oldest)
            continue;
        // The ledger's names start at the home folder, so "Messages/SPAM/" and "00300012.msg" are
        // joined before the lookup.
        if (kept.count(std::string(below_home) + std::string(name)) != 0) {
            ++count->kept_for_training;
            continue;
        }
        if (unlinkat(fd, entry->d_name, 0) == 0)
            ++count->removed;
        else
            ++count->failed;
    }
}

void sleep_a_day()
{
    // The boot clock goes on while the machine sleeps: a day is a day.
    timespec day{seconds_per_day, 0};
    // An interrupted sleep leaves the remaining time in day, so the next call sleeps only the
    // rest.
    while (clock_nanosleep(CLOCK_BOOTTIME, 0, &day, &day) == EINTR) {
    }
}

void retention_thread(void*)
{
    for (;;) {
        const RetentionCount count = retention_sweep(daemon_folders, keep_days, std::time(nullptr));
        log_printf("Retention: removed %d filed copies older than %d days; kept %d named in the "
                   "training ledger; %d could not be removed",
                   count.removed, keep_days, count.kept_for_training, count.failed);
        sleep_a_day();
    }
}

}  // namespace

RetentionCount retention_sweep(const DaemonFolders& folders, int days, std::time_t now)
{
    RetentionCount count;
    if (days <= 0)
        return count;
    // Which copies were taught must be known before any goes.
    const std::optional<std::set<std::string>> taught = names_in_ledger(folders);
    if (!taught)
        return count;
    const std::set<std::string>& kept = *taught;
    // With 30 days the cutoff lies 2592000 seconds before now; a copy modified exactly then stays.
    const std::time_t oldest = now - static_cast<std::time_t>(days) * seconds_per_day;
    sweep_folder(folders.messages_dir, "Messages/", kept, oldest, &count);
    sweep_folder(folders.spam_dir, "Messages/SPAM/", kept, oldest, &count);
    sweep_folder(folders.nonspam_dir, "Messages/NONSPAM/", kept, oldest, &count);
    sweep_folder(folders.unsure_dir, "Messages/UNSURE/", kept, oldest, &count);
    return count;
}

void retention_start(const char* program, int days)
{
    // Zero or fewer days means copies are kept for good, so no thread is started.
    if (days <= 0)
        return;
    keep_days = days;
    if (int rc = thread_start(retention_thread, nullptr, true); rc != 0)
        log_printf("%s - unable to start the retention thread - rc=%d", program, rc);
}

}  // namespace vandrel
