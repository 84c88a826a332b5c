/*
 * Checks the channel between proxy and daemon in three layers: where its socket lies, what the
 * requests on it say, and how packets travel over it. The path cases build a home in a temporary
 * folder; there channel_folder, with true as its last argument, makes the Channel folder, while
 * channel_path only works out the socket's path inside it. The request cases compare parse_request
 * with a table and with what file_request builds. The socket cases play both ends in one thread,
 * and what closing a descriptor does is part of what they check.
 */
#include "common/channel.hpp"
#include "platform/seqpacket.hpp"
#include "tests/support/test_support.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {
namespace {

using test::ScopedEnv;

// The channel lies in the home itself, whatever the environment says: a
// proxy started from a login session and one started from cron find the
// same daemon.
TEST(Channel, PathIsInTheHomesOwnFolderNamedAfterTheHome)
{
    test::TempDir home;
    test::TempDir runtime;
    std::string name = channel_file_name(home.path());
    // The name is the 7 characters of the prefix and 16 lower-case hexadecimal digits, 23 in all.
    // The search below starts at position 7 to skip the prefix.
    ASSERT_EQ(name.size(), 23u);
    EXPECT_EQ(name.substr(0, 7), "KESSAD-");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 7), std::string::npos) << name;
    const std::string expected = home / ("Channel/" + name);
    // Looking for it makes nothing; the daemon makes the folder.
    EXPECT_EQ(channel_path(home.path()), expected);
    EXPECT_FALSE(test::file_exists(home / "Channel"));
    ASSERT_TRUE(channel_folder(home.path(), nullptr, true));
    // The variable is set to a folder, not set, and set to nothing. The cast gives the null
    // pointer the type of the other elements; without it the list has no common type and the loop
    // does not compile.
    for (const char* xdg : {runtime.path().c_str(), static_cast<const char*>(nullptr), ""}) {
        ScopedEnv env("XDG_RUNTIME_DIR", xdg);
        EXPECT_EQ(channel_path(home.path()), expected) << (xdg ? xdg : "unset");
        EXPECT_EQ(channel_path(home.path() + "/"), expected) << (xdg ? xdg : "unset");
    }
    // lstat does not follow links, so a link named Channel would fail the S_ISDIR check. The mask
    // 07777 drops the file type and keeps the permission and special bits.
    struct stat st {};
    ASSERT_EQ(lstat((home / "Channel").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
}

TEST(Channel, OneHomeHasOneNameHoweverItIsWrittenAndTwoHomesTwo)
{
    test::TempDir top;
    std::string home = top / "home";
    // This folder has two uses: it is the second home, and it must exist for the spelling
    // other/../home to resolve.
    std::string other = top / "other";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(symlink(home.c_str(), (top / "link").c_str()), 0);
    const std::string name = channel_file_name(home);
    for (const std::string& same : {home + "/", top / "link", top / "other/../home", home + "//"})
        EXPECT_EQ(channel_file_name(same), name) << same;
    EXPECT_NE(channel_file_name(other), name);
    // The current folder, as the proxy gives it, is the same home too.
    char previous[4096];
    // The current folder belongs to the whole process, so it is put back before the names are
    // compared and before another test runs.
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(home.c_str()), 0);
    std::string here = channel_file_name(".");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(here, name);
}

// A home deeper than a socket address can name still has its channel.
TEST(Channel, AHomeOfAnyLengthHasAChannel)
{
    test::TempDir top;
    std::string home = top.path();
    // Each round adds 24 characters, so a short start ends between 200 and 223. The folder and the
    // 23-character name then add 32 more.
    while (home.size() < 200)
        home += "/a-folder-of-a-long-name";
    ASSERT_TRUE(std::filesystem::create_directories(home));
    ASSERT_TRUE(channel_folder(home, nullptr, true));
    auto path = channel_path(home);
    ASSERT_TRUE(path);
    // A Unix socket address on Linux has room for 108 bytes of path, so this path does not fit
    // into one as it stands.
    EXPECT_GT(path->size(), 108u);
    int error = 0;
    UniqueFd listener = seqpacket_listen(*path, 1, &error);
    ASSERT_TRUE(listener) << error;
    EXPECT_TRUE(test::file_exists(*path));
    UniqueFd client;
    // The connection waits in the listener's queue until it is accepted, which is why one thread
    // can connect first and accept afterwards.
    ASSERT_EQ(seqpacket_connect(*path, &client, &error), ChannelOpen::ok) << error;
    UniqueFd served = seqpacket_accept(listener.get(), &error);
    ASSERT_TRUE(served);
    ASSERT_TRUE(seqpacket_send(client.get(), "QUIT"));
    char buf[16];
    EXPECT_EQ(seqpacket_recv(served.get(), buf, sizeof buf, nullptr), 4);
    EXPECT_TRUE(seqpacket_listener_alive(*path));
    // Nothing but the channel was made beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home + "/Channel"),
                            std::filesystem::directory_iterator()),
              1);
}

