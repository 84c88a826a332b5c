// The classification client against a daemon's end of the channel played
// by a thread of the test, so that every request byte and every temporary
// file can be seen.
#include "common/limits.hpp"
#include "platform/mutex_guard.hpp"
#include "proxy/classify_client.hpp"
#include "proxy/daemon_quit.hpp"
#include "proxy/daemon_restart.hpp"
#include "proxy/exchange_folder.hpp"

#include "proxy/screen.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <set>
#include <span>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vandrel {
namespace {

using test::file_exists;
using test::read_file;
using test::write_file;

std::string row_text(int row, std::size_t length)
{
    screen_lock();
    std::string text;
    for (int column = 1; column <= static_cast<int>(length); ++column)
        text += static_cast<char>(cell_character(cell_at(screen_cells(), row, column)));
    screen_unlock();
    return text;
}

std::uint8_t row_attribute(int row)
{
    screen_lock();
    std::uint8_t attribute = cell_attribute(cell_at(screen_cells(), row, 1));
    screen_unlock();
    return attribute;
}

void clear_temp_variables()
{
    for (const char* name : {"TEMP", "TMP", "TEMPDIR", "TMPDIR"})
        unsetenv(name);
}

TEST(TempFiles, StemAndPaths)
{
    EXPECT_EQ(message_stem(7, 1), "00700001");
    EXPECT_EQ(message_stem(123, 12), "12300012");
    EXPECT_EQ(message_stem(0, 0), "00000000");
    EXPECT_EQ(message_stem(65535, 65535), "6553565535");

    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    struct Case {
        std::string directory;
        std::string path;
    };
    const Case cases[] = {
        {"/var/tmp", "/var/tmp/00700001.msg"},
        {"/var/tmp/", "/var/tmp/00700001.msg"},  // no doubled separator
        {"", "/00700001.msg"},                   // an empty directory still gets one
        {".", std::string(cwd) + "/./00700001.msg"},
        {"rel/", std::string(cwd) + "/rel/00700001.msg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(temp_file_path(c.directory, "00700001", ".msg"), c.path) << c.directory;
    EXPECT_EQ(temp_file_path("/" + std::string(PATH_MAX, 'a'), "00700001", ".msg"), "");
}

TEST(TempFiles, DirectoryIsTheFirstVariableSet)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> set;
        std::string directory;
    };
    const Case cases[] = {
        {{{"TEMP", "/a"}, {"TMP", "/b"}, {"TEMPDIR", "/c"}, {"TMPDIR", "/d"}}, "/a"},
        {{{"TMP", "/b"}, {"TEMPDIR", "/c"}, {"TMPDIR", "/d"}}, "/b"},
        {{{"TEMPDIR", "/c"}, {"TMPDIR", "/d"}}, "/c"},
        {{{"TMPDIR", "/d"}}, "/d"},
        {{}, "/tmp"},
    };
    for (const auto& c : cases) {
        clear_temp_variables();
        for (const auto& [name, value] : c.set)
            setenv(name, value, 1);
        EXPECT_EQ(temp_directory(), c.directory);
    }
    clear_temp_variables();
}

// The daemon's side of the channel: one request, then what the test does.
class Exchange : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        screen_set_output(-1);
        screen_open(32, 96);
        screen_paint(8, 0);
    }

    void SetUp() override
    {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
        client_.daemon_pipe = pair[0];
        daemon_end_ = pair[1];
        // The daemon's end never waits for ever on a request that is not sent.
        timeval limit{5, 0};
        setsockopt(daemon_end_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        run_number = 7;
        message_number = 1;
        message_names_repeat = false;
        clear_temp_variables();
        unsetenv("TEMP");
        setenv("TMP", (dir_.path() + "/").c_str(), 1);
        std::string problem;
        ASSERT_TRUE(make_exchange_folder(temp_directory(), &problem)) << problem;
        screen_log(log_region, 0, "%s", "");
    }

    void TearDown() override
    {
        if (client_.daemon_pipe >= 0)
            close(client_.daemon_pipe);
        close(daemon_end_);
        remove_exchange_folder();
        clear_temp_variables();
    }

    // Classifies `message` while the daemon's end answers with `reply` after
    // `serve` has looked at the request (empty reply: the daemon closes).
    Category classify(const std::string& message, const std::string& reply,
                      const std::function<void(const std::string&)>& serve,
                      std::string* replacement, const std::string& account = "")
    {
        std::thread daemon([&] {
            char buf[512];
            ssize_t n = recv(daemon_end_, buf, sizeof buf, 0);
            request_ = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
            serve(request_);
            if (reply.empty())
                shutdown(daemon_end_, SHUT_RDWR);
            else
                send(daemon_end_, reply.data(), reply.size(), 0);
        });
        TaggedCopy tagged;
        Category result = classify_message(&client_, message, account, &tagged);
        daemon.join();
        *replacement = read_copy(tagged);
        return result;
    }

    // A file of the exchange folder, which the proxy makes in TMP.
    static std::string path(const std::string& name) { return exchange_folder() + "/" + name; }

    // The names in the exchange folder but its lock file, sorted.
    static std::vector<std::string> folder_files()
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(exchange_folder())) {
            if (entry.path().filename() != exchange_lock_name)
                names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // What the tagged copy holds; empty when there is none.
    static std::string read_copy(TaggedCopy& tagged)
    {
        std::string bytes;
        if (!tagged.file)
            return bytes;
        char buf[4096];
        ssize_t n;
        while ((n = read(tagged.file.get(), buf, sizeof buf)) > 0)
            bytes.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(bytes.size(), tagged.size);
        return bytes;
    }

    test::TempDir dir_;
    ClassifyClient client_;  // each test's own: a quit one never reaches the next
    int daemon_end_ = -1;
    std::string request_;
};

