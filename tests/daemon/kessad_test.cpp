// The daemon as a whole: the real kessad binary in a private home folder,
// the fake classifier beside it, talked to over its channel.
#include "tests/daemon/kessad_fixture.hpp"

#include "common/limits.hpp"
#include "platform/seqpacket.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vandrel::test {
namespace {

using namespace std::chrono_literals;

const char* const layout[] = {"Messages", "Messages/SPAM", "Messages/NONSPAM", "Messages/UNSURE",
                              "Bogofilter"};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The log's lines with their 32-character prefix taken off.
std::vector<std::string> log_texts(const std::string& log)
{
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find("\r\n", start);
        if (end == std::string::npos)
            break;
        std::string line = log.substr(start, end - start);
        std::size_t close = line.find(") ");
        texts.push_back(close == std::string::npos ? line : line.substr(close + 2));
        start = end + 2;
    }
    return texts;
}

bool has_log_text(KessadHome& k, const std::string& text)
{
    for (const auto& t : log_texts(k.log()))
        if (t == text)
            return true;
    return false;
}

// QUIT, then the client's close: the daemon ends with 0.
int quit(KessadHome& k)
{
    {
        UniqueFd fd = k.connect();
        EXPECT_TRUE(send_message(fd.get(), "QUIT"));
    }
    return k.exit_code();
}

// Before any training the classifier can judge nothing: the log says so
// once, at the start, with the command that teaches it.
TEST(KessadStart, AHomeWithoutWordListsSaysSoOnce)
{
    KessadHome k;
    std::filesystem::remove(k.home() + "/Bogofilter/wordlist.db");
    k.start();
    const std::string line = "No word lists in " + k.home() + "/Bogofilter yet: every message is "
                             "an ERROR until vandrel-train has taught the classifier "
                             "(vandrel-train spam FOLDER, vandrel-train ham FOLDER)";
    EXPECT_EQ(log_texts(k.log()), std::vector<std::string>{line});
    EXPECT_EQ(quit(k), 0);
}

