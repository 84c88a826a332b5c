// The daemon as a whole: the real kessad binary in a private home folder,
// the fake classifier beside it, talked to over its channel.
#include "tests/daemon/kessad_fixture.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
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

TEST(KessadStart, ALiveDaemonKeepsItsChannelFromASecondOne)
{
    KessadHome first;
    first.start();
    KessadHome second;
    second.start({{"XDG_RUNTIME_DIR", first.runtime()}}, "", false);
    // The second daemon's server cannot take the name, so it stops its
    // classifier and ends as after a normal end.
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_TRUE(contains(second.log(), "Unable to serve " + first.socket_path() + " - rc="));
    UniqueFd fd = first.connect();
    auto message = first.files("m.msg");
    write_file(message, make_message("still served"));
    EXPECT_EQ(classify(fd.get(), message, first.files("m.bog")), "NONSPAM");
    fd.reset();
    EXPECT_EQ(quit(first), 0);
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

TEST(KessadClassify, SameNameTwiceLeavesOneCopyTheLater)
{
    KessadHome k;
    k.controls("verdict=Yes");
    k.start();
    std::filesystem::create_directory(k.files("a"));
    std::filesystem::create_directory(k.files("b"));
    write_file(k.files("a/x.msg"), make_message("first"));
    write_file(k.files("b/x.msg"), make_message("second"));
    UniqueFd fd = k.connect();
    EXPECT_EQ(classify(fd.get(), k.files("a/x.msg"), k.files("1.bog")), "SPAM");
    EXPECT_EQ(classify(fd.get(), k.files("b/x.msg"), k.files("2.bog")), "SPAM");
    EXPECT_EQ(entries(k.home() + "/Messages/SPAM"), std::set<std::string>{"x.msg"});
    EXPECT_EQ(read_file(k.home() + "/Messages/SPAM/x.msg"), make_message("second"));
    fd.reset();
    EXPECT_EQ(quit(k), 0);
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

TEST(KessadClassify, AnEndedClassifierMakesEveryRequestAnErrorUntilCycle)
{
    KessadHome k;
    k.controls("die\nexit=1");
    k.start();
    UniqueFd fd = k.connect();
    write_file(k.files("m.msg"), make_message("m"));
    for (int i = 0; i < 3; ++i) {
        if (i == 1)
            k.controls("");  // too late: it has ended
        // Built in steps: GCC 12 at -O3 warns falsely on "r" + to_string(i).
        std::string result = "r";
        result += std::to_string(i) + ".bog";
        result = k.files(result);
        EXPECT_EQ(classify(fd.get(), k.files("m.msg"), result), "ERROR");
        EXPECT_FALSE(file_exists(result));
    }
    EXPECT_TRUE(wait_until([&] { return has_log_text(k, "bogofilter ended with NONSPAM"); }, 10s));
    for (const char* dir : {"Messages", "Messages/SPAM", "Messages/NONSPAM", "Messages/UNSURE"})
        EXPECT_FALSE(file_exists(k.home() + "/" + dir + "/m.msg")) << dir;
    EXPECT_TRUE(send_message(fd.get(), "CYCLE"));
    EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("after.bog")), "NONSPAM");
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

TEST(KessadClassifier, ItsErrorOutputIsShownNowhere)
{
    KessadHome k;
    k.controls("stderr=secret-diagnostic-text");
    k.start();
    write_file(k.files("m.msg"), make_message("m"));
    {
        UniqueFd fd = k.connect();
        EXPECT_EQ(classify(fd.get(), k.files("m.msg"), k.files("m.bog")), "NONSPAM");
    }
    EXPECT_EQ(quit(k), 0);
    EXPECT_FALSE(contains(k.log(), "secret"));
    EXPECT_EQ(k.daemon_stdout(), "STDERR:1 api=0 read=0\r\n");
    EXPECT_FALSE(contains(read_file(k.runtime() + "/stderr.txt"), "secret"));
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
                   {"channel_client", "--expect-reply",
                    "FILE " + k.files("m.msg") + " " + k.files("m.bog") + " ", "--no-reply", "QUIT"},
                   options);
    auto status = client.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(read_file(k.files("client.out")), "UNSURE\n");
    EXPECT_EQ(k.exit_code(), 0);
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

TEST(KessadCycle, AFailedRestartAnswersErrorUntilACycleSucceeds)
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
    chmod(k.runtime().c_str(), 0711);
    chmod(k.files("").c_str(), 0777);
    mode_t old_mask = umask(0);  // a socket file others may open
    k.start();
    umask(old_mask);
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