const std::string message = "Subject: x\r\n\r\n..dotted\r\n.\r\n";
const std::string tagged_copy = "Subject: x\r\nX-Bogosity: No\r\n\r\n..dotted\r\n";

TEST_F(Exchange, RequestNamesBothFilesAndTheTaggedCopyComesBack)
{
    std::string replacement;
    std::string seen_message;
    Category verdict = classify(
        message, "NONSPAM",
        [&](const std::string&) {
            seen_message = read_file(path("00700001.msg"));
            write_file(path("00700001.bog"), tagged_copy);
        },
        &replacement);

    EXPECT_EQ(request_, "FILE " + path("00700001.msg") + " " + path("00700001.bog") + " ");
    // The message itself: unstuffed, without the terminating line.
    EXPECT_EQ(seen_message, "Subject: x\r\n\r\n.dotted\r\n");
    EXPECT_EQ(verdict, Category::NONSPAM);
    EXPECT_EQ(replacement, tagged_copy);
    EXPECT_EQ(row_text(30, 23), "Msg:00700001 is NONSPAM");
    EXPECT_EQ(row_attribute(30), 0x8A);
    // The result file goes at once; the message file stays until the next.
    EXPECT_FALSE(file_exists(path("00700001.bog")));
    EXPECT_TRUE(file_exists(path("00700001.msg")));

    classify(
        message, "SPAM", [&](const std::string&) { write_file(path("00700002.bog"), tagged_copy); },
        &replacement);
    EXPECT_FALSE(file_exists(path("00700001.msg")));
    EXPECT_TRUE(file_exists(path("00700002.msg")));
}

// The account a message came from lies beside its file for the daemon's
// history, for the user alone, and goes with it; one of an earlier message
// of the same name never stands for a message of this one.
TEST_F(Exchange, TheAccountFileLiesBesideTheMessageFileAndGoesWithIt)
{
    EXPECT_EQ(account_text("pop.example.org:995", "reader"), "pop.example.org:995\nreader\n");
    EXPECT_EQ(account_text("[2001:db8::1]:110", ""), "[2001:db8::1]:110\n");
    EXPECT_EQ(account_text("", "reader"), "");
    EXPECT_EQ(account_path_for("/t/00700001.msg"), "/t/00700001.acct");

    std::string replacement, seen;
    int mode = 0;
    classify(
        message, "NONSPAM",
        [&](const std::string&) {
            seen = read_file(path("00700001.acct"));
            struct stat info {};
            stat(path("00700001.acct").c_str(), &info);
            mode = static_cast<int>(info.st_mode & 0777);
            write_file(path("00700001.bog"), tagged_copy);
        },
        &replacement, "pop.example.org:995\nreader\n");
    EXPECT_EQ(seen, "pop.example.org:995\nreader\n");
    EXPECT_EQ(mode, 0600);
    EXPECT_TRUE(file_exists(path("00700001.acct")));

    // Names come round again after 65,536 messages: an account file of an
    // earlier message of that name goes.
    message_names_repeat = true;
    write_file(path("00700002.acct"), "stale.example.org:110\nsomeone\n");
    bool stale_there = true;
    classify(
        message, "SPAM",
        [&](const std::string&) {
            stale_there = file_exists(path("00700002.acct"));
            write_file(path("00700002.bog"), tagged_copy);
        },
        &replacement);
    EXPECT_FALSE(stale_there);
    EXPECT_FALSE(file_exists(path("00700001.msg")));
    EXPECT_FALSE(file_exists(path("00700001.acct")));

    classify(
        message, "SPAM", [&](const std::string&) { write_file(path("00700003.bog"), tagged_copy); },
        &replacement, "pop.example.org:995\n");
    EXPECT_TRUE(file_exists(path("00700003.acct")));
    quit_daemon(&client_);
    EXPECT_FALSE(file_exists(path("00700003.msg")));
    EXPECT_FALSE(file_exists(path("00700003.acct")));
}