TEST(KessadStart, FreshHomeGetsItsLayoutAndASecondStartMakesNothing)
{
    KessadHome k;
    k.controls("record=" + k.files("args.txt") + "\n");
    k.start({{"BOGOFILTER_DIR", "/somewhere/else"}});
    for (const char* dir : layout)
        EXPECT_EQ(mode_of(k.home() + "/" + dir), 0700) << dir;
    EXPECT_EQ(mode_of(k.home() + "/kessad.log"), 0600);
    EXPECT_EQ(k.log(), "");
    struct stat st {};
    ASSERT_EQ(lstat(k.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    // The classifier's command line and data folder.
    ASSERT_TRUE(wait_until([&] { return contains(read_file(k.files("args.txt")), "\n"); }, 10s));
    EXPECT_EQ(read_file(k.files("args.txt")),
              "args: " + k.home() + "/bogofilter -b3p -c " + k.home() +
                  "/Bogofilter/bogofilter.cf\nBOGOFILTER_DIR=" + k.home() + "/Bogofilter\n");

    EXPECT_EQ(quit(k), 0);
    EXPECT_FALSE(file_exists(k.socket_path()));
    EXPECT_EQ(k.daemon_stdout(), "STDERR:1 api=0 read=0\r\n");

    std::string first_log = k.log();
    auto home_entries = entries(k.home());
    auto message_entries = entries(k.home() + "/Messages");
    k.controls("");
    k.start();
    EXPECT_EQ(k.log(), first_log);  // appended to, nothing logged at start-up
    EXPECT_EQ(entries(k.home()), home_entries);
    EXPECT_EQ(entries(k.home() + "/Messages"), message_entries);
    EXPECT_EQ(quit(k), 0);
    EXPECT_EQ(k.log().rfind(first_log, 0), 0u);
}

TEST(KessadStart, OnlyAMissingCategoryFolderIsMade)
{
    KessadHome k;
    for (const char* dir : {"Messages", "Messages/SPAM", "Messages/NONSPAM", "Bogofilter"})
        std::filesystem::create_directory(k.home() + "/" + dir);
    chmod((k.home() + "/Messages/SPAM").c_str(), 0750);  // left as the user had it
    k.start();
    EXPECT_EQ(mode_of(k.home() + "/Messages/UNSURE"), 0700);
    EXPECT_EQ(mode_of(k.home() + "/Messages/SPAM"), 0750);
    EXPECT_EQ(quit(k), 0);
}

TEST(KessadStart, WithoutAClassifierItLogsTwoLinesAndEndsWithoutAChannel)
{
    KessadHome k(false);
    k.start({}, "kessad", false);  // by bare name, as the proxy starts it
    EXPECT_EQ(k.exit_code(), 0);
    std::string program = k.home() + "/bogofilter";
    EXPECT_EQ(log_texts(k.log()),
              (std::vector<std::string>{"kessad - unable to locate " + program + " - errno=2",
                                        "Unable to start " + program + " - rc=2"}));
    EXPECT_FALSE(file_exists(k.socket_path()));
    EXPECT_EQ(mode_of(k.home() + "/Messages/SPAM"), 0700);
}

// One daemon per home, whatever the environment: a second one started on
// the same home with another runtime folder (or none) ends at once, before
// it starts a classifier, and the first goes on serving. A daemon of
// another home has a channel of its own, and each files into its own home.
TEST(KessadStart, OneDaemonPerHomeAndHomesNeverShareOne)
{
    KessadHome first;
    first.controls("record=" + first.files("starts.txt"));
    first.start();
    ASSERT_TRUE(wait_until([&] { return contains(read_file(first.files("starts.txt")), "\n"); }, 10s));

    TempDir elsewhere;
    std::string program = first.home() + "/kessad";
    for (const std::optional<std::string>& runtime :
         {std::optional<std::string>(elsewhere.path()), std::optional<std::string>()}) {
        ProcessOptions options;
        options.env["XDG_RUNTIME_DIR"] = runtime;
        Process second(program, {program}, options);
        auto status = second.wait(15s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    std::string log = first.log();
    const std::string ending =
        program + " - another kessad serves this home on " + first.socket_path() + " - ending";
    std::size_t at = log.find(ending);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find(ending, at + 1), std::string::npos) << log;
    // Its classifier was never started: one start recorded, the first's.
    auto starts = read_file(first.files("starts.txt"));
    EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 2) << starts;  // args + dir lines
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

    KessadHome other;
    other.start({{"XDG_RUNTIME_DIR", first.runtime()}});
    std::string other_channel = other.socket_path();
    EXPECT_NE(other_channel, first.socket_path());

    UniqueFd to_first = first.connect();
    UniqueFd to_other;
    int error = 0;
    ASSERT_EQ(seqpacket_connect(other_channel, &to_other, &error), ChannelOpen::ok);
    write_file(first.files("a.msg"), make_message("for the first home"));
    write_file(other.files("b.msg"), make_message("for the other home"));
    EXPECT_EQ(classify(to_first.get(), first.files("a.msg"), first.files("a.bog")), "NONSPAM");
    EXPECT_EQ(classify(to_other.get(), other.files("b.msg"), other.files("b.bog")), "NONSPAM");
    EXPECT_EQ(entries(first.home() + "/Messages/NONSPAM"), std::set<std::string>{"a.msg"});
    EXPECT_EQ(entries(other.home() + "/Messages/NONSPAM"), std::set<std::string>{"b.msg"});

    EXPECT_TRUE(send_message(to_other.get(), "QUIT"));
    to_other.reset();
    EXPECT_EQ(other.exit_code(), 0);
    EXPECT_FALSE(file_exists(other_channel));
    to_first.reset();
    EXPECT_EQ(quit(first), 0);
}

// The daemon that holds the home's lock is its daemon, also while it does
// not serve the channel yet (or any more): one started meanwhile waits,
// and serves once the lock is let go. A home whose lock stays held
// without a channel is left after a while.
TEST(KessadStart, ADaemonWaitsForTheOneHoldingItsHome)
{
    KessadHome k;
    k.controls("record=" + k.files("starts.txt"));
    // The lock as a daemon holds it, taken by the test.
    std::string channel_folder = k.home() + "/Channel";
    ASSERT_EQ(mkdir(channel_folder.c_str(), 0700), 0);
    UniqueFd held(open((channel_folder + "/kessad.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    k.start({}, "", false);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(k.daemon().running());
    EXPECT_FALSE(file_exists(k.socket_path()));
    EXPECT_FALSE(file_exists(k.files("starts.txt")));  // no classifier yet
    held.reset();
    ASSERT_TRUE(wait_until([&] { return file_exists(k.socket_path()); }, 15s));
    write_file(k.files("m.msg"), make_message("m"));
    {
        UniqueFd fd = k.connect();
        EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    }
    EXPECT_EQ(quit(k), 0);

    held.reset(open((channel_folder + "/kessad.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    k.start({}, "", false);
    EXPECT_EQ(k.exit_code(30s), 0);
    EXPECT_TRUE(has_log_text(k, k.home() + "/kessad - another kessad holds this home and has not "
                                           "served " + k.socket_path() + " for 10000 ms - ending"))
        << k.log();
}

// A daemon killed outright leaves its socket file behind; the next one
// started on that home replaces it and serves.
TEST(KessadStart, ADaemonStartedAfterAKillOfTheLastOneServes)
{
    KessadHome k;
    k.start();
    auto children = k.children();
    ASSERT_EQ(children.size(), 1u);
    k.daemon().signal(SIGKILL);
    EXPECT_EQ(k.exit_code(), 128 + SIGKILL);
    ASSERT_TRUE(file_exists(k.socket_path()));
    // Its classifier sees the end of its input and goes as well.
    EXPECT_TRUE(wait_until([&] { return !file_exists("/proc/" + std::to_string(children[0]) + "/exe"); },
                           10s));

    // The stale file is there from the start: wait for a listener on it.
    k.start({}, "", false);
    ASSERT_TRUE(wait_until([&] { return seqpacket_listener_alive(k.socket_path()); }, 15s));
    write_file(k.files("m.msg"), make_message("m"));
    UniqueFd fd = k.connect();
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

struct VerdictRow {
    const char* name;
    std::string controls;
    std::string reply;
    std::string folder;    // under Messages; "" for Messages itself
    std::string log_line;  // with %s for the message path; "" for none
};

const VerdictRow verdict_rows[] = {
    {"Yes", "verdict=Yes", "SPAM", "SPAM", "***SPAM: %s"},
    {"NothingIsNo", "verdict=Nothing", "NONSPAM", "NONSPAM", "NONSPAM: %s"},
    {"CapitalUnsure", "verdict=UNSURE", "UNSURE", "UNSURE", " UNSURE: %s"},
    {"LowerYes", "verdict=yes", "SPAM", "SPAM", "***SPAM: %s"},
    {"UnknownValue", "verdict=Maybe", "ERROR", "", "===>ERR: %s"},
    {"NoMarker", "no_marker", "ERROR", "", ""},
    {"MarkerOnFirstLine", "marker_first_line\nverdict=Yes", "ERROR", "", ""},
    {"NoBlankAfterColon", "no_blank_after_colon\nverdict=Yes", "ERROR", "", ""},
    {"ZeroByteBeforeHeader", "nul_before_header\nverdict=Yes", "ERROR", "", ""},
};

TEST(KessadClassify, VerdictDecidesReplyFolderAndLogLine)
{
    KessadHome k;
    k.start();
    UniqueFd fd = k.connect();
    for (const VerdictRow& row : verdict_rows) {
        SCOPED_TRACE(row.name);
        k.controls(row.controls);
        std::string name = std::string(row.name) + ".msg";
        std::string message = k.files(name), result = k.files(std::string(row.name) + ".bog");
        std::string content = make_message(row.name, 600);
        write_file(message, content);
        EXPECT_EQ(classify(fd.get(), message, result), row.reply);

        std::string folder = k.home() + "/Messages" + (row.folder.empty() ? "" : "/" + row.folder);
        EXPECT_EQ(read_file(folder + "/" + name), content);
        EXPECT_EQ(mode_of(folder + "/" + name), 0600);
        for (const char* other : {"Messages", "Messages/SPAM", "Messages/NONSPAM", "Messages/UNSURE"}) {
            if (k.home() + "/" + other != folder) {
                EXPECT_FALSE(file_exists(k.home() + "/" + other + "/" + name)) << other;
            }
        }
        // The result file gets the whole output, whatever the verdict.
        EXPECT_EQ(mode_of(result), 0600);
        EXPECT_GE(read_file(result).size(), content.size());
        std::string line = row.log_line;
        if (!line.empty())
            line.replace(line.find("%s"), 2, message);
        bool logged = false;
        for (const char* word : {"***SPAM: ", "NONSPAM: ", " UNSURE: ", "===>ERR: "})
            logged = logged || has_log_text(k, word + message);
        EXPECT_EQ(logged, !line.empty());
        if (!line.empty()) {
            EXPECT_TRUE(has_log_text(k, line));
        }
    }
    // The whole tagged message reaches the result file.
    EXPECT_EQ(read_file(k.files("Yes.bog")), tagged_by_fake(make_message("Yes", 600), "Yes"));
    // Log lines carry the daemon's pid.
    char pid[16];
    std::snprintf(pid, sizeof pid, "(%04x:", static_cast<unsigned>(k.daemon().pid()));
    EXPECT_TRUE(contains(k.log(), pid));
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

// The copy to be filed is made while the classifier works, under a
// hidden name in Messages: whatever the exchange ends in, no such file is
// left behind, and only an exchange that files a copy leaves one.
TEST(KessadClassify, NoCopyUnderWayIsLeftBehind)
{
    struct Row {
        const char* name;
        const char* controls;
        bool message_there;
        const char* reply;
        const char* filed_in;  // "" for nowhere
    };
    const Row rows[] = {
        {"Filed", "verdict=No", true, "NONSPAM", "Messages/NONSPAM"},
        {"NoMarker", "no_marker", true, "ERROR", "Messages"},
        {"ClassifierEnds", "die\nexit=3", true, "ERROR", ""},
        {"MessageMissing", "verdict=Yes", false, "ERROR", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KessadHome k;
        k.controls(row.controls);
        k.start();
        std::string name = std::string(row.name) + ".msg";
        if (row.message_there)
            write_file(k.files(name), make_message(row.name, 600));
        UniqueFd fd = k.connect();
        EXPECT_EQ(classify(fd.get(), k.files(name), k.files(std::string(row.name) + ".bog")),
                  row.reply);
        for (const char* folder : {"Messages", "Messages/SPAM", "Messages/NONSPAM", "Messages/UNSURE"}) {
            std::set<std::string> want;
            if (folder == std::string_view(row.filed_in))
                want.insert(name);
            for (const char* sub : {"SPAM", "NONSPAM", "UNSURE"})
                if (folder == std::string_view("Messages"))
                    want.insert(sub);
            EXPECT_EQ(entries(k.home() + "/" + folder), want) << folder;
        }
        fd.reset();
        EXPECT_EQ(quit(k), 0);
    }
}

// A filed copy is never replaced: a name that is taken (by an earlier copy,
// or by any file) gives the copy the next free name, and the log says so.
TEST(KessadClassify, ACopyWhoseNameIsTakenGetsTheNextFreeName)
{
    KessadHome k;
    k.controls("verdict=Yes");
    k.start();
    std::string spam = k.home() + "/Messages/SPAM";
    write_file(spam + "/x-1.msg", "a file that was there first");
    for (const char* dir : {"a", "b", "c", "d"})
        std::filesystem::create_directory(k.files(dir));
    write_file(k.files("a/x.msg"), make_message("first"));
    write_file(k.files("b/x.msg"), make_message("second"));
    write_file(k.files("c/plain"), make_message("no extension"));
    write_file(k.files("d/plain"), make_message("no extension again"));
    UniqueFd fd = k.connect();
    EXPECT_EQ(classify(fd.get(), k.files("a/x.msg"), k.files("1.bog")), "SPAM");
    EXPECT_EQ(classify(fd.get(), k.files("b/x.msg"), k.files("2.bog")), "SPAM");
    EXPECT_EQ(classify(fd.get(), k.files("c/plain"), k.files("3.bog")), "SPAM");
    EXPECT_EQ(classify(fd.get(), k.files("d/plain"), k.files("4.bog")), "SPAM");
    EXPECT_EQ(entries(spam),
              (std::set<std::string>{"x.msg", "x-1.msg", "x-2.msg", "plain", "plain-1"}));
    EXPECT_EQ(read_file(spam + "/x.msg"), make_message("first"));
    EXPECT_EQ(read_file(spam + "/x-1.msg"), "a file that was there first");
    EXPECT_EQ(read_file(spam + "/x-2.msg"), make_message("second"));
    EXPECT_EQ(read_file(spam + "/plain-1"), make_message("no extension again"));
    EXPECT_EQ(mode_of(spam + "/x-2.msg"), 0600);
    EXPECT_TRUE(has_log_text(k, "Copy of " + k.files("b/x.msg") + " filed as " + spam +
                                    "/x-2.msg - " + spam + "/x.msg is taken"))
        << k.log();
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

// A copy that cannot be filed (here: its folder is read-only) is logged
// with the file and the error; the answer and the result file stand.
TEST(KessadClassify, ACopyThatCannotBeFiledIsLoggedAndTheAnswerStands)
{
    KessadHome k;
    std::string folder = k.home() + "/Messages/NONSPAM";
    std::filesystem::create_directories(folder);
    struct Unmount {
        std::string path;
        ~Unmount()
        {
            if (!path.empty())
                umount2(path.c_str(), MNT_DETACH);
        }
    } unmount;
    int expected = EACCES;
    if (geteuid() == 0) {
        // Root writes into a folder whatever its mode: a read-only view of it
        // instead, in a mount namespace of this test's own that the daemon
        // started next shares.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
            GTEST_SKIP() << "needs a mount namespace of its own (root, mount allowed)";
        unmount.path = folder;
        if (mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            GTEST_SKIP() << "cannot make a read-only view";
        expected = EROFS;
    } else {
        chmod(folder.c_str(), 0500);
    }
    k.start();
    write_file(k.files("m.msg"), make_message("m"));
    UniqueFd fd = k.connect();
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    EXPECT_EQ(read_file(k.files("m.bog")), tagged_by_fake(make_message("m"), "No"));
    EXPECT_TRUE(entries(folder).empty());
    EXPECT_TRUE(has_log_text(k, "Unable to file a copy of " + k.files("m.msg") + " in " + folder +
                                    " - rc=" + std::to_string(expected) + " (" +
                                    std::strerror(expected) + ")"))
        << k.log();
    fd.reset();
    EXPECT_EQ(quit(k), 0);
    chmod(folder.c_str(), 0700);
}

// A client that leaves while its message is classified never reads the
// result file, and nobody else would remove it: the daemon does.
TEST(KessadClassify, AResultTheClientLeftBehindIsRemoved)
{
    KessadHome k;
    // A slow answer: the client has surely gone before the reply is sent.
    k.controls("trickle_ms=20\ntrickle_bytes=32");
    k.start();
    write_file(k.files("m.msg"), make_message("m", 600));
    {
        UniqueFd gone = k.connect();
        ASSERT_TRUE(send_message(gone.get(), "FILE " + k.files("m.msg") + " " + k.files("gone.bog") + " "));
    }
    UniqueFd fd = k.connect();  // waits in the queue until that exchange is over
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("kept.bog")), "NONSPAM");
    EXPECT_FALSE(file_exists(k.files("gone.bog")));
    EXPECT_TRUE(file_exists(k.files("kept.bog")));
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

TEST(KessadClassify, AnExistingResultFileIsLeftAlone)
{
    KessadHome k;
    k.start();
    write_file(k.files("m.msg"), make_message("m"));
    write_file(k.files("m.bog"), "the user's own file");
    UniqueFd fd = k.connect();
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    EXPECT_EQ(read_file(k.files("m.bog")), "the user's own file");
    EXPECT_EQ(read_file(k.home() + "/Messages/NONSPAM/m.msg"), make_message("m"));
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

// A result file that cannot be written whole (here: its file system is
// full) would hand the mail client a cut message: the exchange is an error
// and the part written is removed.
TEST(KessadClassify, AResultThatCannotBeWrittenWholeIsAnError)
{
    KessadHome k;
    std::string full = k.files("full");
    std::filesystem::create_directory(full);
    // Mounted in a namespace of this test's own, seen only by it and the
    // daemon it starts.
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "needs a small file system of its own (root, mount allowed)";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount {full};
    k.start();
    write_file(k.files("big.msg"), make_message("big", 64 * 1024));
    UniqueFd fd = k.connect();
    EXPECT_EQ(classify(fd.get(), k.files("big.msg"), full + "/big.bog"), "ERROR");
    EXPECT_FALSE(file_exists(full + "/big.bog"));
    EXPECT_TRUE(has_log_text(k, "Unable to write " + full + "/big.bog - rc=" + std::to_string(ENOSPC)));
    // A result that fits is written as ever.
    write_file(k.files("small.msg"), make_message("small"));
    EXPECT_EQ(classify(fd.get(), k.files("small.msg"), full + "/small.bog"), "NONSPAM");
    EXPECT_EQ(read_file(full + "/small.bog"), tagged_by_fake(make_message("small"), "No"));
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

TEST(KessadClassify, AMissingMessageFileIsAnErrorAndTheNextMessageIsRight)
{
    KessadHome k;
    k.start();
    UniqueFd fd = k.connect();
    EXPECT_EQ(classify(fd.get(), k.files("missing.msg"), k.files("missing.bog")), "ERROR");
    EXPECT_FALSE(file_exists(k.files("missing.bog")));
    // The classifier's output for the missing file was consumed: the next
    // exchange reads its own output.
    write_file(k.files("m.msg"), make_message("after"));
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    EXPECT_EQ(read_file(k.files("m.bog")), tagged_by_fake(make_message("after"), "No"));
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

// The classifier reads one path per line: a path holding a line break would
// have it answer twice and put every later answer out of step. Such a
// request is refused before the classifier sees it, even when a file of
// that very name exists, and nothing of it is filed or written.
TEST(KessadClassify, AMessagePathWithALineBreakIsRefusedAndTheNextMessageIsRight)
{
    KessadHome k;
    k.start();
    UniqueFd fd = k.connect();
    std::string spam = make_message("first part");
    spam.insert(0, "X-Fake-Verdict: Yes\r\n");
    write_file(k.files("a.msg"), spam);
    write_file(k.files("b.msg"), make_message("second part"));
    for (const char* cut : {"\n", "\r", "\r\n"}) {
        const std::string name = std::string("a.msg") + cut + "b.msg";
        write_file(k.files(name), make_message("named with a line break"));
        EXPECT_EQ(classify(fd.get(), k.files(name), k.files("cut.bog")), "ERROR")
            << static_cast<int>(cut[0]);
        EXPECT_FALSE(file_exists(k.files("cut.bog")));
    }
    for (const char* folder : {"Messages", "Messages/SPAM", "Messages/NONSPAM", "Messages/UNSURE"})
        EXPECT_EQ(entries(k.home() + "/" + folder).size(), folder == std::string("Messages") ? 3u : 0u)
            << folder;
    write_file(k.files("m.msg"), make_message("after"));
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    EXPECT_EQ(read_file(k.files("m.bog")), tagged_by_fake(make_message("after"), "No"));
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

// The position of the first log text that begins with `start`, at or after
// `from`; -1 when there is none.
int find_text(const std::vector<std::string>& texts, const std::string& start, int from = 0)
{
    for (std::size_t i = static_cast<std::size_t>(from); i < texts.size(); ++i)
        if (texts[i].rfind(start, 0) == 0)
            return static_cast<int>(i);
    return -1;
}

// A classifier that ends on a message: that message is answered ERROR with
// nothing filed and no result file; the log says what the classifier said
// and what was done; and the next message is classified by a new one,
// without anyone sending CYCLE.
TEST(KessadHeal, AnEndedClassifierIsRestartedForTheNextMessage)
{
    KessadHome k;
    k.controls("stderr=cannot open the word lists\ndie\nexit=3");
    k.start();
    UniqueFd fd = k.connect();
    write_file(k.files("m.msg"), make_message("m"));
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("r0.bog")), "ERROR");
    EXPECT_FALSE(file_exists(k.files("r0.bog")));
    for (const char* dir : {"Messages", "Messages/SPAM", "Messages/NONSPAM", "Messages/UNSURE"})
        EXPECT_FALSE(file_exists(k.home() + "/" + dir + "/m.msg")) << dir;
    k.controls("");
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("r1.bog")), "NONSPAM");
    EXPECT_EQ(read_file(k.files("r1.bog")), tagged_by_fake(make_message("m"), "No"));

    auto texts = log_texts(k.log());
    int said = find_text(texts, "bogofilter said: cannot open the word lists");
    int failed = find_text(texts, "Classifying " + k.files("m.msg") +
                                      " failed: bogofilter ended - answered ERROR");
    int restarting = find_text(texts, "Restarting bogofilter (try 1) - it has ended");
    int restarted = find_text(texts, "bogofilter restarted - pid=", restarting);
    EXPECT_GE(said, 0) << k.log();
    EXPECT_GE(find_text(texts, "bogofilter ended with ERROR"), 0) << k.log();
    EXPECT_GE(failed, 0) << k.log();
    EXPECT_GT(restarting, failed) << k.log();
    EXPECT_GT(restarted, restarting) << k.log();
    auto children = k.children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(texts[static_cast<std::size_t>(restarted)],
              "bogofilter restarted - pid=" + std::to_string(children[0]));
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

// kill -9 of the classifier, while it waits and in the middle of an
// answer: a cut answer never reaches a result file, and the next message
// is classified again.
TEST(KessadHeal, AKilledClassifierIsRestarted)
{
    KessadHome k;
    k.start();
    UniqueFd fd = k.connect();
    std::string message = make_message("m", 3000);
    write_file(k.files("m.msg"), message);

    auto children = k.children();
    ASSERT_EQ(children.size(), 1u);
    kill(children[0], SIGKILL);
    ASSERT_TRUE(wait_until([&] { return has_log_text(k, "bogofilter ended abnormlly, status=9"); }, 10s));
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("idle.bog")), "NONSPAM");
    EXPECT_EQ(read_file(k.files("idle.bog")), tagged_by_fake(message, "No"));

    // Slowly: the kill lands while the answer is half written.
    k.controls("trickle_ms=50\ntrickle_bytes=200");
    children = k.children();
    ASSERT_EQ(children.size(), 1u);
    ASSERT_TRUE(send_message(fd.get(), "FILE " + k.files("m.msg") + " " + k.files("cut.bog") + " "));
    // Once the answer has begun to arrive, however loaded the machine.
    ASSERT_TRUE(wait_until([&] { return !read_file(k.files("cut.bog")).empty(); }, 20s));
    kill(children[0], SIGKILL);
    EXPECT_EQ(next_reply(fd.get(), 20s), "ERROR");
    EXPECT_FALSE(file_exists(k.files("cut.bog")));
    k.controls("");
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("after.bog")), "NONSPAM");
    EXPECT_EQ(read_file(k.files("after.bog")), tagged_by_fake(message, "No"));
    auto texts = log_texts(k.log());
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "bogofilter ended abnormlly, status=9"), 2);
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

// A classifier that cannot be started again is tried with a growing pause
// between tries: requests that come while the next try is far off are
// answered ERROR at once, saying when it is. Once it runs and answers, the
// next trouble is tried again at once.
TEST(KessadHeal, TriesComeFurtherApartUntilOneSucceeds)
{
    KessadHome k;
    k.start();
    UniqueFd fd = k.connect();
    write_file(k.files("m.msg"), make_message("m"));
    std::string program = k.home() + "/bogofilter";
    std::filesystem::rename(program, k.files("bogofilter"));
    auto children = k.children();
    ASSERT_EQ(children.size(), 1u);
    kill(children[0], SIGKILL);
    ASSERT_TRUE(wait_until([&] { return has_log_text(k, "bogofilter ended abnormlly, status=9"); }, 10s));

    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("x.bog")), "ERROR") << i;
    auto took = std::chrono::steady_clock::now() - started;
    // Tries after pauses of 0.1, 0.2, 0.4 and 0.8 s; then the next one is
    // more than the second a request waits away.
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 8s);
    auto texts = log_texts(k.log());
    int last = -1;
    for (int t = 1; t <= 5; ++t) {
        int at = find_text(texts, "Restarting bogofilter (try " + std::to_string(t) + ") - ");
        EXPECT_GT(at, last) << t << "\n" << k.log();
        last = at;
    }
    EXPECT_EQ(find_text(texts, "Restarting bogofilter (try 6)"), -1) << k.log();
    EXPECT_GE(find_text(texts, "bogofilter could not be restarted - next try in 1600 ms"), 0)
        << k.log();
    EXPECT_GE(find_text(texts, "bogofilter is not running - " + k.files("m.msg") +
                                   " answered ERROR; next restart in "),
              0)
        << k.log();
    EXPECT_GE(find_text(texts, "Unable to start " + program + " - rc=2"), 0);

    // Back in place: the next try after its pause succeeds.
    std::filesystem::rename(k.files("bogofilter"), program);
    k.controls("");
    std::this_thread::sleep_for(1700ms);
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("y.bog")), "NONSPAM");
    EXPECT_EQ(k.children().size(), 1u);
    // Answered: the count starts again.
    k.controls("die");
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("z.bog")), "ERROR");
    k.controls("");
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("w.bog")), "NONSPAM");
    texts = log_texts(k.log());
    EXPECT_GE(find_text(texts, "Restarting bogofilter (try 1) - it has ended", last), 0) << k.log();
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

