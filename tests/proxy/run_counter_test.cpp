/*
 * Calls take_run_number against real files in temporary folders and checks both the number
 * returned and the bytes left behind. The entry keeps the next number in its first two bytes, low
 * byte first, so a call returns what is stored and writes back one more. The fixture points
 * XDG_CONFIG_HOME into its own temporary folder, which gives each test a missing entry to start
 * from. The last test takes numbers from several processes at once.
 */
#include "proxy/run_counter.hpp"

#include "platform/profile_store.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vandrel {
namespace {

using test::ScopedEnv;

// Keeps only the permission bits, so the result compares directly with 0600; -1 matches no mode
// when stat fails.
int mode_of(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<int>(info.st_mode & 07777);
}

class RunCounter : public ::testing::Test {
protected:
    std::string folder() const { return dir / "config" + "/Vandrel"; }
    std::string entry() const { return folder() + "/ProxyData"; }
    void store(const std::string& bytes)
    {
        std::filesystem::create_directories(folder());
        test::write_file(entry(), bytes);
    }

    // Must stay declared before config, whose initialiser uses its path.
    test::TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
};

TEST_F(RunCounter, FirstRunCreatesTheEntryPrivately)
{
    EXPECT_EQ(take_run_number(), 1);
    // The length is given because the bytes contain zeros: without it the string would end after
    // \x02.
    EXPECT_EQ(test::read_file(entry()), std::string("\x02\x00\x01\x00", 4));
    EXPECT_EQ(mode_of(entry()), 0600);
    EXPECT_EQ(mode_of(folder()), 0700);
    EXPECT_EQ(mode_of(dir / "config"), 0700);
    EXPECT_EQ(take_run_number(), 2);
    EXPECT_EQ(test::read_file(entry()), std::string("\x03\x00\x01\x00", 4));
}

TEST_F(RunCounter, StoredBytesGiveTheRunAndTheNextNumber)
{
    // ff ff is 65535 and wraps to 00 00, and a stored 0 is handed out as it is. An entry not
    // exactly four bytes long counts as missing: run 1, then 2 stored.
    const struct {
        const char* name;
        std::string before;
        int run;
        std::string after;
    } cases[] = {
        {"wrap", std::string("\xff\xff\x01\x00", 4), 65535, std::string("\x00\x00\x01\x00", 4)},
        {"zero", std::string("\x00\x00\x01\x00", 4), 0, std::string("\x01\x00\x01\x00", 4)},
        {"bytes 2-3 ignored", std::string("\x34\x12\xff\xff", 4), 0x1234,
         std::string("\x35\x12\x01\x00", 4)},
        {"too short", std::string("\x05\x00\x01", 3), 1, std::string("\x02\x00\x01\x00", 4)},
        {"too long", std::string("\x05\x00\x01\x00\x00", 5), 1, std::string("\x02\x00\x01\x00", 4)},
        {"empty", std::string(), 1, std::string("\x02\x00\x01\x00", 4)},
    };
    for (const auto& c : cases) {
        store(c.before);
        EXPECT_EQ(take_run_number(), c.run) << c.name;
        EXPECT_EQ(test::read_file(entry()), c.after) << c.name;
    }
}

TEST_F(RunCounter, AnEntryThatCannotBeReadCountsAsMissing)
{
    std::filesystem::create_directories(entry());  // a folder where the file belongs
    EXPECT_EQ(take_run_number(), 1);
}

TEST_F(RunCounter, WithoutXdgConfigHomeTheHomeFolderIsUsed)
{
    // A fresh home each round makes every value start again at 1.
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/path"}) {
        test::TempDir home;
        ScopedEnv no_xdg("XDG_CONFIG_HOME", xdg);
        ScopedEnv home_env("HOME", home.path().c_str());
        EXPECT_EQ(take_run_number(), 1);
        EXPECT_EQ(test::read_file(home / ".config/Vandrel/ProxyData"),
                  std::string("\x02\x00\x01\x00", 4));
    }
}

// Proxies started at the same moment must not share a run number, since it
// names their temporary files.
TEST_F(RunCounter, ProcessesStartedTogetherGetDifferentNumbers)
{
    constexpr int children = 8;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < children; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::uint16_t number = take_run_number();
            // _exit keeps the child from running the test program's own exit handling.
            _exit(write(fds[1], &number, sizeof number) == sizeof number ? 0 : 1);
        }
        pids.push_back(pid);
    }
    // While the parent holds a write end, the read loop below would never see end of file.
    close(fds[1]);
    std::set<int> numbers;
    std::uint16_t number = 0;
    while (read(fds[0], &number, sizeof number) == sizeof number)
        numbers.insert(number);
    close(fds[0]);
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // A number handed out twice would leave fewer than eight in the set.
    EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(test::read_file(entry()), std::string("\x09\x00\x01\x00", 4));
}

}  // namespace
}  // namespace vandrel
