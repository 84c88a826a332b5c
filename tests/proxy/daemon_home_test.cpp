// Which folder becomes the daemon's home, and what the proxy makes there
// before it starts the daemon.
#include "proxy/daemon_home.hpp"

#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// The mode is set by chmod after the write, so the umask has no say in it and the file is runnable
// for everyone.
void make_program(const std::string& path)
{
    write_file(path, "#!/bin/sh\nexit 0\n");
    chmod(path.c_str(), 0755);
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. The result is the
// permission bits without the file type, or -1 when nothing has that name; the tests use -1 to
// show that a path was not made.
int mode_of(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// readlink writes no terminating null, so the string is built from the returned length. A plain
// file and a missing path both give the empty string, which is how a test tells a real program
// from a link to one.
std::string link_of(const std::string& path)
{
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

// An installed tree under `top`: PREFIX/bin/ruvane, the helpers in
// PREFIX/libexec/vandrel, the shipped configuration in
// PREFIX/share/vandrel-shipped.
struct Installed {
    explicit Installed(const TempDir& top, const std::string& below = "prefix")
        : prefix(top / below)
    {
        // create_directories makes missing parents too, but the chmod reaches only the last folder
        // of each path. Its exact 0755 matters to the test that later checks the shipped folder's
        // mode.
        for (const char* dir : {"/bin", "/libexec/vandrel", "/share/vandrel-shipped"}) {
            std::filesystem::create_directories(prefix + dir);
            chmod((prefix + dir).c_str(), 0755);
        }
        make_program(prefix + "/bin/ruvane");
        make_program(prefix + "/libexec/vandrel/kessad");
        make_program(prefix + "/libexec/vandrel/bogofilter");
        write_file(prefix + "/share/vandrel-shipped/bogofilter.cf",
                   "spamicity_tags = Yes, No, Unsure\n");
    }
    // The path handed to the chooser as that of the running program; the expected helper and
    // configuration paths are worked out from it.
    std::string self() const { return prefix + "/bin/ruvane"; }
    std::string helpers() const { return prefix + "/libexec/vandrel"; }
    std::string prefix;
};

struct Chosen {
    bool ok;
    int error;
    DaemonHome home;
};

// Starts from a fresh result on each call, so nothing from an earlier choice can pass for the
// answer of a later one. The error is 0 unless choose_daemon_home sets it.
Chosen choose(const std::string& self)
{
    Chosen c{false, 0, {}};
    c.ok = choose_daemon_home(self, &c.home, &c.error);
    return c;
}

TEST(DaemonHome, ChosenByVariableThenPortableFolderThenPerUserFolder)
{
    TempDir top;
    Installed installed(top);
    const std::string portable = top / "portable";
    // The portable case: a runnable kessad lies in the same folder as the program, with its own
    // configuration below it.
    mkdir(portable.c_str(), 0700);
    mkdir((portable + "/Bogofilter").c_str(), 0700);
    make_program(portable + "/ruvane");
    make_program(portable + "/kessad");
    write_file(portable + "/Bogofilter/bogofilter.cf", "x\n");
    // A folder named kessad beside a program is no daemon.
    const std::string odd = top / "odd";
    mkdir(odd.c_str(), 0700);
    mkdir((odd + "/kessad").c_str(), 0700);
    make_program(odd + "/ruvane");

    // Both variables point below the temporary folder for the whole test, so the results don't
    // depend on the account that runs it. The inner blocks override them where a case needs it.
    ScopedEnv data("XDG_DATA_HOME", (top / "data").c_str());
    ScopedEnv user_home("HOME", (top / "user").c_str());
    {
        ScopedEnv chosen("VANDREL_HOME", nullptr);
        Chosen c = choose(installed.self());
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.home.folder, top / "data/vandrel");
        EXPECT_EQ(c.home.programs, installed.helpers());
        // The path is compared as text: it goes up from the program's folder with ".." and is not
        // tidied to PREFIX/share.
        EXPECT_EQ(c.home.config, installed.prefix + "/bin/../share/vandrel-shipped/bogofilter.cf");
        EXPECT_TRUE(c.home.per_user);

        // The daemon beside the program makes that one folder the home, the place of the programs
        // and the source of the configuration, though XDG_DATA_HOME is still set.
        c = choose(portable + "/ruvane");
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.home.folder, portable);
        EXPECT_EQ(c.home.programs, portable);
        EXPECT_EQ(c.home.config, portable + "/Bogofilter/bogofilter.cf");
        EXPECT_FALSE(c.home.per_user);

        c = choose(odd + "/ruvane");
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.home.folder, top / "data/vandrel");
        // No helpers were found for this program, and the choice succeeds all the same with an
        // empty folder name. The lack of a daemon only becomes an error in prepare_daemon_home.
        EXPECT_EQ(c.home.programs, "");
    }
    {
        // A relative or missing XDG_DATA_HOME: the one below HOME.
        ScopedEnv chosen("VANDREL_HOME", nullptr);
        ScopedEnv relative("XDG_DATA_HOME", "data");
        EXPECT_EQ(choose(installed.self()).home.folder, top / "user/.local/share/vandrel");
        ScopedEnv none("XDG_DATA_HOME", nullptr);
        EXPECT_EQ(choose(installed.self()).home.folder, top / "user/.local/share/vandrel");
    }
    {
        // The trailing slash is dropped: "mine/" gives the home "mine", so paths built by adding
        // "/name" hold no double slash.
        ScopedEnv chosen("VANDREL_HOME", (top / "mine/").c_str());
        EXPECT_EQ(choose(installed.self()).home.folder, top / "mine");
        Chosen c = choose(portable + "/ruvane");
        EXPECT_EQ(c.home.folder, top / "mine");
        // The variable moves only the home. The programs still come from the portable folder the
        // proxy was started in.
        EXPECT_EQ(c.home.programs, portable);
    }
    {
        // The current directory belongs to the whole process, so it is saved here and put back
        // before the result is checked; a failed check then can't leave later tests in a folder
        // that is about to go.
        char previous[PATH_MAX];
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        ASSERT_EQ(chdir(top.path().c_str()), 0);
        ScopedEnv chosen("VANDREL_HOME", "relative/home");
        Chosen c = choose(installed.self());
        ASSERT_EQ(chdir(previous), 0);
        // A relative home is made absolute from the current directory, which the system reports
        // with links resolved. The expected path needs the same treatment where the temporary
        // folder is reached through a link.
        char real_top[PATH_MAX];
        ASSERT_NE(realpath(top.path().c_str(), real_top), nullptr);
        EXPECT_EQ(c.home.folder, std::string(real_top) + "/relative/home");
    }
    {
        // The daemon's longest path below its home must fit its buffer.
        const std::string long_home = "/" + std::string(240, 'h');
        // The name is 241 characters with its slash, well within PATH_MAX, so the refusal comes
        // from the chooser's own limit and not from the file system.
        ScopedEnv chosen("VANDREL_HOME", long_home.c_str());
        Chosen c = choose(installed.self());
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.error, ENAMETOOLONG);
    }
}