TEST_F(Exchange, RepliesGiveVerdictLogLineAndColour)
{
    struct Case {
        std::string reply;
        Category verdict;
        std::string line;
        std::uint8_t attribute;
    };
    const Case cases[] = {
        {"SPAM", Category::SPAM, " is SPAM", 0x8C},
        {"NONSPAM", Category::NONSPAM, " is NONSPAM", 0x8A},
        {"UNSURE", Category::UNSURE, " is UNSURE", 0x85},
        {"ERROR", Category::ERROR, " is ERROR\n", 0x84},
        {"spam", Category::ERROR, " is ERROR\n", 0x84},
        {"SPA", Category::ERROR, " is ERROR\n", 0x84},
    };
    std::uint16_t number = 1;
    for (const auto& c : cases) {
        std::string stem = message_stem(7, number++);
        std::string replacement = "left over";
        Category verdict = classify(
            message, c.reply,
            [&](const std::string&) { write_file(path(stem + ".bog"), tagged_copy); },
            &replacement);
        EXPECT_EQ(verdict, c.verdict) << c.reply;
        std::string line = "Msg:" + stem + c.line;
        EXPECT_EQ(row_text(30, line.size()), line) << c.reply;
        EXPECT_EQ(row_attribute(30), c.attribute) << c.reply;
        EXPECT_EQ(replacement.empty(), c.verdict == Category::ERROR) << c.reply;
        EXPECT_FALSE(file_exists(path(stem + ".bog"))) << c.reply;
    }
}

TEST_F(Exchange, DaemonThatGoesAwayGivesErrorAndIsStartedAgain)
{
    // No daemon program in this home: the new start fails, and says so.
    test::TempDir empty_home;
    test::ScopedEnv home("VANDREL_HOME", empty_home.path().c_str());
    std::string replacement;
    EXPECT_EQ(classify(
                  message, "", [](const std::string&) {}, &replacement),
              Category::ERROR);
    EXPECT_TRUE(replacement.empty());
    EXPECT_EQ(row_text(29, 39), "(!) kessad has ended: starting it again");
    EXPECT_EQ(row_text(30, 33), "(!) Unable to start kessad again ");
    EXPECT_EQ(row_attribute(30), 0x84);
    EXPECT_EQ(client_.daemon_pipe, -1);
}