struct EndRow {
    std::string controls;
    std::string log_text;
};

TEST(KessadClassifier, HowTheClassifierEndedIsLogged)
{
    const EndRow rows[] = {
        {"die\nexit=0", "bogofilter ended with SPAM"},
        {"die\nexit=1", "bogofilter ended with NONSPAM"},
        {"die\nexit=2", "bogofilter ended with UNSURE"},
        {"die\nexit=3", "bogofilter ended with ERROR"},
        {"die\nexit=7", "bogofilter ended with unrecognised exitcode 7"},
        {"die_signal=11", "bogofilter ended abnormlly, status=11"},
    };
    KessadHome k;
    k.start();
    UniqueFd fd = k.connect();
    write_file(k.files("m.msg"), make_message("m"));
    for (const EndRow& row : rows) {
        SCOPED_TRACE(row.log_text);
        k.controls(row.controls);
        EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("m.bog")), "ERROR");
        EXPECT_TRUE(wait_until([&] { return has_log_text(k, row.log_text); }, 10s));
        k.controls("");
        EXPECT_TRUE(send_message(fd.get(), "CYCLE"));
    }
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

// What the classifier writes to its standard error reaches the log, one
// line each, cleaned of control bytes; it is shown nowhere else.
TEST(KessadClassifier, ItsErrorOutputIsLoggedAndShownNowhereElse)
{
    KessadHome k;
    k.controls("stderr=word list\tbroken \x1b[31mred\x07");
    k.start();
    write_file(k.files("m.msg"), make_message("m"));
    {
        UniqueFd fd = k.connect();
        EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    }
    EXPECT_EQ(quit(k), 0);
    EXPECT_TRUE(has_log_text(k, "bogofilter said: word list broken ?[31mred?")) << k.log();
    EXPECT_FALSE(contains(k.log(), "\x1b"));
    EXPECT_EQ(k.daemon_stdout(), "STDERR:1 api=0 read=0\r\n");
    EXPECT_FALSE(contains(read_file(k.runtime() + "/stderr.txt"), "broken"));
}

