// Expiring old filed copies: the sweep itself, and the real daemon doing it
// at start when VANDREL_KEEP_DAYS asks for it.
#include "daemon/retention.hpp"

#include "tests/daemon/kessad_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace vandrel::test {
namespace {

using namespace std::chrono_literals;

constexpr std::time_t day = 24 * 60 * 60;
// Fixed, and handed to the sweep as its clock, so ages in the first two tests do not depend on
// when they run.
const std::time_t now = 1750000000;

// Writes a small message and then dates it back. The times must be set last, as writing the file
// would set its modification time to the present.
void write_copy(const std::string& path, std::time_t changed)
{
    write_file(path, "From: a@example.org\r\n\r\nhello\r\n");
    const timespec times[2] = {{changed, 0}, {changed, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Parents come before their subfolders because mkdir makes one level at a time. Results are
// ignored, so a folder that already exists is simply kept.
void make_layout(const std::string& home)
{
    for (const char* dir : {"Messages", "Messages/SPAM", "Messages/NONSPAM", "Messages/UNSURE",
                            "Bogofilter"})
        mkdir((home + "/" + dir).c_str(), 0700);
}

TEST(Retention, SweepRemovesOldCopiesButKeepsTaughtOnesAndEverythingElse)
{
    TempDir home;
    make_layout(home.path());
    DaemonFolders folders{};
    // The folders are worked out from the program's path alone; no kessad file is put there.
    ASSERT_TRUE(folders_from_program((home / "kessad").c_str(), "/", &folders));

    // Ten days kept: a copy changed eleven days ago goes, one of nine stays.
    write_copy(home / "Messages/SPAM/00100001.msg", now - 11 * day);
    write_copy(home / "Messages/NONSPAM/00100002.msg", now - 11 * day);
    write_copy(home / "Messages/UNSURE/00100003.msg", now - 9 * day);
    write_copy(home / "Messages/00100004.msg", now - 400 * day);  // an error's copy
    // This copy and the next are equally old, well past the limit, so only the ledger written
    // below can make their fates differ.
    write_copy(home / "Messages/NONSPAM/00100005.msg", now - 30 * day);
    write_copy(home / "Messages/SPAM/00100006.msg", now - 30 * day);
    // Not copies of the daemon's: other names, a link, a folder.
    write_copy(home / "Messages/SPAM/notes.txt", now - 400 * day);
    write_copy(home / "Messages/SPAM/.00100007.msg", now - 400 * day);
    write_copy(home / "elsewhere.msg", now - 400 * day);
    // The name fits a filed copy and the target is 400 days old, but neither the link nor the file
    // it points to may go.
    symlink((home / "elsewhere.msg").c_str(), (home / "Messages/SPAM/00100008.msg").c_str());
    mkdir((home / "Messages/SPAM/00100009.msg").c_str(), 0700);
    // Three ledger lines: one naming a taught copy, one with no path at all, and one whose first
    // field has 600 characters instead of 64. The last does not protect the copy it names.
    write_file(home / "Bogofilter/vandrel-trained",
               std::string(64, 'a') + " ham Messages/NONSPAM/00100005.msg\n" +
                   std::string(64, 'b') + " spam\n" + std::string(600, 'x') +
                   " spam Messages/SPAM/00100006.msg\n");

    RetentionCount count = retention_sweep(folders, 10, now);
    EXPECT_EQ(count.removed, 4);  // 01, 02, 04 and the over-long ledger line's 06
    EXPECT_EQ(count.kept_for_training, 1);
    EXPECT_EQ(count.failed, 0);
    // Comparing the whole listing shows both what went and what stayed. 00100004 lies in Messages
    // itself, which is not listed, so its removal shows only in the count of 4.
    EXPECT_EQ(entries(home / "Messages/SPAM"),
              (std::set<std::string>{".00100007.msg", "00100008.msg", "00100009.msg", "notes.txt"}));
    EXPECT_EQ(entries(home / "Messages/NONSPAM"), std::set<std::string>{"00100005.msg"});
    EXPECT_EQ(entries(home / "Messages/UNSURE"), std::set<std::string>{"00100003.msg"});
    EXPECT_TRUE(file_exists(home / "elsewhere.msg"));

    // Keeping every copy removes nothing, however old.
    write_copy(home / "Messages/SPAM/00100010.msg", now - 4000 * day);
    // Zero days means no limit; read as an age it would remove everything older than now.
    EXPECT_EQ(retention_sweep(folders, 0, now).removed, 0);
    EXPECT_TRUE(file_exists(home / "Messages/SPAM/00100010.msg"));
}

// The ledger as it stands after corrections: a copy moved away is no
// longer kept under its old name, nor is the copy of a forgotten lesson.
// A ledger that cannot be read keeps every copy, as nothing says which
// were taught.
TEST(Retention, SweepKeepsTheCopiesTheLedgerNamesNowAndAllWhenItCannotBeRead)
{
    TempDir home;
    make_layout(home.path());
    DaemonFolders folders{};
    ASSERT_TRUE(folders_from_program((home / "kessad").c_str(), "/", &folders));
    // Past the ten days for all four copies, so the ledger alone decides which stay.
    const std::time_t old = now - 30 * day;
    for (const char* copy : {"Messages/SPAM/00100001.msg", "Messages/NONSPAM/00100001.msg",
                             "Messages/SPAM/00100002.msg", "Messages/NONSPAM/00100003.msg"})
        write_copy(home / copy, old);
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), key = " key=" + std::string(64, 'd');
    // Read in order, later lines overrule earlier ones with the same first field. The a lines move
    // 00100001 from NONSPAM to SPAM, so only the SPAM copy is kept; b is taught and then
    // forgotten, which frees 00100002; c still stands. The key field after a path must not be
    // taken as part of it.
    write_file(home / "Bogofilter/vandrel-trained",
               a + " ham Messages/NONSPAM/00100001.msg" + key + "\n" +  //
                   a + " spam Messages/SPAM/00100001.msg from=Messages/NONSPAM/00100001.msg\n" +
                   b + " spam Messages/SPAM/00100002.msg\n" + b + " forgotten\n" +  //
                   c + " ham Messages/NONSPAM/00100003.msg" + key + "\n");

    RetentionCount count = retention_sweep(folders, 10, now);
    // The two removed are NONSPAM/00100001 and SPAM/00100002.
    EXPECT_EQ(count.removed, 2);
    EXPECT_EQ(count.kept_for_training, 2);
    EXPECT_EQ(entries(home / "Messages/SPAM"), std::set<std::string>{"00100001.msg"});
    EXPECT_EQ(entries(home / "Messages/NONSPAM"), std::set<std::string>{"00100003.msg"});

    // No ledger line names this old copy, so a sweep with a readable ledger would remove it; that
    // it survives below is due to the ledger alone.
    write_copy(home / "Messages/SPAM/00100004.msg", old);
    ASSERT_EQ(unlink((home / "Bogofilter/vandrel-trained").c_str()), 0);
    // A folder in the ledger's place cannot be read as a file, whatever rights the test runs with.
    ASSERT_EQ(mkdir((home / "Bogofilter/vandrel-trained").c_str(), 0700), 0);
    count = retention_sweep(folders, 10, now);
    EXPECT_EQ(count.removed, 0);
    EXPECT_TRUE(file_exists(home / "Messages/SPAM/00100004.msg"));
}

TEST(Retention, DaemonSweepsAtStartAndLogsTheRun)
{
    KessadHome k;
    make_layout(k.home());
    // The daemon goes by the real clock, so ages are counted from the present here. Eight and two
    // days lie at least a day from the limit of seven, so the time the test takes cannot tip
    // either over.
    const std::time_t today = std::time(nullptr);
    write_copy(k.home() + "/Messages/SPAM/00100001.msg", today - 8 * day);
    write_copy(k.home() + "/Messages/SPAM/00100002.msg", today - 2 * day);
    // The copies must be in place before this, since the sweep under test is the one at start.
    k.start({{"VANDREL_KEEP_DAYS", "7"}});
    EXPECT_TRUE(wait_until([&] { return k.log().find("Retention: ") != std::string::npos; }, 10s))
        << k.log();
    // The full wording is compared, counts included. The test writes no ledger, hence 0 kept for
    // training.
    EXPECT_NE(k.log().find("Retention: removed 1 filed copies older than 7 days; kept 0 named in "
                           "the training ledger; 0 could not be removed"),
              std::string::npos)
        << k.log();
    EXPECT_EQ(entries(k.home() + "/Messages/SPAM"), std::set<std::string>{"00100002.msg"});
}

TEST(Retention, DaemonKeepsEveryCopyWithoutOrWithAnUnusableSetting)
{
    for (const char* value : {"", "a week"}) {
        // A fresh home for each value, so one run's log and copies cannot affect the other's
        // checks.
        KessadHome k;
        make_layout(k.home());
        write_copy(k.home() + "/Messages/SPAM/00100001.msg", std::time(nullptr) - 4000 * day);
        k.start({{"VANDREL_KEEP_DAYS", std::string(value)}});
        auto fd = k.connect();  // the daemon is serving: start-up is over
        // Taken only after the connection succeeds; any earlier, a missing "Retention: " line
        // could just mean the daemon had not got that far.
        const std::string log = k.log();
        EXPECT_EQ(log.find("Retention: "), std::string::npos) << log;
        // Only a value with text in it is to be complained of; the comparison below also fails if
        // the complaint appears for the empty one.
        const bool unusable = *value != '\0';
        EXPECT_EQ(log.find(k.home() + "/kessad - VANDREL_KEEP_DAYS is no whole number of days up "
                                      "to 36500: every filed copy is kept") != std::string::npos,
                  unusable)
            << log;
        EXPECT_TRUE(file_exists(k.home() + "/Messages/SPAM/00100001.msg"));
    }
}

}  // namespace
}  // namespace vandrel::test
