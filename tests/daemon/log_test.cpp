/*
 * Tests the daemon's log through the file it leaves on disk: a test opens a log in its own
 * temporary folder, prints to it, reads the file back and compares the bytes. They cover the
 * layout of a line, the cut of long ones, appending, printing with no open log, several threads at
 * once, and commits held back on one thread. The log is shared by the whole process, so the
 * fixture closes it after a test and the next one starts with none open.
 */
#include "daemon/log.hpp"
#include "platform/thread.hpp"
#include "tests/support/sync_watch.hpp"
#include "tests/support/test_support.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vandrel {
namespace {

std::string hex4(unsigned value)
{
    char text[16];
    // Pads to at least four digits and lets longer values through: 1234 gives "04d2", 70000 gives
    // "11170".
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

long long file_size(const std::string& path)
{
    struct stat st {};
    // -2 is a size no file can have, so a failed stat cannot pass for an empty file.
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -2;
}

class Log : public testing::Test {
protected:
    // Runs even when an ASSERT ended the test early, and before dir is destroyed. Some tests get
    // here with the log already closed or never opened, so log_close has to accept that.
    void TearDown() override { log_close(); }
    test::TempDir dir;
    // Built from dir, so it must stay declared after it.
    std::string path = dir / "kessad.log";
};

TEST_F(Log, LineCarriesDateTimeAndIdsAndEndsWithCrLf)
{
    ASSERT_EQ(log_open(path.c_str()), LogOpen::created);
    // The %d sits in the argument, not in the format, and must reach the file as plain text.
    log_printf("NONSPAM: %s", "/tmp/100%d.msg");
    std::string text = test::read_file(path);
    std::smatch m;
    // The whole file has to match, so a second line or a stray byte fails too. The groups in m
    // point into text, which must outlive them.
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex(R"((\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d) \(([0-9a-f]{4,}):([0-9a-f]{4,})\) )"
                   R"(NONSPAM: /tmp/100%d\.msg\r\n)")))
        << text;
    EXPECT_EQ(m[7].str(), hex4(static_cast<unsigned>(getpid())));
    EXPECT_EQ(m[8].str(), hex4(static_cast<unsigned>(current_thread_id())));
    int day = std::stoi(m[1].str()), month = std::stoi(m[2].str()), hour = std::stoi(m[4].str());
    // Catches day and month swapped once the day is past 12: 25/06 written as 06/25 gives month
    // 25.
    EXPECT_TRUE(day >= 1 && day <= 31 && month >= 1 && month <= 12 && hour <= 23);

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Lines are cut after 4095 characters, prefix included; the CR LF follows.
TEST_F(Log, LinesAreCutAt4095Characters)
{
    ASSERT_EQ(log_open(path.c_str()), LogOpen::created);
    log_printf("%s", "");
    std::string prefix_line = test::read_file(path);
    ASSERT_GE(prefix_line.size(), 34u);  // "DD/MM/YYYY hh:mm:ss (pid:tid) " and CR LF
    ASSERT_EQ(prefix_line.substr(prefix_line.size() - 4), ") \r\n");
    // An empty text leaves just the prefix and CR LF, so the prefix is measured rather than
    // assumed; its length grows with the ids.
    const std::size_t prefix = prefix_line.size() - 2;

    for (std::size_t text : {4095 - prefix - 1, 4095 - prefix, 4095 - prefix + 1, std::size_t{9000}}) {
        std::size_t before = test::read_file(path).size();
        log_printf("%s", std::string(text, 'a').c_str());
        std::string line = test::read_file(path).substr(before);
        std::size_t want = std::min<std::size_t>(prefix + text, 4095);
        ASSERT_EQ(line.size(), want + 2) << "text of " << text;
        EXPECT_EQ(line.substr(want), "\r\n");
        EXPECT_EQ(line[want - 1], 'a');
    }
}

TEST_F(Log, AnExistingLogIsAppendedTo)
{
    test::write_file(path, "earlier line\r\n");
    ASSERT_EQ(log_open(path.c_str()), LogOpen::existed);
    log_printf("next");
    std::string text = test::read_file(path);
    // rfind from position 0 can match only at the start, so this asks whether the old line still
    // opens the file.
    EXPECT_EQ(text.rfind("earlier line\r\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 6), "next\r\n");
}

TEST_F(Log, NothingIsWrittenAfterTheLogIsClosed)
{
    ASSERT_EQ(log_open(path.c_str()), LogOpen::created);
    log_printf("before");
    log_close();
    log_printf("after");
    std::string text = test::read_file(path);
    EXPECT_NE(text.find("before\r\n"), std::string::npos);
    EXPECT_EQ(text.find("after"), std::string::npos);
}

TEST_F(Log, WithoutALogNothingHappens)
{
    // The parent folder does not exist; opening must fail and, as checked below, must not create
    // it.
    EXPECT_EQ(log_open((dir / "missing/kessad.log").c_str()), LogOpen::failed);
    log_printf("dropped");
    EXPECT_FALSE(test::file_exists(dir / "missing"));
}

TEST_F(Log, ThreadsWritingAtOnceGiveWholeLines)
{
    ASSERT_EQ(log_open(path.c_str()), LogOpen::created);
    constexpr int per_thread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own letter and length, 300 a's up to 450 d's, so a line torn or
            // mixed with another matches none of the pattern's alternatives.
            std::string text(300 + t * 50, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i)
                log_printf("%s", text.c_str());
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::string text = test::read_file(path);
    std::regex line(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \([0-9a-f]{4,}:[0-9a-f]{4,}\) (a{300}|b{350}|c{400}|d{450}))");
    int lines = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        ASSERT_TRUE(std::regex_match(text.substr(start, end - start), line));
        ++lines;
        start = end + 2;
    }
    // Four threads of 200 lines make 800; a lost line would leave the others well formed and show
    // only here.
    EXPECT_EQ(lines, 4 * per_thread);
}

// The pipe server's thread holds its commits: its lines are in the file at
// once, for every reader, in order with everyone else's, and the log's
// committer thread commits them; log_commit waits for that.
TEST_F(Log, HeldLinesAreWrittenAtOnceAndCommittedBeside)
{
    ASSERT_EQ(log_open(path.c_str()), LogOpen::created);
    // The hold applies to the calling thread, so it is set on a thread of its own and the test's
    // thread goes on committing at once.
    std::thread([&] {
        log_hold_commits_on_this_thread();
        for (int i = 0; i < 50; ++i) {
            log_printf("held %d", i);
            EXPECT_NE(test::read_file(path).find("held " + std::to_string(i) + "\r\n"),
                      std::string::npos);
        }
        log_commit();
        EXPECT_EQ(test::committed_size(path), file_size(path));
        // Left without a log_commit: the next line, from the other thread, must bring the
        // committed size up to the whole file, this line included.
        log_printf("last held");
    }).join();
    log_printf("from a thread that commits at once");
    EXPECT_EQ(test::committed_size(path), file_size(path));
    log_close();
    EXPECT_EQ(test::committed_size(path), file_size(path));

    std::string text = test::read_file(path);
    std::size_t at = 0;
    for (std::string line : {std::string("held 0"), std::string("held 49"), std::string("last held"),
                             std::string("from a thread that commits at once")}) {
        // Searching from the previous hit proves the order; the CR LF keeps "held 4" from standing
        // in for "held 49".
        std::size_t found = text.find(line + "\r\n", at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
}

}  // namespace
}  // namespace vandrel