// Another user (who could only have made it in a home open to others), or a
// link, would let someone else stand in for the daemon.
TEST(Channel, TheChannelFolderIsRefusedUnlessARealFolderOfOurOwn)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& channel, const std::string& elsewhere)> make;
    };
    // Giving a folder away with chown takes root's rights on Linux, so that case depends on who
    // runs the test.
    const bool root = geteuid() == 0;
    const Case cases[] = {
        {"a link to a folder of ours",
         [](const std::string& channel, const std::string& elsewhere) {
             // The target is a folder of ours, so its owner cannot be the reason for the refusal;
             // only the link can.
             ASSERT_EQ(symlink(elsewhere.c_str(), channel.c_str()), 0);
         }},
        {"a file", [](const std::string& channel, const std::string&) {
             test::write_file(channel, "x");
         }},
        {"another user's folder",
         [](const std::string& channel, const std::string&) {
             ASSERT_EQ(mkdir(channel.c_str(), 0777), 0);
             ASSERT_EQ(chown(channel.c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case& c : cases) {
        // The name is a plain character pointer; making a string of it compares the text and not
        // the addresses.
        if (std::string(c.name) == "another user's folder" && !root) {
            std::printf("not root: another user's folder is not tried\n");
            continue;
        }
        test::TempDir home;
        test::TempDir elsewhere;
        // An ASSERT that fails inside make leaves only the lambda, and the checks below still run.
        c.make(home / "Channel", elsewhere.path());
        std::string error;
        EXPECT_FALSE(channel_path(home.path(), &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        // For the link this shows that nothing was made in the folder it points to.
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << c.name;
    }
    // One of ours that others may enter is ours to close again.
    test::TempDir home;
    ASSERT_EQ(mkdir((home / "Channel").c_str(), 0755), 0);
    // The lookup accepts the folder although its mode is wider; after the call with true the mode
    // must be 0700.
    ASSERT_TRUE(channel_path(home.path()));
    ASSERT_TRUE(channel_folder(home.path(), nullptr, true));
    struct stat st {};
    ASSERT_EQ(lstat((home / "Channel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Channel, FileRequestHasTheTrailingBlank)
{
    EXPECT_EQ(file_request("a", "b"), "FILE a b ");
    // 5 bytes for "FILE ", 15 for each path and one blank after each: 5 + 15 + 1 + 15 + 1 = 37.
    EXPECT_EQ(file_request("/t/00700001.msg", "/t/00700001.bog").size(), 37u);
}

TEST(Channel, RequestsAreReadAsTheDaemonTakesThem)
{
    using Kind = ChannelRequest::Kind;
    struct Case {
        std::string request;
        Kind kind;
        std::string message;  // for file
        std::string result;
    };
    // The results fit dropping the last byte first and splitting at the first blank after that.
    // "FILE a b c " leaves "a b c", hence "a" and "b c"; "FILE nothing-else " has no blank left
    // and is malformed. With nothing at all after "FILE " the request counts as other. Strings
    // with a zero byte need their length spelled out, or they would end there.
    const Case cases[] = {
        {"QUIT", Kind::quit, "", ""},
        {"CYCLE", Kind::cycle, "", ""},
        {"FILE /t/a.msg /t/a.bog ", Kind::file, "/t/a.msg", "/t/a.bog"},
        // The last byte ends the request whatever it is.
        {"FILE /t/a.msg /t/a.bog!", Kind::file, "/t/a.msg", "/t/a.bog"},
        {"FILE a b c ", Kind::file, "a", "b c"},  // the result path takes the rest
        {"FILE a  ", Kind::file, "a", ""},        // an empty result path
        {std::string("FILE a b\0c ", 11), Kind::file, "a", "b"},  // a zero byte ends it
        {"FILE x", Kind::malformed_file, "", ""},
        {"FILE nothing-else ", Kind::malformed_file, "", ""},
        {"FILE  b ", Kind::malformed_file, "", ""},  // no message path
        {std::string("FILE \0a b ", 10), Kind::malformed_file, "", ""},
        {"FILE ", Kind::other, "", ""},
        {"FILE", Kind::other, "", ""},
        {"file a b ", Kind::other, "", ""},
        {"QUIT ", Kind::other, "", ""},
        {"quit", Kind::other, "", ""},
        {"CYCLE ", Kind::other, "", ""},
        {"", Kind::other, "", ""},
    };
    for (const auto& c : cases) {
        ChannelRequest parsed = parse_request(c.request);
        EXPECT_EQ(parsed.kind, c.kind) << c.request;
        // Both paths must be empty for a request that is not a well-formed file request.
        EXPECT_EQ(parsed.message_path, c.message) << c.request;
        EXPECT_EQ(parsed.result_path, c.result) << c.request;
    }
    // What the proxy builds, the daemon reads back.
    const std::string built = file_request("/t/00700001.msg", "/t/00700001.bog");
    ChannelRequest back = parse_request(built);
    EXPECT_EQ(back.kind, Kind::file);
    EXPECT_EQ(back.message_path, "/t/00700001.msg");
    EXPECT_EQ(back.result_path, "/t/00700001.bog");
}

TEST(Seqpacket, KeepsMessageBoundariesAndReportsTruncation)
{
    test::TempDir dir;
    std::string path = dir / "sock";
    int error = 0;
    UniqueFd listener = seqpacket_listen(path, 1, &error);
    ASSERT_TRUE(listener) << error;
    UniqueFd client;
    ASSERT_EQ(seqpacket_connect(path, &client, &error), ChannelOpen::ok);
    UniqueFd served = seqpacket_accept(listener.get(), &error);
    ASSERT_TRUE(served);
    EXPECT_TRUE(peer_is_own_user(served.get()));

    ASSERT_TRUE(seqpacket_send(client.get(), "QUIT"));
    ASSERT_TRUE(seqpacket_send(client.get(), "CYCLE"));
    // One byte more than the buffer below holds. All three messages are queued before the first is
    // read, so run-together messages would show in the lengths 4, 5 and 256.
    ASSERT_TRUE(seqpacket_send(client.get(), std::string(257, 'x')));
    char buf[256];
    // Starting from true shows that a receive which fits clears the flag.
    bool truncated = true;
    EXPECT_EQ(seqpacket_recv(served.get(), buf, sizeof buf, &truncated), 4);
    EXPECT_FALSE(truncated);
    EXPECT_EQ(seqpacket_recv(served.get(), buf, sizeof buf, &truncated), 5);
    EXPECT_FALSE(truncated);
    EXPECT_EQ(seqpacket_recv(served.get(), buf, sizeof buf, &truncated), 256);
    EXPECT_TRUE(truncated);
    client.reset();
    // The 257th byte was dropped with its message; were it kept, this would return 1 and not the 0
    // of a closed peer.
    EXPECT_EQ(seqpacket_recv(served.get(), buf, sizeof buf, &truncated), 0);
}

TEST(Seqpacket, StaleSocketIsReplacedLiveOneIsNot)
{
    test::TempDir dir;
    std::string path = dir / "sock";
    int error = 0;
    {
        UniqueFd dead = seqpacket_listen(path, 1, &error);
        ASSERT_TRUE(dead);
    }  // closed: the file stays behind, as after a crash
    ASSERT_TRUE(test::file_exists(path));
    UniqueFd live = seqpacket_listen(path, 1, &error);
    ASSERT_TRUE(live) << error;
    // Whoever finds the file can connect: it is there only once listening.
    UniqueFd client;
    EXPECT_EQ(seqpacket_connect(path, &client, &error), ChannelOpen::ok);
    // One entry means that replacing the stale socket left no second file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);

    // The live listener is still open here, which makes the address count as in use.
    UniqueFd second = seqpacket_listen(path, 1, &error);
    EXPECT_FALSE(second);
    EXPECT_EQ(error, EADDRINUSE);

    // A plain file of that name is never removed.
    std::string plain = dir / "plain";
    test::write_file(plain, "keep");
    EXPECT_FALSE(seqpacket_listen(plain, 1, &error));
    EXPECT_EQ(test::read_file(plain), "keep");
}

TEST(Seqpacket, ConnectToNothingIsMissing)
{
    test::TempDir dir;
    UniqueFd fd;
    int error = 0;
    EXPECT_EQ(seqpacket_connect(dir / "none", &fd, &error), ChannelOpen::missing);
    {
        // The listener closes at the end of this block and leaves its socket file, so the next
        // connect finds a file with nobody listening. That must read as missing too, just like no
        // file.
        UniqueFd dead = seqpacket_listen(dir / "sock", 1, &error);
    }
    EXPECT_EQ(seqpacket_connect(dir / "sock", &fd, &error), ChannelOpen::missing);
    EXPECT_FALSE(fd);
}

}  // namespace
}  // namespace vandrel