// The folder is the proxy's own, and nobody else's files are in it.
TEST(ExchangeFolder, IsMadeNewForThisUserAloneAndRemovedWhole)
{
    test::TempDir base;
    std::string problem;
    ASSERT_TRUE(make_exchange_folder(base.path(), &problem)) << problem;
    std::string folder = exchange_folder();
    EXPECT_EQ(folder.rfind(base.path() + "/vandrel-", 0), 0u) << folder;
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(exchange_folder_problem(folder), "");
    write_file(folder + "/00100001.msg", "left\r\n");
    remove_exchange_folder();
    EXPECT_NE(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(exchange_folder(), "");

    EXPECT_FALSE(make_exchange_folder(base.path() + "/missing", &problem));
    EXPECT_FALSE(problem.empty());
    EXPECT_EQ(exchange_folder_problem("/tmp/with blank"), "a blank in its path");
    EXPECT_EQ(exchange_folder_problem("/" + std::string(150, 'a')), "its path is too long");
}

// An exchange folder made by a forked child of ours, with a message file in
// it; the child ends without removing it (as a proxy that is killed does)
// when gone() sends it a byte.
struct ProxyFolder {
    pid_t child = -1;
    std::string path;
    int end = -1;

    explicit ProxyFolder(const std::string& base)
    {
        int told[2];
        int go[2];
        if (pipe(told) != 0 || pipe(go) != 0)
            return;
        child = fork();
        if (child == 0) {
            std::string problem;
            if (!make_exchange_folder(base, &problem))
                _exit(1);
            std::string made = exchange_folder();
            write_file(made + "/00100001.msg", "a message\r\n");
            (void)!write(told[1], made.data(), made.size());
            close(told[1]);
            char byte;
            (void)!read(go[0], &byte, 1);
            _exit(0);  // no exit handler: the folder stays
        }
        close(told[1]);
        close(go[0]);
        end = go[1];
        char buf[PATH_MAX];
        ssize_t n = read(told[0], buf, sizeof buf);
        close(told[0]);
        if (n > 0)
            path.assign(buf, static_cast<std::size_t>(n));
    }
    void gone()
    {
        // A byte, not the pipe's end: a later child holds a copy of it.
        if (end >= 0) {
            (void)!write(end, "x", 1);
            close(std::exchange(end, -1));
        }
        if (child > 0)
            waitpid(std::exchange(child, -1), nullptr, 0);
    }
    ~ProxyFolder() { gone(); }
};

// A proxy that was killed leaves its folder; the next start removes it,
// and nothing that is not such a folder, whatever its name.
TEST(ExchangeFolder, ALaterStartRemovesOnlyFoldersOfProxiesThatAreGone)
{
    test::TempDir base;
    ProxyFolder killed(base.path());
    ProxyFolder running(base.path());
    ASSERT_FALSE(killed.path.empty());
    ASSERT_FALSE(running.path.empty());
    killed.gone();
    write_file(base / "outside", "kept\n");
    ASSERT_EQ(symlink((base / "outside").c_str(), (killed.path + "/link").c_str()), 0);
    EXPECT_TRUE(file_exists(killed.path + "/" + exchange_lock_name));

    // Folders that look alike, each with something in it.
    auto folder = [&](const std::string& name, mode_t mode, bool with_lock) {
        std::string made = base / name;
        EXPECT_EQ(mkdir(made.c_str(), 0700), 0) << name;
        write_file(made + "/00100001.msg", "x");
        if (with_lock)
            write_file(made + "/" + exchange_lock_name, "");
        chmod(made.c_str(), mode);
        return made;
    };
    std::vector<std::string> kept = {
        folder("vandrel-100000", 0700, false),  // the shape of a uid's: no lock, not ours
        folder("vandrel-NoLock", 0700, false), folder("vandrel-wide00", 0755, true),
        folder("vandrel-longer0", 0700, true),  // not the shape
        folder("target", 0700, true),          running.path,
    };
    ASSERT_EQ(symlink((base / "target").c_str(), (base / "vandrel-link00").c_str()), 0);
    kept.push_back(base / "vandrel-link00");
    write_file(base / "vandrel-file00", "");
    kept.push_back(base / "vandrel-file00");
    if (geteuid() == 0) {
        std::string foreign = folder("vandrel-other0", 0700, true);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((foreign + "/" + exchange_lock_name).c_str(), 65534, 65534), 0);
        kept.push_back(foreign);
    }

    std::string problem;
    ASSERT_TRUE(make_exchange_folder(base.path(), &problem)) << problem;
    const std::string ours = exchange_folder();
    EXPECT_FALSE(file_exists(killed.path));
    EXPECT_EQ(read_file(base / "outside"), "kept\n");
    for (const std::string& path : kept) {
        EXPECT_TRUE(file_exists(path)) << path;
        EXPECT_TRUE(std::filesystem::is_symlink(path) || std::filesystem::is_regular_file(path)
                    || file_exists(path + "/00100001.msg"))
            << path;
    }
    EXPECT_TRUE(file_exists(base / "target/00100001.msg"));
    EXPECT_TRUE(file_exists(ours + "/" + exchange_lock_name));

    // Once the running proxy has gone too, a later start removes its folder
    // as well; ours is in use and stays.
    running.gone();
    remove_stale_exchange_folders(base.path());
    EXPECT_FALSE(file_exists(running.path));
    EXPECT_TRUE(file_exists(ours + "/" + exchange_lock_name));
    remove_exchange_folder();
    EXPECT_FALSE(file_exists(ours));
}

TEST_F(Exchange, VerdictWithoutResultFileIsAnErrorButLogged)
{
    std::string replacement;
    EXPECT_EQ(classify(
                  message, "UNSURE", [](const std::string&) {}, &replacement),
              Category::ERROR);
    EXPECT_EQ(row_text(30, 22), "Msg:00700001 is UNSURE");
    EXPECT_TRUE(replacement.empty());
}