// Descriptors the daemon inherited from whoever started it are not passed on:
// the classifier holds its three pipes and nothing else.
TEST(KessadClassifier, HoldsOnlyItsThreeStandardStreams)
{
    KessadHome k;
    std::string marker = k.files("inherited");
    write_file(marker, "");
    UniqueFd inherited(open(marker.c_str(), O_RDONLY));  // not close-on-exec
    ASSERT_TRUE(inherited);
    k.start();
    inherited.reset();
    auto children = k.children();
    ASSERT_EQ(children.size(), 1u);
    // The classifier may hold files of its own for a moment (a sanitizer
    // runtime does at start); what must never be there is ours.
    std::string fds = "/proc/" + std::to_string(children[0]) + "/fd";
    std::set<std::string> held = entries(fds);
    for (const char* stream : {"0", "1", "2"})
        EXPECT_TRUE(held.count(stream)) << stream;
    for (const auto& fd : held) {
        std::error_code ec;
        EXPECT_NE(std::filesystem::read_symlink(fds + "/" + fd, ec).string(), marker) << fd;
    }
    EXPECT_EQ(quit(k), 0);
}

// Started with its standard output closed, the daemon must not let its log
// (or anything else) take that number: the line written to standard output
// at each end of the classifier would land there.
TEST(KessadStart, AClosedStandardOutputIsNotTakenByItsFiles)
{
    KessadHome k;
    ProcessOptions options;
    options.env["XDG_RUNTIME_DIR"] = k.runtime();
    std::string program = k.home() + "/kessad";
    Process daemon("/bin/sh", {"sh", "-c", "exec \"$0\" >&-", program}, options);
    ASSERT_TRUE(wait_until([&] { return file_exists(k.socket_path()); }, 15s));
    write_file(k.files("m.msg"), make_message("m"));
    {
        UniqueFd fd = k.connect();
        EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("0.bog")), "NONSPAM");
        EXPECT_TRUE(send_message(fd.get(), "CYCLE"));
        EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("1.bog")), "NONSPAM");
        EXPECT_TRUE(send_message(fd.get(), "QUIT"));
    }
    auto status = daemon.wait(15s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(contains(k.log(), "STDERR:")) << k.log();
}

