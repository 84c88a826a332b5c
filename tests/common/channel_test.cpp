#include "common/channel.hpp"
#include "platform/seqpacket.hpp"
#include "tests/support/test_support.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {
namespace {

using test::ScopedEnv;

TEST(Channel, PathIsInTheRuntimeDirectoryNamedAfterTheHome)
{
    test::TempDir dir;
    test::TempDir home;
    ScopedEnv env("XDG_RUNTIME_DIR", dir.path().c_str());
    std::string name = channel_file_name(home.path());
    EXPECT_EQ(channel_path(home.path()), dir.path() + "/" + name);
    ASSERT_EQ(name.size(), 23u);
    EXPECT_EQ(name.substr(0, 7), "KESSAD-");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 7), std::string::npos) << name;
}

TEST(Channel, OneHomeHasOneNameHoweverItIsWrittenAndTwoHomesTwo)
{
    test::TempDir top;
    std::string home = top / "home";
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
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(home.c_str()), 0);
    std::string here = channel_file_name(".");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(here, name);
}

TEST(Channel, ARuntimeFolderTooLongForASocketAddressIsRefused)
{
    test::TempDir top;
    std::string dir = top.path();
    while (dir.size() + 2 + 24 <= max_channel_path)
        dir += "/d";
    std::string longer = dir + "/dd";
    ASSERT_EQ(std::filesystem::create_directories(longer), true);
    chmod(dir.c_str(), 0700);
    {
        ScopedEnv env("XDG_RUNTIME_DIR", dir.c_str());
        auto path = channel_path(top.path());
        ASSERT_TRUE(path);
        EXPECT_LE(path->size(), max_channel_path);
    }
    ScopedEnv env("XDG_RUNTIME_DIR", longer.c_str());
    std::string error;
    EXPECT_FALSE(channel_path(top.path(), &error));
    EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

TEST(Channel, WithoutXdgRuntimeDirAPrivateTmpFolderIsMade)
{
    ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
    auto dir = runtime_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, "/tmp/vandrel-" + std::to_string(geteuid()));
    struct stat st {};
    ASSERT_EQ(lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST(Channel, RuntimeDirectoryIsRefusedUnlessARealOwnDirectory)
{
    test::TempDir dir;
    std::string link = dir / "link";
    ASSERT_EQ(symlink(dir.path().c_str(), link.c_str()), 0);
    std::string file = dir / "file";
    test::write_file(file, "x");
    std::string foreign = dir / "foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    bool can_chown = chown(foreign.c_str(), 65534, 65534) == 0;

    std::vector<std::string> refused = {link, file, dir / "missing"};
    if (can_chown)
        refused.push_back(foreign);
    for (const auto& path : refused) {
        ScopedEnv env("XDG_RUNTIME_DIR", path.c_str());
        std::string error;
        EXPECT_FALSE(runtime_dir(&error)) << path;
        EXPECT_FALSE(error.empty()) << path;
    }
}

TEST(Channel, FileRequestHasTheTrailingBlank)
{
    EXPECT_EQ(file_request("a", "b"), "FILE a b ");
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
    ASSERT_TRUE(seqpacket_send(client.get(), std::string(257, 'x')));
    char buf[256];
    bool truncated = true;
    EXPECT_EQ(seqpacket_recv(served.get(), buf, sizeof buf, &truncated), 4);
    EXPECT_FALSE(truncated);
    EXPECT_EQ(seqpacket_recv(served.get(), buf, sizeof buf, &truncated), 5);
    EXPECT_FALSE(truncated);
    EXPECT_EQ(seqpacket_recv(served.get(), buf, sizeof buf, &truncated), 256);
    EXPECT_TRUE(truncated);
    client.reset();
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
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);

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
        UniqueFd dead = seqpacket_listen(dir / "sock", 1, &error);
    }
    EXPECT_EQ(seqpacket_connect(dir / "sock", &fd, &error), ChannelOpen::missing);
    EXPECT_FALSE(fd);
}

}  // namespace
}  // namespace vandrel