// In a shared temporary folder another user can make the result file first;
// the daemon does not replace it and still answers its verdict.
TEST_F(Exchange, ResultFileOfAnotherUserIsNeverTakenForTheTaggedCopy)
{
    write_file(path("probe"), "");
    if (chown(path("probe").c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "cannot give a file to another user here";
    std::string replacement;
    EXPECT_EQ(classify(
                  message, "NONSPAM",
                  [&](const std::string&) {
                      write_file(path("00700001.bog"),
                                 "From: someone else\r\n\r\nnot this message\r\n");
                      ASSERT_EQ(chown(path("00700001.bog").c_str(), 65534, 65534), 0);
                  },
                  &replacement),
              Category::ERROR);
    EXPECT_TRUE(replacement.empty());
    EXPECT_EQ(row_text(30, 23), "Msg:00700001 is NONSPAM");
}

// The message numbers come round again after 65,535 messages of a run, and
// with them the names: from then on a result file of an earlier message of
// that name never stands for this one's copy.
TEST_F(Exchange, ANameThatComesRoundAgainNeverTakesAnEarlierResultFile)
{
    message_number = 65535;
    std::string replacement;
    EXPECT_EQ(classify(
                  message, "NONSPAM",
                  [&](const std::string&) { write_file(path("00765535.bog"), tagged_copy); },
                  &replacement),
              Category::NONSPAM);
    EXPECT_EQ(message_number, 0);
    EXPECT_TRUE(message_names_repeat);

    // Left by an earlier message: the daemon, which never replaces a
    // result file, writes no copy of this message into it.
    write_file(path("00700000.bog"), "From: an earlier message\r\n\r\nnot this one\r\n");
    EXPECT_EQ(classify(
                  message, "NONSPAM", [](const std::string&) {}, &replacement),
              Category::ERROR);
    EXPECT_TRUE(replacement.empty());
    EXPECT_FALSE(file_exists(path("00700000.bog")));
}

TEST_F(Exchange, MessageFileOfThisNameAlreadyThereSendsNoRequest)
{
    write_file(path("00700001.msg"), "another message\r\n");
    TaggedCopy tagged;
    EXPECT_EQ(classify_message(&client_, message, &tagged), Category::ERROR);
    EXPECT_FALSE(tagged.file);
    // Nothing was sent on the channel.
    char buf[16];
    EXPECT_EQ(recv(daemon_end_, buf, sizeof buf, MSG_DONTWAIT), -1);
    EXPECT_EQ(read_file(path("00700001.msg")), "another message\r\n");
}

// A message file that cannot be written whole (here over the file size
// limit, as a full temporary folder refuses it) sends no request, is
// removed at once so that it keeps no room from the next message, and is
// said on the screen with its reason; the next message is classified.
TEST_F(Exchange, AMessageFileThatCannotBeWrittenCostsOnlyItsOwnMessage)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_action {};
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 16384;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string big = "Subject: big\r\n\r\n";
    while (big.size() < 40000)
        big += "a line of a message too large for the folder\r\n";
    TaggedCopy tagged;
    Category verdict = classify_message(&client_, big + ".\r\n", &tagged);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    sigaction(SIGXFSZ, &old_action, nullptr);

    EXPECT_EQ(verdict, Category::ERROR);
    EXPECT_FALSE(tagged.file);
    char buf[16];
    EXPECT_EQ(recv(daemon_end_, buf, sizeof buf, MSG_DONTWAIT), -1);
    EXPECT_EQ(folder_files(), std::vector<std::string>{});
    const std::string line =
        "(!) Message file 00700001.msg could not be written (File too large): passed on "
        "unclassified";
    EXPECT_EQ(row_text(30, line.size()), line);
    EXPECT_EQ(row_attribute(30), 0x84);

    std::string replacement;
    EXPECT_EQ(classify(
                  message, "NONSPAM",
                  [&](const std::string&) { write_file(path("00700002.bog"), tagged_copy); },
                  &replacement),
              Category::NONSPAM);
    EXPECT_EQ(replacement, tagged_copy);
    EXPECT_EQ(row_text(30, 23), "Msg:00700002 is NONSPAM");
}

// Requests of several connections go out on the channel together: while
// one connection waits for its verdict, another's message file is written
// and its request sent; the replies come in the order of the requests, and
// each connection gets its own copy.
TEST_F(Exchange, RequestsOfSeveralConnectionsGoOutTogether)
{
    std::atomic<bool> first_asked{false};
    std::string second_request;
    bool second_file_there = false;
    std::thread daemon([&] {
        char buf[512];
        ASSERT_GT(recv(daemon_end_, buf, sizeof buf, 0), 0);
        first_asked = true;
        ssize_t n = recv(daemon_end_, buf, sizeof buf, 0);  // before the first reply
        second_request.assign(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        second_file_there = file_exists(path("00700002.msg"));
        write_file(path("00700001.bog"), tagged_copy);
        write_file(path("00700002.bog"), "Subject: second\r\n\r\n");
        send(daemon_end_, "NONSPAM", 7, 0);
        send(daemon_end_, "SPAM", 4, 0);
    });
    TaggedCopy first_copy;
    Category first = Category::ERROR;
    std::thread first_connection([&] { first = classify_message(&client_, message, &first_copy); });
    ASSERT_TRUE(test::wait_until([&] { return first_asked.load(); }, std::chrono::seconds(5)));
    TaggedCopy second_copy;
    Category second = classify_message(&client_, message, &second_copy);
    first_connection.join();
    daemon.join();

    EXPECT_EQ(second_request, "FILE " + path("00700002.msg") + " " + path("00700002.bog") + " ");
    EXPECT_TRUE(second_file_there);
    EXPECT_EQ(first, Category::NONSPAM);
    EXPECT_EQ(read_copy(first_copy), tagged_copy);
    EXPECT_EQ(second, Category::SPAM);
    EXPECT_EQ(read_copy(second_copy), "Subject: second\r\n\r\n");
    // One message file is kept: that of whichever exchange was handled last
    // (the two finish outside the lock, in either order); no result file.
    const auto left = folder_files();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0] == "00700001.msg" || left[0] == "00700002.msg") << left[0];
}