// A message path that names a FIFO never holds up the server: the fake
// classifier tags it as an empty message, nothing is filed, and the next
// request is served.
TEST(KessadClassify, AMessagePathThatIsAFifoIsNotFiledAndServingGoesOn)
{
    KessadHome k;
    k.start();
    ASSERT_EQ(mkfifo(k.files("fifo.msg").c_str(), 0600), 0);
    UniqueFd fd = k.connect();
    EXPECT_EQ(classify(fd.get(), k.files("fifo.msg"), k.files("fifo.bog"), 10s), "NONSPAM");
    EXPECT_FALSE(file_exists(k.home() + "/Messages/NONSPAM/fifo.msg"));
    write_file(k.files("m.msg"), make_message("m"));
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

TEST(KessadProtocol, UnknownRequestsGetNoReplyAndChangeNothing)
{
    KessadHome k;
    k.start();
    UniqueFd fd = k.connect();
    for (const char* request : {"quit", "QUIT!", "QUIT ", "QUI", "CYCLE ", "cycle", "FILE ",
                                "FILE", "file a b ", "HELLO"}) {
        EXPECT_TRUE(send_message(fd.get(), request));
        EXPECT_EQ(next_reply(fd.get(), 200ms), std::nullopt) << request;
    }
    // A FILE request without a second path is answered ERROR at once.
    EXPECT_TRUE(send_message(fd.get(), "FILE nothing-else "));
    EXPECT_EQ(next_reply(fd.get(), 10s), "ERROR");
    // None of the look-alikes was QUIT: the daemon goes on after this close.
    write_file(k.files("m.msg"), make_message("m"));
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    fd.reset();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(k.daemon().running());
    EXPECT_EQ(quit(k), 0);
}

TEST(KessadProtocol, RequestsWaitingTogetherAreAnsweredInOrder)
{
    KessadHome k;
    k.start();
    UniqueFd fd = k.connect();
    const char* verdicts[] = {"Yes", "No", "Unsure", "Yes"};
    for (int i = 0; i < 4; ++i) {
        std::string name = "m";
        name += std::to_string(i);
        std::string message = make_message(name);
        message.insert(0, std::string("X-Fake-Verdict: ") + verdicts[i] + "\r\n");
        write_file(k.files(name + ".msg"), message);
        EXPECT_TRUE(send_message(fd.get(), "FILE " + k.files(name + ".msg") + " " +
                                               k.files(name + ".bog") + " "));
    }
    for (const char* reply : {"SPAM", "NONSPAM", "UNSURE", "SPAM"})
        EXPECT_EQ(next_reply(fd.get(), 20s), reply);
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

TEST(KessadProtocol, AnOverlongRequestEndsOnlyThatConnection)
{
    KessadHome k;
    k.start();
    UniqueFd fd = k.connect();
    EXPECT_TRUE(send_message(fd.get(), "FILE " + std::string(252, 'a')));  // 257 bytes
    EXPECT_EQ(next_reply(fd.get(), 10s), "");                              // closed
    fd = k.connect();
    write_file(k.files("m.msg"), make_message("m"));
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    // A request of exactly 256 bytes is still taken.
    // "FILE " + dir + "/long-" + n... + " " + dir + "/l.bog" + " "
    std::string dir = k.files("");
    dir.pop_back();
    std::string path = k.files("long-" + std::string(256 - 19 - 2 * dir.size(), 'n'));
    write_file(path, make_message("long"));
    std::string request = "FILE " + path + " " + k.files("l.bog") + " ";
    ASSERT_EQ(request.size(), 256u);
    EXPECT_TRUE(send_message(fd.get(), request));
    EXPECT_EQ(next_reply(fd.get(), 20s), "NONSPAM");
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

TEST(KessadProtocol, AfterQuitTheConnectionIsStillServedUntilItCloses)
{
    KessadHome k;
    k.start();
    write_file(k.files("m.msg"), make_message("m"));
    {
        UniqueFd idle = k.connect();  // a client that leaves without QUIT
    }
    UniqueFd fd = k.connect();
    EXPECT_TRUE(send_message(fd.get(), "QUIT"));
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(k.daemon().running());
    fd.reset();
    EXPECT_EQ(k.exit_code(), 0);
    EXPECT_FALSE(file_exists(k.socket_path()));
}

TEST(KessadProtocol, TheChannelClientClassifiesAndQuits)
{
    KessadHome k;
    k.controls("verdict=Unsure");
    k.start();
    write_file(k.files("m.msg"), make_message("m"));
    ProcessOptions options;
    options.env["XDG_RUNTIME_DIR"] = k.runtime();
    options.stdout_path = k.files("client.out");
    Process client(CHANNEL_CLIENT_BIN,
                   {"channel_client", "--home", k.home(), "--expect-reply",
                    "FILE " + k.files("m.msg") + " " + k.files("m.bog") + " ", "--no-reply", "QUIT"},
                   options);
    auto status = client.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(read_file(k.files("client.out")), "UNSURE\n");
    EXPECT_EQ(k.exit_code(), 0);
}

// Every connected proxy is served; one that holds its connection without a
// request never keeps another waiting.
TEST(KessadServe, SeveralClientsAreServedAndAnIdleOneHoldsNobodyUp)
{
    KessadHome k;
    k.start();
    UniqueFd idle = k.connect();
    UniqueFd a = k.connect();
    UniqueFd b = k.connect();
    for (int i = 0; i < 3; ++i) {
        std::string name = "m" + std::to_string(i);
        write_file(k.files(name + ".msg"), make_message(name));
        EXPECT_EQ(classify(a.get(), k.files(name + ".msg"), k.files(name + "a.bog"), 10s), "NONSPAM");
        EXPECT_EQ(classify(b.get(), k.files(name + ".msg"), k.files(name + "b.bog"), 10s), "NONSPAM");
    }
    // Requests of two clients waiting together are both answered.
    ASSERT_TRUE(send_message(a.get(), "FILE " + k.files("m0.msg") + " " + k.files("ta.bog") + " "));
    ASSERT_TRUE(send_message(b.get(), "FILE " + k.files("m1.msg") + " " + k.files("tb.bog") + " "));
    EXPECT_EQ(next_reply(a.get(), 10s), "NONSPAM");
    EXPECT_EQ(next_reply(b.get(), 10s), "NONSPAM");
    idle.reset();
    a.reset();
    b.reset();
    EXPECT_EQ(quit(k), 0);
}

// Every channel of as many proxies as one home may have is served at once;
// one connection more waits in the listen queue until one of them goes.
TEST(KessadServe, EveryChannelOfEveryProxyOfAHomeIsServedAtOnce)
{
    KessadHome k;
    k.start();
    write_file(k.files("m.msg"), make_message("m"));
    // Each taken in before the next knocks (a request it answers at once,
    // without the classifier): one left in the queue fails here, rather
    // than a later one waiting in connect.
    std::vector<UniqueFd> channels;
    for (std::size_t i = 0; i < max_channel_clients; ++i) {
        channels.push_back(k.connect());
        ASSERT_TRUE(send_message(channels[i].get(), "FILE nothing-else ")) << i;
        ASSERT_EQ(next_reply(channels[i].get(), 10s), "ERROR") << i;
    }
    EXPECT_EQ(classify(channels.back().get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    UniqueFd waiting = k.connect();
    ASSERT_TRUE(send_message(waiting.get(), "FILE nothing-else "));
    EXPECT_EQ(next_reply(waiting.get(), 500ms), std::nullopt);
    channels.front().reset();
    EXPECT_EQ(next_reply(waiting.get(), 10s), "ERROR");
    channels.clear();
    waiting.reset();
    EXPECT_EQ(quit(k), 0);
}

// Requests of several clients are taken in the order they were sent, not
// in the order the clients connected.
TEST(KessadServe, RequestsAreServedInTheOrderTheyArrived)
{
    KessadHome k;
    k.controls("trickle_ms=100\ntrickle_bytes=100");
    k.start();
    UniqueFd first = k.connect();
    UniqueFd early = k.connect();  // connected early, asks late
    UniqueFd late = k.connect();   // connected late, asks early
    for (const char* name : {"first", "early", "late"})
        write_file(k.files(std::string(name) + ".msg"), make_message(name, 500));
    // Each connection taken in by the daemon (a request it answers at once).
    for (int fd : {first.get(), early.get(), late.get()}) {
        ASSERT_TRUE(send_message(fd, "FILE nothing-else "));
        ASSERT_EQ(next_reply(fd, 10s), "ERROR");
    }
    auto request = [&](const char* name) {
        return "FILE " + k.files(std::string(name) + ".msg") + " " +
               k.files(std::string(name) + ".bog") + " ";
    };
    ASSERT_TRUE(send_message(first.get(), request("first")));
    std::this_thread::sleep_for(200ms);  // its exchange is under way
    ASSERT_TRUE(send_message(late.get(), request("late")));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(send_message(early.get(), request("early")));
    EXPECT_EQ(next_reply(first.get(), 20s), "NONSPAM");
    EXPECT_EQ(next_reply(late.get(), 20s), "NONSPAM");
    EXPECT_EQ(next_reply(early.get(), 20s), "NONSPAM");
    auto texts = log_texts(k.log());
    int at_first = find_text(texts, "NONSPAM: " + k.files("first.msg"));
    int at_late = find_text(texts, "NONSPAM: " + k.files("late.msg"));
    int at_early = find_text(texts, "NONSPAM: " + k.files("early.msg"));
    EXPECT_GE(at_first, 0);
    EXPECT_GT(at_late, at_first) << k.log();
    EXPECT_GT(at_early, at_late) << k.log();
    first.reset();
    early.reset();
    late.reset();
    EXPECT_EQ(quit(k), 0);
}

// QUIT says a proxy is done: the daemon ends when the last client to go
// had sent it, and not while another is connected.
TEST(KessadServe, QuitEndsTheDaemonOnlyOnceNoOtherClientIsLeft)
{
    KessadHome k;
    k.start();
    write_file(k.files("m.msg"), make_message("m"));
    UniqueFd staying = k.connect();
    {
        UniqueFd leaving = k.connect();
        EXPECT_TRUE(send_message(leaving.get(), "QUIT"));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(k.daemon().running());
    EXPECT_EQ(classify(staying.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    EXPECT_TRUE(send_message(staying.get(), "QUIT"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(k.daemon().running());  // until it has closed its end
    staying.reset();
    EXPECT_EQ(k.exit_code(), 0);
    EXPECT_FALSE(file_exists(k.socket_path()));
    EXPECT_EQ(k.daemon_stdout(), "STDERR:1 api=0 read=0\r\n");  // the classifier was stopped
}

// A daemon whose home has no proxy left (the last one went without QUIT,
// or none ever came) ends by itself after the idle limit; a connection
// held without requests keeps it.
TEST(KessadServe, WithoutAnyClientItEndsAfterTheIdleLimit)
{
    {
        KessadHome never;
        never.start({{"KESSAD_IDLE_MS", "500"}});
        EXPECT_EQ(never.exit_code(10s), 0);
        EXPECT_FALSE(file_exists(never.socket_path()));
    }
    KessadHome k;
    k.start({{"KESSAD_IDLE_MS", "500"}});
    std::chrono::steady_clock::time_point gone;
    {
        UniqueFd held = k.connect();
        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE(k.daemon().running());
        write_file(k.files("m.msg"), make_message("m"));
        EXPECT_EQ(classify(held.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
        // Taken before the close: the idle time cannot have begun earlier.
        gone = std::chrono::steady_clock::now();
    }  // gone without QUIT
    EXPECT_EQ(k.exit_code(10s), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - gone, 400ms);
    EXPECT_TRUE(has_log_text(k, "No proxy connected for 500 ms - ending")) << k.log();
    EXPECT_FALSE(file_exists(k.socket_path()));
    EXPECT_EQ(k.daemon_stdout(), "STDERR:1 api=0 read=0\r\n");
}

TEST(KessadCycle, TwoCyclesInARowRestartTheClassifierAndLeaveNoHandleOpen)
{
    KessadHome k;
    k.start();
    write_file(k.files("m.msg"), make_message("m"));
    UniqueFd fd = k.connect();
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("0.bog")), "NONSPAM");
    int fds_before = k.open_fds();
    auto children_before = k.children();
    ASSERT_EQ(children_before.size(), 1u);

    EXPECT_TRUE(send_message(fd.get(), "CYCLE"));
    EXPECT_TRUE(send_message(fd.get(), "CYCLE"));
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("1.bog")), "NONSPAM");
    EXPECT_EQ(k.open_fds(), fds_before);
    auto children_after = k.children();
    ASSERT_EQ(children_after.size(), 1u);
    EXPECT_NE(children_after[0], children_before[0]);
    int ended = 0;
    for (const auto& text : log_texts(k.log()))
        ended += text.rfind("bogofilter ended", 0) == 0;
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(k.daemon_stdout(), "STDERR:1 api=0 read=0\r\nSTDERR:1 api=0 read=0\r\n");
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

// CYCLE with the program gone: every request is ERROR (each later try on its
// own fails too) until a start succeeds.
TEST(KessadCycle, AFailedRestartAnswersErrorUntilAStartSucceeds)
{
    KessadHome k;
    k.start();
    write_file(k.files("m.msg"), make_message("m"));
    UniqueFd fd = k.connect();
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("0.bog")), "NONSPAM");
    int fds_before = k.open_fds();
    std::string program = k.home() + "/bogofilter";
    std::filesystem::rename(program, k.files("bogofilter"));
    EXPECT_TRUE(send_message(fd.get(), "CYCLE"));
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("1.bog")), "ERROR");
    EXPECT_FALSE(file_exists(k.files("1.bog")));
    EXPECT_TRUE(has_log_text(k, "Unable to start " + program + " - rc=2"));
    EXPECT_TRUE(k.children().empty());

    std::filesystem::rename(k.files("bogofilter"), program);
    EXPECT_TRUE(send_message(fd.get(), "CYCLE"));
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("2.bog")), "NONSPAM");
    EXPECT_EQ(k.open_fds(), fds_before);
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

// A classifier that ignores both the end of its input and the interrupt is
// killed after a grace period instead of keeping the daemon waiting.
TEST(KessadCycle, AClassifierThatWillNotEndIsKilled)
{
    KessadHome k;
    k.start();
    write_file(k.files("m.msg"), make_message("m"));
    UniqueFd fd = k.connect();
    k.controls("stubborn");
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("0.bog")), "NONSPAM");
    EXPECT_TRUE(send_message(fd.get(), "CYCLE"));
    EXPECT_TRUE(
        wait_until([&] { return has_log_text(k, "bogofilter ended abnormlly, status=9"); }, 20s));
    k.controls("");
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("1.bog"), 30s), "NONSPAM");
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

// Collecting once hung for ever on both of the first two: an output of
// exactly 4096 bytes, and an output shorter than the message file.
TEST(KessadCollect, OutputThatWouldHaveHungEndsAndSlowOutputIsKept)
{
    KessadHome k;
    k.start({{"KESSAD_STALL_MS", "1500"}});
    UniqueFd fd = k.connect();

    write_file(k.files("exact.msg"), make_message("exact", 3000));
    k.controls("output_len=4096");
    EXPECT_EQ(classify(fd.get(), k.files("exact.msg"), k.files("exact.bog")), "NONSPAM");
    EXPECT_EQ(read_file(k.files("exact.bog")).size(), 4096u);

    const char* restart = "bogofilter gave no answer for 1500 ms - restarting it";
    int restarts = 0;
    for (const char* controls : {"output_len=100", "silent"}) {
        SCOPED_TRACE(controls);
        write_file(k.files("short.msg"), make_message("short", 6000));
        k.controls(controls);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(classify(fd.get(), k.files("short.msg"), k.files("short.bog")), "ERROR");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
        EXPECT_FALSE(file_exists(k.files("short.bog")));
        auto texts = log_texts(k.log());
        EXPECT_EQ(std::count(texts.begin(), texts.end(), restart), ++restarts);
        k.controls("");
        EXPECT_EQ(classify(fd.get(), k.files("short.msg"), k.files("next.bog")), "NONSPAM");
        EXPECT_EQ(read_file(k.files("next.bog")), tagged_by_fake(make_message("short", 6000), "No"));
        std::filesystem::remove(k.files("next.bog"));
    }

    // Pieces 100 ms apart for longer than the stall bound: never cut off.
    std::string slow = make_message("slow", 2500);
    write_file(k.files("slow.msg"), slow);
    k.controls("trickle_ms=100\ntrickle_bytes=100");
    EXPECT_EQ(classify(fd.get(), k.files("slow.msg"), k.files("slow.bog"), 30s), "NONSPAM");
    EXPECT_EQ(read_file(k.files("slow.bog")), tagged_by_fake(slow, "No"));
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

// A classifier that announces its answer's length in its first answer ends
// the exchange on the answer's last byte. With the quiet period longer than
// the reply may take, answers of whole 4096-byte pieces (which once ended
// only on the quiet period) must still come back.
TEST(KessadCollect, AnAnnouncedLengthEndsTheAnswerWithoutTheQuietPeriod)
{
    KessadHome k;
    k.start({{"KESSAD_QUIET_MS", "600000"}});
    UniqueFd fd = k.connect();
    std::string message = make_message("announced", 3000);
    write_file(k.files("m.msg"), message);
    for (int pieces : {1, 2, 3, 64}) {
        SCOPED_TRACE(pieces);
        std::string length = std::to_string(pieces * 4096);
        k.controls("announce\noutput_len=" + length);
        std::string result = k.files(length + ".bog");
        EXPECT_EQ(classify(fd.get(), k.files("m.msg"), result, 20s), "NONSPAM");
        EXPECT_EQ(read_file(result).size(), static_cast<std::size_t>(pieces) * 4096);
    }
    k.controls("announce");
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("whole.bog"), 20s), "NONSPAM");
    EXPECT_EQ(read_file(k.files("whole.bog")), tagged_by_fake(message, "No"));

    // An announcement short of the output: the exchange takes what was
    // announced, and the next one starts on its own answer.
    k.controls("announce_len=1000");
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("cut.bog"), 20s), "NONSPAM");
    EXPECT_EQ(read_file(k.files("cut.bog")), tagged_by_fake(message, "No").substr(0, 1000));
    k.controls("announce\nverdict=Yes");
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("next.bog"), 20s), "SPAM");
    EXPECT_EQ(read_file(k.files("next.bog")), tagged_by_fake(message, "Yes"));
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