TEST(DaemonHome, FirstUseMakesTheHomeAndLaterUsesKeepWhatTheUserChanged)
{
    TempDir top;
    Installed installed(top);
    // Neither "data" nor "deep" exists yet, so preparing the home has to make two parents as well
    // as the home itself.
    ScopedEnv data("XDG_DATA_HOME", (top / "data/deep").c_str());
    ScopedEnv chosen("VANDREL_HOME", nullptr);
    Chosen c = choose(installed.self());
    ASSERT_TRUE(c.ok);
    int error = 0;
    ASSERT_TRUE(prepare_daemon_home(c.home, &error)) << error;

    const std::string home = top / "data/deep/vandrel";
    for (const std::string& folder : {top / "data", top / "data/deep", home, home + "/Bogofilter"})
        EXPECT_EQ(mode_of(folder), 0700) << folder;
    // The programs are linked to the installation, while the configuration is a copy with mode
    // 0600 that the user can edit without touching the shipped one.
    EXPECT_EQ(link_of(home + "/kessad"), installed.helpers() + "/kessad");
    EXPECT_EQ(link_of(home + "/bogofilter"), installed.helpers() + "/bogofilter");
    EXPECT_EQ(read_file(home + "/Bogofilter/bogofilter.cf"), "spamicity_tags = Yes, No, Unsure\n");
    EXPECT_EQ(mode_of(home + "/Bogofilter/bogofilter.cf"), 0600);

    // The user changes the configuration and puts a daemon of their own in;
    // the bridge's link points at an older installation.
    write_file(home + "/Bogofilter/bogofilter.cf", "changed\n");
    // The link goes first: writing to the name while it is still a link could land in the
    // installed kessad.
    unlink((home + "/kessad").c_str());
    make_program(home + "/kessad");
    unlink((home + "/bogofilter").c_str());
    // The target needn't exist, as symlink doesn't check it; this is a link left dangling by an
    // installation that is gone.
    ASSERT_EQ(symlink("/opt/old/libexec/vandrel/bogofilter", (home + "/bogofilter").c_str()), 0);
    ASSERT_TRUE(prepare_daemon_home(c.home, &error)) << error;
    EXPECT_EQ(read_file(home + "/Bogofilter/bogofilter.cf"), "changed\n");
    // Empty means kessad is no link: the user's own program was kept. The stale bogofilter link,
    // in contrast, is pointed at the present helpers.
    EXPECT_EQ(link_of(home + "/kessad"), "");
    EXPECT_EQ(read_file(home + "/kessad"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(link_of(home + "/bogofilter"), installed.helpers() + "/bogofilter");
    EXPECT_EQ(mode_of(home + "/bogofilter.new"), -1);
}

// The README's own `cmake --install build --prefix ~/.local` puts the
// installation beside the per-user home: the home stays apart from the
// shipped files, and one left open to others (by an older installation,
// or made by hand) is made the user's alone. A home the user names is
// theirs to set.
TEST(DaemonHome, ThePerUserHomeIsTheUsersAloneWhateverThePrefix)
{
    TempDir top;
    // Only the prefix is kept from the temporary object. Installed has no destructor, so the tree
    // stays on disk until the TempDir goes.
    const std::string local = Installed(top, "user/.local").prefix;
    // Without XDG_DATA_HOME the per-user home is HOME/.local/share/vandrel, which here is
    // PREFIX/share/vandrel, right beside vandrel-shipped.
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    ScopedEnv user_home("HOME", (top / "user").c_str());
    ScopedEnv chosen("VANDREL_HOME", nullptr);
    const std::string home = local + "/share/vandrel";
    // Made beforehand and open to others, to show that preparing tightens a folder that already
    // exists and not only one it makes.
    mkdir(home.c_str(), 0755);

    Chosen c = choose(local + "/bin/ruvane");
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.home.folder, home);
    EXPECT_EQ(c.home.config, local + "/bin/../share/vandrel-shipped/bogofilter.cf");
    int error = 0;
    ASSERT_TRUE(prepare_daemon_home(c.home, &error)) << error;
    EXPECT_EQ(mode_of(home), 0700);
    EXPECT_EQ(mode_of(local + "/share/vandrel-shipped"), 0755);
    EXPECT_EQ(read_file(home + "/Bogofilter/bogofilter.cf"), "spamicity_tags = Yes, No, Unsure\n");

    // The named home gets its links like any other, but its mode is left as it was found.
    const std::string mine = top / "mine";
    mkdir(mine.c_str(), 0755);
    ScopedEnv named("VANDREL_HOME", mine.c_str());
    c = choose(local + "/bin/ruvane");
    ASSERT_TRUE(prepare_daemon_home(c.home, &error)) << error;
    EXPECT_EQ(mode_of(mine), 0755);
    EXPECT_EQ(link_of(mine + "/kessad"), local + "/libexec/vandrel/kessad");

    // The per-user home named by the variable (./run.sh does) is still it.
    chmod(home.c_str(), 0755);
    // per_user therefore depends on which folder is chosen, not on whether the variable named it,
    // and the mode goes from 0755 back to 0700.
    ScopedEnv same("VANDREL_HOME", home.c_str());
    c = choose(local + "/bin/ruvane");
    EXPECT_TRUE(c.home.per_user);
    ASSERT_TRUE(prepare_daemon_home(c.home, &error)) << error;
    EXPECT_EQ(mode_of(home), 0700);
}

TEST(DaemonHome, NothingIsMadeWithoutADaemonToStart)
{
    TempDir top;
    make_program(top / "ruvane");  // no kessad beside it, no installation
    ScopedEnv data("XDG_DATA_HOME", (top / "data").c_str());
    ScopedEnv chosen("VANDREL_HOME", nullptr);
    // Choosing succeeds without a daemon; preparing then fails with ENOENT before it makes any
    // folder, so not even "data" appears.
    Chosen c = choose(top / "ruvane");
    ASSERT_TRUE(c.ok);
    int error = 0;
    EXPECT_FALSE(prepare_daemon_home(c.home, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(mode_of(top / "data"), -1);

    // A home that holds a daemon of its own needs nothing installed.
    mkdir((top / "data").c_str(), 0700);
    mkdir((top / "data/vandrel").c_str(), 0700);
    make_program(top / "data/vandrel/kessad");
    // The same choice is used again with no helpers folder in it. The kessad now in the home is
    // enough.
    EXPECT_TRUE(prepare_daemon_home(c.home, &error));
}

}  // namespace
}  // namespace vandrel