// Replies that come together are taken by one reader for the threads of
// the next tickets: each connection still gets the reply to its own
// request, which matches its own tagged copy.
TEST_F(Exchange, RepliesThatComeTogetherReachTheirOwnConnections)
{
    const int connections = 12;
    const char* words[] = {"SPAM", "NONSPAM", "UNSURE"};
    std::thread daemon([&] {
        std::vector<std::string> stems;
        char buf[512];
        while (static_cast<int>(stems.size()) < connections) {
            ssize_t n = recv(daemon_end_, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            std::string request(buf, static_cast<std::size_t>(n));
            std::size_t at = request.find(".msg");
            ASSERT_NE(at, std::string::npos);
            stems.push_back(request.substr(at - 8, 8));
        }
        // Every reply at once, each with a copy that names its message.
        for (std::size_t i = 0; i < stems.size(); ++i)
            write_file(path(stems[i] + ".bog"), "Subject: " + stems[i] + "\r\n\r\n");
        for (std::size_t i = 0; i < stems.size(); ++i) {
            const std::string word = words[std::stoi(stems[i]) % 3];
            send(daemon_end_, word.data(), word.size(), 0);
        }
    });
    std::vector<std::thread> threads;
    std::vector<std::pair<Category, std::string>> got(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i)
        threads.emplace_back([&, i] {
            TaggedCopy copy;
            Category verdict = classify_message(&client_, message, &copy);
            got[static_cast<std::size_t>(i)] = {verdict, read_copy(copy)};
        });
    for (std::thread& thread : threads)
        thread.join();
    daemon.join();
    const Category categories[] = {Category::SPAM, Category::NONSPAM, Category::UNSURE};
    std::set<std::string> copies;
    for (const auto& [verdict, copy] : got) {
        ASSERT_EQ(copy.substr(0, 9), "Subject: ") << copy;
        const std::string stem = copy.substr(9, 8);
        EXPECT_EQ(verdict, categories[std::stoi(stem) % 3]) << stem;
        copies.insert(stem);
    }
    EXPECT_EQ(copies.size(), static_cast<std::size_t>(connections));
}

// However many connections wait for verdicts, only so many requests are out
// on the channel at once: the rest are sent as replies are read, and every
// connection gets its own reply.
TEST_F(Exchange, OnlySoManyRequestsAreOutAtOnce)
{
    const int connections = static_cast<int>(max_requests_out) + 2;
    std::atomic<int> received{0};
    int out_before_a_reply = 0;
    std::thread daemon([&] {
        char buf[512];
        auto receive = [&](int wait_ms) {
            pollfd ready{daemon_end_, POLLIN, 0};
            if (poll(&ready, 1, wait_ms) != 1 || recv(daemon_end_, buf, sizeof buf, 0) <= 0)
                return false;
            ++received;
            return true;
        };
        while (received.load() < static_cast<int>(max_requests_out) && receive(10000)) {
        }
        while (receive(300)) {
        }
        out_before_a_reply = received.load();
        for (int replies = 0; replies < connections; ++replies) {
            send(daemon_end_, "SPAM", 4, 0);
            if (received.load() < connections)
                receive(10000);
        }
    });
    std::vector<std::thread> threads;
    std::vector<Category> results(static_cast<std::size_t>(connections), Category::NONSPAM);
    for (int i = 0; i < connections; ++i)
        threads.emplace_back([&, i] {
            TaggedCopy copy;
            results[static_cast<std::size_t>(i)] = classify_message(&client_, message, &copy);
        });
    for (std::thread& thread : threads)
        thread.join();
    daemon.join();
    EXPECT_EQ(out_before_a_reply, static_cast<int>(max_requests_out));
    EXPECT_EQ(received.load(), connections);
    // The fake daemon writes no result files: each verdict is an error.
    for (Category result : results)
        EXPECT_EQ(result, Category::ERROR);
    EXPECT_EQ(folder_files().size(), 1u);  // the last message file only
}

// A daemon that ends with two requests waiting for their replies: both are
// errors, and it is started again once, not once for each.
TEST_F(Exchange, ADaemonEndingUnderSeveralRequestsIsStartedAgainOnce)
{
    // No daemon program in this home: the new start fails, and says so.
    test::TempDir empty_home;
    test::ScopedEnv home("VANDREL_HOME", empty_home.path().c_str());
    std::atomic<int> asked{0};
    std::thread daemon([&] {
        char buf[512];
        for (int i = 0; i < 2; ++i)
            if (recv(daemon_end_, buf, sizeof buf, 0) > 0)
                ++asked;
        shutdown(daemon_end_, SHUT_RDWR);
    });
    Category first = Category::NONSPAM;
    std::thread first_connection([&] {
        TaggedCopy copy;
        first = classify_message(&client_, message, &copy);
    });
    ASSERT_TRUE(test::wait_until([&] { return asked.load() == 1; }, std::chrono::seconds(5)));
    TaggedCopy copy;
    Category second = classify_message(&client_, message, &copy);
    first_connection.join();
    daemon.join();

    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(first, Category::ERROR);
    EXPECT_EQ(second, Category::ERROR);
    EXPECT_EQ(row_text(29, 39), "(!) kessad has ended: starting it again");
    EXPECT_EQ(row_text(30, 33), "(!) Unable to start kessad again ");
    EXPECT_EQ(row_text(28, 39), std::string(39, ' '));  // the test's blank line: no second try
    EXPECT_EQ(client_.daemon_pipe, -1);
    // Only the last message file is kept, for the next exchange to remove.
    EXPECT_EQ(folder_files().size(), 1u);
}

// A daemon that cannot be started is tried a few times in a row by the
// proxy as a whole, whichever channels its messages come on; then the
// messages pass at once until the pause is over.
TEST_F(Exchange, ADaemonThatCannotStartIsTriedAFewTimesForAllChannelsTogether)
{
    test::TempDir empty_home;
    test::ScopedEnv home("VANDREL_HOME", empty_home.path().c_str());
    DaemonStarts starts;
    ClassifyClient channels[4];
    for (ClassifyClient& channel : channels)
        channel.starts = &starts;
    for (ClassifyClient& channel : channels) {
        TaggedCopy copy;
        EXPECT_EQ(classify_message(&channel, message, &copy), Category::ERROR);
    }
    // The fourth message found the tries used up and tried none.
    EXPECT_EQ(row_text(30, 41), "(!) Unable to start kessad again rc = 2 (");
    EXPECT_EQ(row_text(30, 48), "(!) Unable to start kessad again rc = 2 (try 3) ");
    EXPECT_EQ(row_text(29, 44), "(!) kessad is not running: starting it again");
}

// A channel that a restart opens after the proxy's end has begun says QUIT
// before it closes: the daemon that restart started then ends at once,
// rather than after its idle time.
TEST_F(Exchange, AChannelOpenedAfterTheEndBeganSaysQuitAndCloses)
{
    quit_daemon(&client_);
    char buf[16];
    ASSERT_GT(recv(daemon_end_, buf, sizeof buf, 0), 0);  // the old channel's QUIT
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    UniqueFd new_end(pair[1]);
    {
        MutexGuard hold(client_.exchange_lock);
        replace_channel(&client_, UniqueFd(pair[0]));
    }
    EXPECT_EQ(client_.daemon_pipe, -1);
    ssize_t n = recv(new_end.get(), buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "QUIT");
    EXPECT_EQ(recv(new_end.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
}

// quit_daemon while two requests wait for replies, one being read and one
// waiting for its turn: both threads are woken, get ERROR and remove their
// own files; nothing is left in the folder.
TEST_F(Exchange, QuitDaemonUnderRequestsInFlightLeavesNoFileBehind)
{
    std::atomic<int> asked{0};
    std::string after_requests;
    std::thread daemon([&] {
        char buf[512];
        for (int i = 0; i < 2; ++i)
            if (recv(daemon_end_, buf, sizeof buf, 0) > 0)
                ++asked;
        ssize_t n = recv(daemon_end_, buf, sizeof buf, 0);
        after_requests.assign(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    });
    Category verdicts[2] = {Category::NONSPAM, Category::NONSPAM};
    std::thread connections[2];
    for (int i = 0; i < 2; ++i) {
        connections[i] = std::thread([&, i] {
            TaggedCopy copy;
            verdicts[i] = classify_message(&client_, message, &copy);
        });
        ASSERT_TRUE(
            test::wait_until([&] { return asked.load() == i + 1; }, std::chrono::seconds(5)));
    }
    quit_daemon(&client_);
    for (std::thread& connection : connections)
        connection.join();
    daemon.join();

    EXPECT_EQ(after_requests, "QUIT");
    EXPECT_EQ(verdicts[0], Category::ERROR);
    EXPECT_EQ(verdicts[1], Category::ERROR);
    EXPECT_EQ(folder_files(), std::vector<std::string>{});
}

// Once quit_daemon has run, the client keeps no message file and asks for
// no more classifying.
TEST_F(Exchange, QuitDaemonSendsQuitClosesAndRemovesTheLastMessageFile)
{
    std::string replacement;
    classify(
        message, "NONSPAM",
        [&](const std::string&) { write_file(path("00700001.bog"), tagged_copy); }, &replacement);
    ASSERT_TRUE(file_exists(path("00700001.msg")));

    quit_daemon(&client_);
    char buf[16];
    ssize_t n = recv(daemon_end_, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "QUIT");
    EXPECT_EQ(recv(daemon_end_, buf, sizeof buf, 0), 0);  // then the end of the channel
    EXPECT_FALSE(file_exists(path("00700001.msg")));

    // A relay thread that comes with a message afterwards writes nothing
    // and sends nothing.
    TaggedCopy tagged;
    EXPECT_EQ(classify_message(&client_, message, &tagged), Category::ERROR);
    EXPECT_FALSE(file_exists(path("00700002.msg")));
}

// Several channels to the daemon: the next message goes to the channel
// fewest connections use, so a message the daemon is slow with holds up
// only its own channel; each channel's reply reaches its own connection,
// and the proxy's end says QUIT on every channel and removes the last
// message file of each.
TEST_F(Exchange, ASlowReplyHoldsUpOnlyItsOwnChannel)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    ClassifyClient channels[2];
    channels[0].daemon_pipe = std::exchange(client_.daemon_pipe, -1);
    channels[1].daemon_pipe = pair[0];
    const int other_end = pair[1];
    timeval limit{5, 0};
    setsockopt(other_end, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    channels[1].users = 1;
    EXPECT_EQ(least_used_channel(channels), &channels[0]);
    channels[1].users = 0;
    EXPECT_EQ(least_used_channel(channels), &channels[0]);  // the first of the fewest

    // The first connection's message waits on the first channel until the
    // second connection, on the other channel, has its answer.
    std::atomic<bool> second_done{false};
    bool behind_the_slow = false;
    std::string slow_request, quick_request;
    std::thread slow_daemon([&] {
        char buf[512];
        ssize_t n = recv(daemon_end_, buf, sizeof buf, 0);
        slow_request.assign(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        test::wait_until([&] { return second_done.load(); }, std::chrono::seconds(5));
        // A second request on this channel would wait behind the first: the
        // channel then ends after the first reply, so that it waits no more.
        behind_the_slow = recv(daemon_end_, buf, sizeof buf, MSG_DONTWAIT) > 0;
        write_file(path("00700001.bog"), tagged_copy);
        send(daemon_end_, "NONSPAM", 7, 0);
        if (behind_the_slow)
            shutdown(daemon_end_, SHUT_RDWR);
    });
    std::thread quick_daemon([&] {
        char buf[512];
        ssize_t n = recv(other_end, buf, sizeof buf, 0);
        quick_request.assign(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        write_file(path("00700002.bog"), "Subject: second\r\n\r\n");
        send(other_end, "SPAM", 4, 0);
    });
    TaggedCopy slow_copy;
    Category slow = Category::ERROR;
    std::thread first_connection([&] {
        slow = classify_message(std::span<ClassifyClient>(channels), message, {}, &slow_copy);
    });
    ASSERT_TRUE(
        test::wait_until([&] { return channels[0].users.load() == 1; }, std::chrono::seconds(5)));
    TaggedCopy quick_copy;
    Category quick =
        classify_message(std::span<ClassifyClient>(channels), message, {}, &quick_copy);
    second_done = true;
    first_connection.join();
    slow_daemon.join();
    quick_daemon.join();

    EXPECT_FALSE(behind_the_slow);
    EXPECT_EQ(slow_request, "FILE " + path("00700001.msg") + " " + path("00700001.bog") + " ");
    EXPECT_EQ(quick_request, "FILE " + path("00700002.msg") + " " + path("00700002.bog") + " ");
    EXPECT_EQ(quick, Category::SPAM);
    EXPECT_EQ(read_copy(quick_copy), "Subject: second\r\n\r\n");
    EXPECT_EQ(slow, Category::NONSPAM);
    EXPECT_EQ(read_copy(slow_copy), tagged_copy);
    EXPECT_EQ(channels[0].users.load() + channels[1].users.load(), 0);
    // Each channel keeps its own last message file.
    EXPECT_EQ(folder_files(), (std::vector<std::string>{"00700001.msg", "00700002.msg"}));

    quit_daemon(std::span<ClassifyClient>(channels));
    for (int end : {daemon_end_, other_end}) {
        char buf[16];
        ssize_t n = recv(end, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "QUIT");
        EXPECT_EQ(recv(end, buf, sizeof buf, 0), 0);
    }
    EXPECT_EQ(folder_files(), std::vector<std::string>{});
    for (ClassifyClient& channel : channels)
        close(channel.daemon_pipe);
    close(other_end);
}

}  // namespace
}  // namespace vandrel