struct SignalRow {
    int signo;
    int code;
};

void PrintTo(const SignalRow& row, std::ostream* out)
{
    *out << "signal " << row.signo << " -> " << row.code;
}

class KessadSignal : public testing::TestWithParam<SignalRow> {};

TEST_P(KessadSignal, EndsWithItsCodeEvenInTheMiddleOfAnExchange)
{
    KessadHome k;
    k.start();
    write_file(k.files("m.msg"), make_message("m"));
    UniqueFd fd = k.connect();
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    auto children = k.children();
    ASSERT_EQ(children.size(), 1u);
    k.controls("silent");
    EXPECT_TRUE(send_message(fd.get(), "FILE " + k.files("m.msg") + " " + k.files("n.bog") + " "));
    std::this_thread::sleep_for(200ms);  // the exchange is waiting for the classifier

    std::string log_before = k.log();
    k.daemon().signal(GetParam().signo);
    EXPECT_EQ(k.exit_code(), GetParam().code);
    EXPECT_EQ(k.log(), log_before);
    // The classifier sees the end of its input and goes too.
    EXPECT_TRUE(wait_until(
        [&] {
            std::string stat = read_file("/proc/" + std::to_string(children[0]) + "/stat");
            return stat.empty() || contains(stat, ") Z ");
        },
        10s));
}

INSTANTIATE_TEST_SUITE_P(Signals, KessadSignal,
                         testing::Values(SignalRow {SIGINT, 1}, SignalRow {SIGQUIT, 2},
                                         SignalRow {SIGTERM, 3}),
                         [](const auto& row) { return "Signal" + std::to_string(row.param.signo); });

// The channel is for our own user only; another user's client is closed at
// once and its request never reaches the classifier.
TEST(KessadPeer, AnotherUsersClientIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    KessadHome k;
    chmod(k.files("").c_str(), 0777);
    mode_t old_mask = umask(0);  // a socket file others may open
    k.start();
    umask(old_mask);
    // Only our own user may enter the home's channel folder: opened here to
    // let the other user knock at all.
    chmod(k.home().c_str(), 0711);
    chmod((k.home() + "/Channel").c_str(), 0711);
    write_file(k.files("m.msg"), make_message("m"));
    chmod(k.files("m.msg").c_str(), 0644);
    std::string request = "FILE " + k.files("m.msg") + " " + k.files("foreign.bog") + " ";
    std::string socket_path = k.socket_path();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 0: refused as expected; 1: could not become nobody; 2: no connection;
        // 3: got an answer.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            _exit(2);
        (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        pollfd pfd {fd, POLLIN, 0};
        if (poll(&pfd, 1, 10000) <= 0)
            _exit(3);
        char reply[256];
        ssize_t n = recv(fd, reply, sizeof reply, 0);
        // Closed with our request unread, the connection may report a reset.
        _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 3);
    }
    int status = 0;
    ASSERT_TRUE(wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 20s));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(file_exists(k.files("foreign.bog")));
    EXPECT_FALSE(file_exists(k.home() + "/Messages/NONSPAM/m.msg"));

    UniqueFd fd = k.connect();
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("own.bog")), "NONSPAM");
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

}  // namespace
}  // namespace vandrel::test
